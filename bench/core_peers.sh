#!/bin/bash
# core_peers.sh: the real core (started by corectl as the application starts it, its
# mixed port from config.yaml) measured in the same run as microsocks, with the load
# client, tests and table of the shared peer benchmark (PEER_BENCH, its README).
#   BUILD=build bench/core_peers.sh     # full run, table in $BENCH_OUT/results-core.md
#   SMOKE=1 bench/core_peers.sh         # a quick pass (small sizes, short runs)
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/core-bench}
export RAW=$BENCH_OUT/results/raw
CORE_PORT=${CORE_PORT:-21190}
if [ "${SMOKE:-0}" = 1 ]; then
    : "${REPS:=1}" "${BYTES:=64M}" "${CR_TIME:=2}" "${IDLE_N:=200}" "${IDLE_HOLD:=1}"
fi
: "${REPS:=3}" "${BYTES:=2G}" "${CR_TIME:=10}" "${CR_WORKERS:=64}" "${IDLE_N:=2000}" "${IDLE_HOLD:=5}" "${DOWN:=0}"
export REPS BYTES CR_TIME CR_WORKERS IDLE_N IDLE_HOLD DOWN
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }

CURRENT= CTL_PID= HOME_DIR=
cleanup() {
    [ -n "$CURRENT" ] && "$PEER_BENCH/peers/$CURRENT.sh" stop
    [ -n "$CTL_PID" ] && kill "$CTL_PID" 2>/dev/null && wait "$CTL_PID" 2>/dev/null
    [ -n "$HOME_DIR" ] && rm -rf "$HOME_DIR"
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
for p in microsocks; do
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

echo core >>"$RAW/ORDER"
printf 'desc\tSOCKS5 → the real core (corectl, config.yaml) → tunnel → DIRECT\n' >"$RAW/core.meta"
HOME_DIR=$(mktemp -d /tmp/core-peers.XXXXXX)
printf 'mixed-port: %s\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$CORE_PORT" >"$HOME_DIR/config.yaml"
# The loopback detector is off: the load client's ephemeral ports on 127.0.0.1 collide
# with those of the core's own outgoing connections to the loopback targets.
DISABLE_LOOPBACK_DETECTOR=1 "$CTL" --core "$CORE" --home "$HOME_DIR" >"$BENCH_OUT/core.log" 2>&1 </dev/null &
CTL_PID=$!
for ((i = 0; i < 200; i++)); do ss -Hltn "sport = :$CORE_PORT" 2>/dev/null | grep -q . && break; sleep 0.05; done
CORE_PID=$(pgrep -P "$CTL_PID" | head -1)
"$PEER_BENCH/run-one.sh" core socks5 127.0.0.1:$CORE_PORT "$CORE_PID" || status=1
kill -0 "$CORE_PID" 2>/dev/null && printf 'status\tok\n' >>"$RAW/core.meta" || { printf 'status\tdied\n' >>"$RAW/core.meta"; status=1; }

"$PEER_BENCH/render.sh" "$RAW" >"$BENCH_OUT/results-core.md"
cat "$BENCH_OUT/results-core.md"
exit $status
