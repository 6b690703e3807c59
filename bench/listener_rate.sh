#!/bin/bash
# listener_rate.sh: the connection rate of the core's mixed port against v2ray (SOCKS5 in,
# freedom out), in short interleaved rounds with the shared benchmark's load client.
# A single long run of each, minutes apart, moves with whatever else the machine does in
# between; here both proxies run side by side on the same CPUs for the whole run and the
# load client turns from one to the other in the order core, v2ray, v2ray, core, ... so
# that a drift of the machine falls on both alike. Every round gives the rate, the p99
# connect time and the proxy's CPU time per connection; each core round is set against the
# v2ray round next to it, and the table gives the medians and the spread of those ratios.
#   BUILD=build bench/listener_rate.sh               # ROUNDS=8 pairs of CR_TIME=5 s rounds
#   ROUNDS=3 CR_TIME=2 bench/listener_rate.sh        # a shorter run
#   SMOKE=1 bench/listener_rate.sh                   # a quick pass: one pair of 1 s rounds
# Output: $BENCH_OUT/rate.md (also printed) and the raw rounds in $BENCH_OUT/rate.tsv.
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/listener-rate}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
CORE_PORT=${CORE_PORT:-21091}
ECHO_PORT=${ECHO_PORT:-21092}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${CR_TIME:=1}"; fi
ROUNDS=${ROUNDS:-8}
CR_TIME=${CR_TIME:-5}
CR_WORKERS=${CR_WORKERS:-64}
PORT_BIN=$BUILD/bench/listener/listener_port
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
# The CPU halves of the peer benchmark (SERVER_PIN, CLIENT_PIN, SERVER_CPUS, CLIENT_CPUS),
# its load client build and its port wait; nothing of its table is written.
. "$ROOT/bench/lib/peer_bench.sh"

CORE_PID= PEER_UP=0
cleanup() {
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
    [ "$PEER_UP" = 1 ] && "$PEER_BENCH/peers/v2ray-direct.sh" stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM
peer_bench_client

"$PEER_BENCH/peers/v2ray-direct.sh" install >/dev/null 2>&1
ep=$("${SERVER_PIN[@]}" "$PEER_BENCH/peers/v2ray-direct.sh" start) || { echo "v2ray did not start" >&2; exit 1; }
PEER_UP=1
set -- $ep
V2_ADDR=$2 V2_PID=$3
# The loopback detector is off, as in listener_peers.sh: the load client's ephemeral ports
# on 127.0.0.1 meet those of the core's own connections to the loopback echo server.
DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$PORT_BIN" mixed 127.0.0.1:$CORE_PORT >"$BENCH_OUT/core.log" 2>&1 &
CORE_PID=$!
peer_bench_wait_port "$CORE_PORT"
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core did not start (see $BENCH_OUT/core.log)" >&2; exit 1; }

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# round NAME ADDR PID: one connect-rate round; appends "name cps p99_ms cpu_us errors".
round() {
    local t0 t1 out cps p99 ok err
    t0=$(cpu_ticks "$3")
    out=$("${CLIENT_PIN[@]}" "$BENCH_OUT/socksbench" connect-rate -x "$2" -w "$CR_WORKERS" -T "$CR_TIME" -s -P "$ECHO_PORT" 2>&1)
    t1=$(cpu_ticks "$3")
    cps=$(grep -o 'cps=[0-9.]*' <<<"$out" | head -1 | cut -d= -f2)
    p99=$(grep -o 'p99_ms=[0-9.]*' <<<"$out" | head -1 | cut -d= -f2)
    ok=$(grep -o 'ok=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    err=$(grep -o 'errors=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    if [ -z "$cps" ] || [ -z "$ok" ] || [ "$ok" = 0 ]; then
        echo "$1 round failed: $out" >&2
        printf '%s\t0\t0\t0\t-1\n' "$1" >>"$TSV"
        failed=1
        return
    fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$cps" "$p99" "$(( (t1 - t0) * 1000000 / HZ / ok ))" "${err:-0}" >>"$TSV"
}

TSV=$BENCH_OUT/rate.tsv
failed=0
printf 'proxy\tcps\tp99_ms\tcpu_us\terrors\n' >"$TSV"
T0=$(date +%s)
for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then
        round core "127.0.0.1:$CORE_PORT" "$CORE_PID"; round v2ray "$V2_ADDR" "$V2_PID"
    else
        round v2ray "$V2_ADDR" "$V2_PID"; round core "127.0.0.1:$CORE_PORT" "$CORE_PID"
    fi
done
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core died during the run (see $BENCH_OUT/core.log)" >&2; exit 1; }
kill -0 "$V2_PID" 2>/dev/null || { echo "v2ray died during the run" >&2; exit 1; }

# The table: medians and min–max of each proxy's rounds, and of the per-pair ratios.
python3 - "$TSV" "$ROUNDS" "$CR_TIME" "$CR_WORKERS" "$(($(date +%s) - T0))" \
    "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}" >"$BENCH_OUT/rate.md" <<'PY'
import statistics, sys
tsv, rounds, secs, workers, wall, scpus, ccpus = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)][1:]
by = {"core": [], "v2ray": []}
for name, cps, p99, cpu, err in rows:
    by[name].append((float(cps), float(p99), float(cpu), int(err)))
def cell(vals, fmt):
    return f"{fmt(statistics.median(vals))} ({fmt(min(vals))}–{fmt(max(vals))})"
f0 = lambda v: f"{v:.0f}"
f2 = lambda v: f"{v:.2f}"
print(f"# Connection rate, interleaved: {rounds} round{'' if rounds == '1' else 's'} of {secs} s each, {workers} workers, "
      f"proxies on CPUs {scpus}, load client on {ccpus}, {wall} s in all\n")
print("| proxy | conn/s | p99 connect, ms | proxy CPU µs per connection | failed rounds / conn errors |")
print("|---|---:|---:|---:|---:|")
for name in ("v2ray", "core"):
    r = [x for x in by[name] if x[3] >= 0]
    bad = len(by[name]) - len(r)
    if not r:
        print(f"| {name} | – | – | – | {bad} / – |"); continue
    print(f"| {name} | {cell([x[0] for x in r], f0)} | {cell([x[1] for x in r], f2)} | "
          f"{cell([x[2] for x in r], f0)} | {bad} / {sum(x[3] for x in r)} |")
pairs = [(c[0] / v[0]) for c, v in zip(by["core"], by["v2ray"]) if c[3] >= 0 and v[3] >= 0 and v[0] > 0]
if pairs:
    print(f"\nCore ÷ v2ray, per pair of neighbouring rounds: median {statistics.median(pairs):.2f}×, "
          f"min {min(pairs):.2f}×, max {max(pairs):.2f}× ({len(pairs)} pairs: "
          + ", ".join(f"{p:.2f}" for p in pairs) + ")")
PY
cat "$BENCH_OUT/rate.md"
exit "$failed"
