#!/bin/bash
# listener_rate.sh: the connection rate of the core's mixed port against v2ray (SOCKS5 in,
# freedom out), in short interleaved rounds with the shared benchmark's load client.
# A single long run of each, minutes apart, moves with whatever else the machine does in
# between; here both proxies run side by side on the same CPUs for the whole run and the
# load client turns from one to the other in the order core, v2ray, v2ray, core, ... so
# that a drift of the machine falls on both alike. Every round gives the rate, the p99
# connect time and the proxy's CPU time per connection; each core round is set against the
# v2ray round next to it, and the table gives the medians and the spread of those ratios.
# A third proxy runs beside them: floor_relay (bench/listener/floor_relay.c), a SOCKS5 relay in
# plain C that makes only the system calls a relay needs. Its CPU per connection is, near
# enough, the kernel's share of a proxied connection on this machine, which no proxy goes
# below; the table shows each proxy's user and system time per connection beside it, so the
# core's own share (and what is left to gain) can be read off in the same run. FLOOR=0
# leaves it out.
# BEFORE=<build dir> adds that build's listener_port (say the main branch's) to the same
# turns, as the row "before", next to the core, with the ratios before ÷ floor and
# core ÷ before of CPU per connection.
#   BUILD=build bench/listener_rate.sh               # ROUNDS=8 turns of CR_TIME=5 s rounds
#   ROUNDS=3 CR_TIME=2 bench/listener_rate.sh        # a shorter run
#   SMOKE=1 bench/listener_rate.sh                   # a quick pass: one turn of 0.2 s rounds, 8 workers
#   BEFORE=/path/to/main/build bench/listener_rate.sh
# Output: $BENCH_OUT/rate.md (also printed) and the raw rounds in $BENCH_OUT/rate.tsv.
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/listener-rate}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
CORE_PORT=${CORE_PORT:-21091}
ECHO_PORT=${ECHO_PORT:-21092}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${CR_TIME:=0.2}" "${CR_WORKERS:=8}"; fi
ROUNDS=${ROUNDS:-8}
CR_TIME=${CR_TIME:-5}
CR_WORKERS=${CR_WORKERS:-64}
PORT_BIN=$BUILD/bench/listener/listener_port
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
# The CPU halves of the peer benchmark (SERVER_PIN, CLIENT_PIN, SERVER_CPUS, CLIENT_CPUS),
# its load client build and its port wait; nothing of its table is written.
. "$ROOT/bench/lib/peer_bench.sh"

FLOOR=${FLOOR:-1}
FLOOR_PORT=${FLOOR_PORT:-21093}
BEFORE=${BEFORE:-}
BEFORE_PORT=${BEFORE_PORT:-21094}
if [ -n "$BEFORE" ]; then
    [ -x "$BEFORE/bench/listener/listener_port" ] || { echo "no listener_port in $BEFORE" >&2; exit 1; }
fi
CORE_PID= FLOOR_PID= BEFORE_PID= PEER_UP=0
cleanup() {
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
    [ -n "$BEFORE_PID" ] && kill "$BEFORE_PID" 2>/dev/null && wait "$BEFORE_PID" 2>/dev/null
    [ -n "$FLOOR_PID" ] && kill "$FLOOR_PID" 2>/dev/null && wait "$FLOOR_PID" 2>/dev/null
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
if [ -n "$BEFORE" ]; then
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$BEFORE/bench/listener/listener_port" mixed 127.0.0.1:$BEFORE_PORT \
        >"$BENCH_OUT/before.log" 2>&1 &
    BEFORE_PID=$!
    peer_bench_wait_port "$BEFORE_PORT"
    kill -0 "$BEFORE_PID" 2>/dev/null || { echo "the before build did not start (see $BENCH_OUT/before.log)" >&2; exit 1; }
fi
if [ "$FLOOR" = 1 ]; then
    gcc -O2 -pthread -Wall -o "$BENCH_OUT/floor_relay" "$ROOT/bench/listener/floor_relay.c" || exit 1
    # As many threads as the core has: one per CPU of the proxies' half.
    "${SERVER_PIN[@]}" "$BENCH_OUT/floor_relay" 127.0.0.1:$FLOOR_PORT >"$BENCH_OUT/floor.log" 2>&1 &
    FLOOR_PID=$!
    peer_bench_wait_port "$FLOOR_PORT"
    kill -0 "$FLOOR_PID" 2>/dev/null || { echo "floor_relay did not start (see $BENCH_OUT/floor.log)" >&2; exit 1; }
fi

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }

# round NAME ADDR PID: one connect-rate round; appends
# "name cps p99_ms cpu_us errors user_us sys_us".
round() {
    local u0 s0 u1 s1 out cps p99 ok err
    read -r u0 s0 < <(cpu_ticks "$3")
    out=$("${CLIENT_PIN[@]}" "$BENCH_OUT/socksbench" connect-rate -x "$2" -w "$CR_WORKERS" -T "$CR_TIME" -s -P "$ECHO_PORT" 2>&1)
    read -r u1 s1 < <(cpu_ticks "$3")
    cps=$(grep -o 'cps=[0-9.]*' <<<"$out" | head -1 | cut -d= -f2)
    p99=$(grep -o 'p99_ms=[0-9.]*' <<<"$out" | head -1 | cut -d= -f2)
    ok=$(grep -o 'ok=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    err=$(grep -o 'errors=[0-9]*' <<<"$out" | head -1 | cut -d= -f2)
    if [ -z "$cps" ] || [ -z "$ok" ] || [ "$ok" = 0 ]; then
        echo "$1 round failed: $out" >&2
        printf '%s\t0\t0\t0\t-1\t0\t0\n' "$1" >>"$TSV"
        failed=1
        return
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$cps" "$p99" "$(( (u1 + s1 - u0 - s0) * 1000000 / HZ / ok ))" \
        "${err:-0}" "$(( (u1 - u0) * 1000000 / HZ / ok ))" "$(( (s1 - s0) * 1000000 / HZ / ok ))" >>"$TSV"
}

TSV=$BENCH_OUT/rate.tsv
failed=0
printf 'proxy\tcps\tp99_ms\tcpu_us\terrors\tuser_us\tsys_us\n' >"$TSV"
# v2ray stands in the middle of each turn, next to both others: core, v2ray, floor, then
# floor, v2ray, core.
# The before build stands next to the core: core, before, v2ray, floor, and back.
order=(core)
[ -n "$BEFORE" ] && order+=(before)
order+=(v2ray)
[ "$FLOOR" = 1 ] && order+=(floor)
round_of() {
    case $1 in
    core) round core "127.0.0.1:$CORE_PORT" "$CORE_PID" ;;
    v2ray) round v2ray "$V2_ADDR" "$V2_PID" ;;
    floor) round floor "127.0.0.1:$FLOOR_PORT" "$FLOOR_PID" ;;
    before) round before "127.0.0.1:$BEFORE_PORT" "$BEFORE_PID" ;;
    esac
}
T0=$(date +%s)
for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then
        for ((k = 0; k < ${#order[@]}; k++)); do round_of "${order[k]}"; done
    else
        for ((k = ${#order[@]} - 1; k >= 0; k--)); do round_of "${order[k]}"; done
    fi
done
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core died during the run (see $BENCH_OUT/core.log)" >&2; exit 1; }
kill -0 "$V2_PID" 2>/dev/null || { echo "v2ray died during the run" >&2; exit 1; }
if [ -n "$FLOOR_PID" ]; then kill -0 "$FLOOR_PID" 2>/dev/null || { echo "floor_relay died during the run" >&2; exit 1; }; fi
if [ -n "$BEFORE_PID" ]; then kill -0 "$BEFORE_PID" 2>/dev/null || { echo "the before build died during the run" >&2; exit 1; }; fi

# The table: medians and min–max of each proxy's rounds, and of the per-pair ratios.
python3 - "$TSV" "$ROUNDS" "$CR_TIME" "$CR_WORKERS" "$(($(date +%s) - T0))" \
    "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}" >"$BENCH_OUT/rate.md" <<'PY'
import statistics, sys
tsv, rounds, secs, workers, wall, scpus, ccpus = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)][1:]
by = {}
for name, cps, p99, cpu, err, user, sys_ in rows:
    by.setdefault(name, []).append((float(cps), float(p99), float(cpu), int(err), float(user), float(sys_)))
def cell(vals, fmt):
    return f"{fmt(statistics.median(vals))} ({fmt(min(vals))}–{fmt(max(vals))})"
f0 = lambda v: f"{v:.0f}"
f2 = lambda v: f"{v:.2f}"
print(f"# Connection rate, interleaved: {rounds} round{'' if rounds == '1' else 's'} of {secs} s each, {workers} workers, "
      f"proxies on CPUs {scpus}, load client on {ccpus}, {wall} s in all\n")
print("| proxy | conn/s | p99 connect, ms | proxy CPU µs per connection | user µs | system µs | failed rounds / conn errors |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name in ("v2ray", "before", "core", "floor"):
    if name not in by: continue
    r = [x for x in by[name] if x[3] >= 0]
    bad = len(by[name]) - len(r)
    if not r:
        print(f"| {name} | – | – | – | – | – | {bad} / – |"); continue
    print(f"| {name} | {cell([x[0] for x in r], f0)} | {cell([x[1] for x in r], f2)} | "
          f"{cell([x[2] for x in r], f0)} | {cell([x[4] for x in r], f0)} | {cell([x[5] for x in r], f0)} | "
          f"{bad} / {sum(x[3] for x in r)} |")
def ratios(a, b, key):
    return [key(x) / key(y) for x, y in zip(by.get(a, []), by.get(b, [])) if x[3] >= 0 and y[3] >= 0 and key(y) > 0]
def line(label, vals):
    if vals:
        print(f"\n{label}, per turn: median {statistics.median(vals):.2f}×, min {min(vals):.2f}×, max {max(vals):.2f}× "
              f"({len(vals)}: " + ", ".join(f"{p:.2f}" for p in vals) + ")")
line("Core ÷ v2ray, conn/s", ratios("core", "v2ray", lambda x: x[0]))
if "floor" in by:
    line("Floor ÷ v2ray, conn/s", ratios("floor", "v2ray", lambda x: x[0]))
    line("Core ÷ floor, CPU per connection", ratios("core", "floor", lambda x: x[2]))
    if "before" in by:
        line("Before ÷ floor, CPU per connection", ratios("before", "floor", lambda x: x[2]))
if "before" in by:
    line("Core ÷ before, CPU per connection", ratios("core", "before", lambda x: x[2]))
PY
cat "$BENCH_OUT/rate.md"
exit "$failed"
