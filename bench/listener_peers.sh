#!/bin/bash
# listener_peers.sh: the core's mixed port (SOCKS5 -> tunnel -> DIRECT) measured in
# the same run as microsocks and v2ray (SOCKS5 in, freedom out), with the same load
# client, tests and table as the shared peer benchmark (PEER_BENCH, its README).
#   BUILD=build bench/listener_peers.sh        # full run, table in $BENCH_OUT/results-listener.md
#   SMOKE=1 bench/listener_peers.sh            # a quick pass (small sizes, short runs)
#   BEFORE_BIN=/tmp/old/listener_port bench/listener_peers.sh   # also an older build, same run
#   DOWN=1 bench/listener_peers.sh             # also downloads (the sink's side sends)
#   LOAD_CC=reno DOWN=1 bench/listener_peers.sh   # the load client's own sockets under Reno
# The load client's sockets take the system's congestion control; where that is BBR,
# its pacing on loopback caps the direct row and every relay's row alike (downloads
# most: the built-in source is the sender). LOAD_CC sets the load client's (and only
# its) TCP sockets to another one, through bench/lib/load_cc.c.
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/listener-bench}
CORE_PORT=${CORE_PORT:-21090}
. "$ROOT/bench/lib/peer_bench.sh"
PORT_BIN=$BUILD/bench/listener/listener_port
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }

CORE_PID=
peer_bench_cleanup_more() {
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
}
if [ -n "${LOAD_CC:-}" ]; then
    mkdir -p "$BENCH_OUT" && gcc -O2 -shared -fPIC -o "$BENCH_OUT/load_cc.so" "$ROOT/bench/lib/load_cc.c" -ldl || exit 1
    CLIENT_PIN=(env LD_PRELOAD="$BENCH_OUT/load_cc.so" LOAD_CC="$LOAD_CC" "${CLIENT_PIN[@]}")
fi
peer_bench_start
peer_bench_peers microsocks v2ray-direct

# core_row NAME BINARY DESC: one row of the core's mixed port.
core_row() {
    echo "$1" >>"$RAW/ORDER"
    printf 'desc\t%s\n' "$3" >"$RAW/$1.meta"
    # The loopback detector is off: the load client's ephemeral ports on 127.0.0.1 collide
    # with those of the core's own outgoing connections to the loopback targets, which the
    # detector takes for a loop ("reject loopback connection").
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$2" mixed 127.0.0.1:$CORE_PORT >"$BENCH_OUT/$1.log" 2>&1 &
    CORE_PID=$!
    peer_bench_wait_port "$CORE_PORT"
    peer_bench_core "$1" "$CORE_PID"
    kill "$CORE_PID" 2>/dev/null; wait "$CORE_PID" 2>/dev/null
    CORE_PID=
}

if [ -n "${BEFORE_BIN:-}" ]; then
    [ -x "$BEFORE_BIN" ] || { echo "BEFORE_BIN $BEFORE_BIN is not executable" >&2; exit 1; }
    core_row core-mixed-before "$BEFORE_BIN" "SOCKS5 → core mixed port (before) → tunnel → DIRECT"
    sleep 1
fi
core_row core-mixed "$PORT_BIN" "SOCKS5 → core mixed port → tunnel → DIRECT"

peer_bench_finish results-listener.md
