#!/bin/bash
# rules_rate.sh: what the rule list costs the real core's connection rate. Three cores run
# side by side (corectl, each with its own home and mixed port), differing only in their
# rules:
#   one    MATCH,DIRECT
#   many   10,000 mixed rules the connections miss (domain, suffix, keyword, port, inbound
#          kinds, a few regular expressions), then MATCH,DIRECT
#   proc   one PROCESS-NAME rule the connections miss (so every connection looks its
#          process up), then MATCH,DIRECT
# and the shared load client (socksbench connect-rate) turns from one to the next in short
# interleaved rounds (one, many, proc, then proc, many, one, ...), so that a drift of the
# machine falls on all alike. Every round gives the rate and the core's CPU time per
# connection; the table gives the medians and the ratios many/one and proc/one of the
# rounds next to each other (for CPU, one's CPU per connection over the other's, so that
# 1.0 means "costs nothing" either way).
# BEFORE=<build dir> adds the same three cores of another build (say the main branch's)
# to the same rounds, as rows before-one, before-many, before-proc.
#   BUILD=build bench/rules_rate.sh                  # ROUNDS=4 turns of CR_TIME=3 s rounds
#   BEFORE=/path/to/other/build bench/rules_rate.sh
#   SMOKE=1 bench/rules_rate.sh                      # one turn of 0.2 s rounds, 8 workers, 1 000 rules
# Output: $BENCH_OUT/rules-rate.md (also printed) and the raw rounds in $BENCH_OUT/rules-rate.tsv.
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/rules-rate}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${CR_TIME:=0.2}" "${CR_WORKERS:=8}" "${RULES:=1000}"; fi
ROUNDS=${ROUNDS:-4}
CR_TIME=${CR_TIME:-3}
CR_WORKERS=${CR_WORKERS:-32}
RULES=${RULES:-10000}
BEFORE=${BEFORE:-}
for b in "$BUILD" ${BEFORE:+"$BEFORE"}; do
    [ -x "$b/core/core" ] && [ -x "$b/tools/corectl" ] || { echo "build core and corectl first in $b" >&2; exit 1; }
done
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
. "$ROOT/bench/lib/peer_bench.sh"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && ! ss -Hlnt "sport = :$1" | grep -q .; }
# Ports below the ephemeral range and away from the rules' port ranges (10000-30000).
free_port() {
    local p=$((30100 + RANDOM % 2500))
    while ! port_free "$p"; do p=$((30100 + RANDOM % 2500)); done
    echo "$p"
}

NAMES=() PIDS=() CTLS=() PORTS=() HOMES=()
cleanup() {
    local p
    for p in "${CTLS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    for p in "${HOMES[@]}"; do rm -rf "$p"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
peer_bench_client

# rules NAME: the rule lines of one configuration.
rules() {
    case $1 in
    one) ;;
    many)
        awk -v n="$RULES" 'BEGIN {
            for (i = 0; i < n; i++) {
                if (i % 1000 == 999) { printf "  - DOMAIN-REGEX,^re%d\\.,DIRECT\n", i; continue }
                k = i % 20
                if (k < 7) printf "  - DOMAIN-SUFFIX,s%d.example.com,DIRECT\n", i
                else if (k < 12) printf "  - DOMAIN,d%d.example.net,DIRECT\n", i
                else if (k < 15) printf "  - DOMAIN-KEYWORD,kw%dq,DIRECT\n", i
                else if (k < 17) printf "  - DST-PORT,%d,DIRECT\n", 10000 + i
                else if (k < 18) printf "  - SRC-PORT,%d-%d,DIRECT\n", 20000 + i, 20001 + i
                else if (k < 19) printf "  - IN-NAME,in%d,DIRECT\n", i
                else printf "  - IN-USER,user%d,DIRECT\n", i
            } }' ;;
    proc) echo "  - PROCESS-NAME,no-such-program-here,DIRECT" ;;
    esac
    echo "  - MATCH,DIRECT"
}

# start NAME BUILD: one core with the rules of the configuration NAME's last word.
start() {
    local name=$1 build=$2 home port pid ctl i
    home=$(mktemp -d /tmp/rules-rate.XXXXXX)
    port=$(free_port)
    { printf 'mixed-port: %s\nlog-level: warning\nrules:\n' "$port"; rules "${name##*-}"; } >"$home/config.yaml"
    # The loopback detector is off: the load client's ephemeral ports on 127.0.0.1 meet
    # those of the core's own connections to the loopback echo server.
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$build/tools/corectl" --core "$build/core/core" --home "$home" \
        >"$BENCH_OUT/$name.log" 2>&1 </dev/null &
    ctl=$!
    HOMES+=("$home") CTLS+=("$ctl")
    peer_bench_wait_port "$port"
    for ((i = 0; i < 100; i++)); do pid=$(pgrep -P "$ctl" | head -1); [ -n "$pid" ] && break; sleep 0.05; done
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null || port_free "$port"; then
        echo "the core $name did not start (see $BENCH_OUT/$name.log)" >&2
        exit 1
    fi
    NAMES+=("$name") PIDS+=("$pid") PORTS+=("$port")
}

for n in one many proc; do start "$n" "$BUILD"; done
if [ -n "$BEFORE" ]; then for n in one many proc; do start "before-$n" "$BEFORE"; done; fi
ECHO_PORT=$(free_port)

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
TSV=$BENCH_OUT/rules-rate.tsv
printf 'core\tcps\tcpu_us\terrors\n' >"$TSV"
failed=0
# round I: one connect-rate round against core I; appends "name cps cpu_us errors".
round() {
    local i=$1 u0 s0 u1 s1 out cps ok err
    read -r u0 s0 < <(cpu_ticks "${PIDS[i]}")
    out=$("${CLIENT_PIN[@]}" "$BENCH_OUT/socksbench" connect-rate -x "127.0.0.1:${PORTS[i]}" -w "$CR_WORKERS" \
        -T "$CR_TIME" -s -P "$ECHO_PORT" 2>&1)
    read -r u1 s1 < <(cpu_ticks "${PIDS[i]}")
    cps=$(grep -o 'cps=[0-9.]*' <<<"$out" | head -1 | cut -d= -f2)
    ok=$(grep -o 'ok=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    err=$(grep -o 'errors=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    if [ -z "$cps" ] || [ -z "$ok" ] || [ "$ok" = 0 ]; then
        echo "${NAMES[i]} round failed: $out" >&2
        printf '%s\t0\t0\t-1\n' "${NAMES[i]}" >>"$TSV"
        failed=1
        return
    fi
    printf '%s\t%s\t%s\t%s\n' "${NAMES[i]}" "$cps" "$(( (u1 + s1 - u0 - s0) * 1000000 / HZ / ok ))" "${err:-0}" >>"$TSV"
}
T0=$(date +%s)
for ((r = 0; r < ROUNDS; r++)); do
    if ((r % 2 == 0)); then
        for ((i = 0; i < ${#NAMES[@]}; i++)); do round "$i"; done
    else
        for ((i = ${#NAMES[@]} - 1; i >= 0; i--)); do round "$i"; done
    fi
done
for ((i = 0; i < ${#NAMES[@]}; i++)); do
    kill -0 "${PIDS[i]}" 2>/dev/null || { echo "the core ${NAMES[i]} died during the run" >&2; exit 1; }
done

python3 - "$TSV" "$ROUNDS" "$CR_TIME" "$CR_WORKERS" "$(($(date +%s) - T0))" "$RULES" >"$BENCH_OUT/rules-rate.md" <<'PY'
import statistics, sys
tsv, rounds, secs, workers, wall, nrules = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)][1:]
by = {}
for name, cps, cpu, err in rows:
    by.setdefault(name, []).append((float(cps), float(cpu), int(err)))
med = lambda v: statistics.median(v) if v else float("nan")
print(f"# Rule list cost, interleaved: {rounds} round(s) of {secs} s, {workers} workers, {wall} s in all "
      f"(a shared machine: CPU per connection moves less than the rate)\n")
print("| core | conn/s | core CPU µs per connection | failed rounds / conn errors |")
print("|---|---:|---:|---:|")
for name in by:
    r = [x for x in by[name] if x[2] >= 0]
    bad = len(by[name]) - len(r)
    print(f"| {name} | {med([x[0] for x in r]):.0f} | {med([x[1] for x in r]):.0f} | {bad} / {sum(x[2] for x in r)} |")
print()
print("| ratio | conn/s (median of rounds) | CPU per connection, one ÷ this |")
print("|---|---:|---:|")
for prefix in ("", "before-"):
    base = by.get(prefix + "one")
    if not base: continue
    for other, label in (("many", f"{nrules} rules ÷ one rule"), ("proc", "PROCESS-NAME ÷ none")):
        o = by.get(prefix + other)
        if not o: continue
        pairs = [(a, b) for a, b in zip(base, o) if a[2] >= 0 and b[2] >= 0 and a[0] > 0 and b[1] > 0]
        if not pairs: continue
        cps = med([b[0] / a[0] for a, b in pairs])
        cpu = med([a[1] / b[1] for a, b in pairs])
        print(f"| {prefix}{label} | {cps:.2f} | {cpu:.2f} |")
PY
cat "$BENCH_OUT/rules-rate.md"
exit "$failed"
