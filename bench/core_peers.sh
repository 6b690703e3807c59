#!/bin/bash
# core_peers.sh: the real core (started by corectl as the application starts it, its
# mixed port from config.yaml) measured in the same run as microsocks, with the load
# client, tests and table of the shared peer benchmark (PEER_BENCH, its README).
#   BUILD=build bench/core_peers.sh     # full run, table in $BENCH_OUT/results-core.md
#   SMOKE=1 bench/core_peers.sh         # a quick pass (small sizes, short runs)
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/core-bench}
CORE_PORT=${CORE_PORT:-21190}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }

CTL_PID= HOME_DIR=
peer_bench_cleanup_more() {
    [ -n "$CTL_PID" ] && kill "$CTL_PID" 2>/dev/null && wait "$CTL_PID" 2>/dev/null
    [ -n "$HOME_DIR" ] && rm -rf "$HOME_DIR"
}
peer_bench_start
peer_bench_peers microsocks

echo core >>"$RAW/ORDER"
printf 'desc\tSOCKS5 → the real core (corectl, config.yaml) → tunnel → DIRECT\n' >"$RAW/core.meta"
HOME_DIR=$(mktemp -d /tmp/core-peers.XXXXXX)
printf 'mixed-port: %s\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$CORE_PORT" >"$HOME_DIR/config.yaml"
# The loopback detector is off: the load client's ephemeral ports on 127.0.0.1 collide
# with those of the core's own outgoing connections to the loopback targets.
DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$CTL" --core "$CORE" --home "$HOME_DIR" >"$BENCH_OUT/core.log" 2>&1 </dev/null &
CTL_PID=$!
peer_bench_wait_port "$CORE_PORT"
CORE_PID=$(pgrep -P "$CTL_PID" | head -1)
peer_bench_core core "$CORE_PID"

peer_bench_finish results-core.md
