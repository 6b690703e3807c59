#!/bin/bash
# outbound_peers.sh: the socks5 and http outbounds on the real core, measured in the
# same run as the upstream proxies they use: microsocks and tinyproxy alone (the load
# client straight to them), then SOCKS5 → the core → the socks5 outbound → microsocks
# and SOCKS5 → the core → the http outbound → tinyproxy, beside the core's plain relay
# (DIRECT), with the load client, tests
# and table of the shared peer benchmark (PEER_BENCH, its README): one connection's
# throughput, connections per second with p99, KiB per idle tunnel.
#   BUILD=build bench/outbound_peers.sh     # full run, table in $BENCH_OUT/results-outbounds.md
#   SMOKE=1 bench/outbound_peers.sh         # a quick pass (small sizes, short runs)
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/outbound-bench}
CORE_PORT=${CORE_PORT:-21191}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }

CTL_PID= HOME_DIR= UP=
peer_bench_cleanup_more() {
    [ -n "$CTL_PID" ] && kill "$CTL_PID" 2>/dev/null && wait "$CTL_PID" 2>/dev/null
    [ -n "$UP" ] && "$PEER_BENCH/peers/$UP.sh" stop
    [ -n "$HOME_DIR" ] && rm -rf "$HOME_DIR"
}
peer_bench_start
peer_bench_peers microsocks tinyproxy

# The core in front of one upstream peer: row core-<peer>, the peer as its server side.
core_via() {
    local peer=$1 type=$2 ep pid
    ep=$("$PEER_BENCH/peers/$peer.sh" start 2>"$RAW/core-$peer.start.err") || { status=1; return; }
    UP=$peer
    set -- $ep
    pid=$3
    echo "core-$peer" >>"$RAW/ORDER"
    printf 'desc\tSOCKS5 → the real core → %s outbound → %s → direct\n' "$type" "$peer" >"$RAW/core-$peer.meta"
    HOME_DIR=$(mktemp -d /tmp/outbound-peers.XXXXXX)
    printf 'mixed-port: %s\nlog-level: warning\nproxies:\n  - {name: up, type: %s, server: %s, port: %s}\nrules:\n  - MATCH,up\n' \
        "$CORE_PORT" "$type" "${2%:*}" "${2##*:}" >"$HOME_DIR/config.yaml"
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$CTL" --core "$CORE" --home "$HOME_DIR" >"$BENCH_OUT/core-$peer.log" 2>&1 </dev/null &
    CTL_PID=$!
    peer_bench_wait_port "$CORE_PORT"
    local core; core=$(pgrep -P "$CTL_PID" | head -1)
    "${CLIENT_PIN[@]}" "$PEER_BENCH/run-one.sh" "core-$peer" socks5 127.0.0.1:$CORE_PORT "$core" "$pid" || status=1
    kill -0 "$core" 2>/dev/null && printf 'status\tok\n' >>"$RAW/core-$peer.meta" || { printf 'status\tdied\n' >>"$RAW/core-$peer.meta"; status=1; }
    kill "$CTL_PID" 2>/dev/null && wait "$CTL_PID" 2>/dev/null
    CTL_PID=
    "$PEER_BENCH/peers/$peer.sh" stop
    UP=
    rm -rf "$HOME_DIR"
    HOME_DIR=
    sleep 1
}
# The core's plain relay (DIRECT) in the same run: the floor of the chained rows.
core_direct() {
    echo core-direct >>"$RAW/ORDER"
    printf 'desc\tSOCKS5 → the real core → DIRECT\n' >"$RAW/core-direct.meta"
    HOME_DIR=$(mktemp -d /tmp/outbound-peers.XXXXXX)
    printf 'mixed-port: %s\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$CORE_PORT" >"$HOME_DIR/config.yaml"
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$CTL" --core "$CORE" --home "$HOME_DIR" >"$BENCH_OUT/core-direct.log" 2>&1 </dev/null &
    CTL_PID=$!
    peer_bench_wait_port "$CORE_PORT"
    peer_bench_core core-direct "$(pgrep -P "$CTL_PID" | head -1)"
    kill "$CTL_PID" 2>/dev/null && wait "$CTL_PID" 2>/dev/null
    CTL_PID=
    rm -rf "$HOME_DIR"
    HOME_DIR=
    sleep 1
}
core_direct
core_via microsocks socks5
core_via tinyproxy http

peer_bench_finish results-outbounds.md
