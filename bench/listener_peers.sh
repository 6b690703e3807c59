#!/bin/bash
# listener_peers.sh: the core's mixed port (SOCKS5 -> tunnel -> DIRECT) measured in
# the same run as microsocks and v2ray (SOCKS5 in, freedom out), with the same load
# client, tests and table as the shared peer benchmark (PEER_BENCH, its README).
#   BUILD=build bench/listener_peers.sh        # full run, table in $BENCH_OUT/results-listener.md
#   SMOKE=1 bench/listener_peers.sh            # a quick pass (small sizes, short runs)
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
BUILD=${BUILD:-$ROOT/build}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/listener-bench}
export RAW=$BENCH_OUT/results/raw
CORE_PORT=${CORE_PORT:-21090}
if [ "${SMOKE:-0}" = 1 ]; then
    : "${REPS:=1}" "${BYTES:=64M}" "${CR_TIME:=2}" "${IDLE_N:=200}" "${IDLE_HOLD:=1}"
fi
: "${REPS:=3}" "${BYTES:=2G}" "${CR_TIME:=10}" "${CR_WORKERS:=64}" "${IDLE_N:=2000}" "${IDLE_HOLD:=5}" "${DOWN:=0}"
export REPS BYTES CR_TIME CR_WORKERS IDLE_N IDLE_HOLD DOWN
PORT_BIN=$BUILD/bench/listener/listener_port
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }

CURRENT= CORE_PID=
cleanup() {
    [ -n "$CURRENT" ] && "$PEER_BENCH/peers/$CURRENT.sh" stop
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$BENCH_OUT" && gcc -O2 -pthread -Wall -o "$BENCH_OUT/socksbench" "$PEER_BENCH/socksbench.c" || exit 1
rm -rf "$RAW" && mkdir -p "$RAW"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
printf 'date\t%s\nhost\t%s\n' "$(date -u +%FT%TZ)" "$(nproc) cores" >"$RAW/RUN.meta"

echo direct >"$RAW/ORDER"
printf 'desc\tno proxy: client → sink on loopback\nstatus\tok\n' >"$RAW/direct.meta"
"$PEER_BENCH/run-one.sh" direct direct - -

status=0
for p in microsocks v2ray-direct; do
    "$PEER_BENCH/peers/$p.sh" install >/dev/null 2>&1
    echo "$p" >>"$RAW/ORDER"
    printf 'desc\tSOCKS5 → direct (%s)\n' "$p" >"$RAW/$p.meta"
    if ! ep=$("$PEER_BENCH/peers/$p.sh" start 2>"$RAW/$p.start.err"); then
        printf 'status\tdid not start\n' >>"$RAW/$p.meta"
        "$PEER_BENCH/peers/$p.sh" stop
        status=1
        continue
    fi
    CURRENT=$p
    set -- $ep
    "$PEER_BENCH/run-one.sh" "$p" "$1" "$2" "$3" "$4" || status=1
    printf 'status\tok\n' >>"$RAW/$p.meta"
    "$PEER_BENCH/peers/$p.sh" stop
    CURRENT=
    sleep 1
done

echo core-mixed >>"$RAW/ORDER"
printf 'desc\tSOCKS5 → core mixed port → tunnel → DIRECT\n' >"$RAW/core-mixed.meta"
# The loopback detector is off: the load client's ephemeral ports on 127.0.0.1 collide
# with those of the core's own outgoing connections to the loopback targets, which the
# detector takes for a loop ("reject loopback connection").
DISABLE_LOOPBACK_DETECTOR=1 "$PORT_BIN" mixed 127.0.0.1:$CORE_PORT >"$BENCH_OUT/core-mixed.log" 2>&1 &
CORE_PID=$!
for ((i = 0; i < 200; i++)); do ss -Hltn "sport = :$CORE_PORT" 2>/dev/null | grep -q . && break; sleep 0.05; done
"$PEER_BENCH/run-one.sh" core-mixed socks5 127.0.0.1:$CORE_PORT "$CORE_PID" || status=1
kill -0 "$CORE_PID" 2>/dev/null && printf 'status\tok\n' >>"$RAW/core-mixed.meta" || { printf 'status\tdied\n' >>"$RAW/core-mixed.meta"; status=1; }
kill "$CORE_PID" 2>/dev/null; wait "$CORE_PID" 2>/dev/null
CORE_PID=

"$PEER_BENCH/render.sh" "$RAW" >"$BENCH_OUT/results-listener.md"
cat "$BENCH_OUT/results-listener.md"
exit $status
