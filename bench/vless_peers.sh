#!/bin/bash
# vless_peers.sh: VLESS on the real core, measured in the same run as v2ray 4.34's VLESS
# pair over TLS, every chain the load client drives through a SOCKS5 port on its client
# side:
#   v2ray-tls          v2ray's client → v2ray's VLESS server over TLS (the peer pair)
#   core-core-tls      the core (vless outbound, TLS) → a second core's "vless" listener (TLS) → DIRECT
#   core-core-tcp      the same without TLS (the listener with allow-insecure)
#   core-socks5-core   the plain relay: the same two cores joined by a socks5 outbound
# with the load client, tests and table of the shared peer benchmark (PEER_BENCH, its
# README): throughput, connections per second with p99, KiB per idle tunnel; the client
# side's CPU s/GB and the server side's apart.
#   BUILD=build bench/vless_peers.sh     # full run, table in $BENCH_OUT/results-vless.md
#   SMOKE=1 bench/vless_peers.sh         # a quick pass (small sizes, short runs)
#   ROWS="core-core-tls core-socks5-core" bench/vless_peers.sh   # only those rows
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/vless-bench}
CORE_PORT=${CORE_PORT:-21492}
# The server side's ports: the second core's mixed port and its VLESS listener, v2ray's
# server and v2ray's client.
SERVER_MIXED=${SERVER_MIXED:-21493} VL_PORT=${VL_PORT:-21494} LOCAL_PORT=${LOCAL_PORT:-21495}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
UUID=0b7c5d3e-6a21-4f8e-b93d-7e2a1c4f5d60

PAIR_NAME=vless PEER_PID_VARS="SRV_PID LOCAL_PID"
. "$ROOT/bench/lib/core_pair.sh"

# The server-side core: a "vless" listener in TLS (plain with "tcp"), a mixed port, DIRECT.
server_core() {
    local security="certificate: cert.pem, private-key: key.pem"
    [ "${2:-}" = tcp ] && security="allow-insecure: true"
    start_core B_CTL B_HOME "$VL_PORT" \
        "mixed-port: $SERVER_MIXED
log-level: warning
listeners:
  - {name: vl-in, type: vless, listen: 127.0.0.1, port: $VL_PORT, users: [{username: u, uuid: $UUID}], $security}
rules:
  - MATCH,DIRECT
" "$1-server"
    peer_bench_wait_port "$SERVER_MIXED"
}
UP_TCP="{name: up, type: vless, server: 127.0.0.1, port: $VL_PORT, uuid: $UUID}"
UP="{name: up, type: vless, server: 127.0.0.1, port: $VL_PORT, uuid: $UUID, tls: true, servername: bench.test, skip-cert-verify: true}"

TLS_STREAM='{"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "bench.test", "allowInsecure": true, "certificates": [{"certificateFile": "'"$CERT"'", "keyFile": "'"$KEY"'"}]}}'
v2ray_server() {
    cat >"$BENCH_OUT/v2-server.json" <<JSON
{"log": {"access": "none", "loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $VL_PORT, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"}, "streamSettings": $TLS_STREAM}],
 "outbounds": [{"protocol": "freedom", "settings": {}}]}
JSON
    "${SERVER_PIN[@]}" v2ray -config "$BENCH_OUT/v2-server.json" >"$BENCH_OUT/v2-server.log" 2>&1 </dev/null &
    SRV_PID=$!
    peer_bench_wait_port "$VL_PORT"
}
v2ray_client() {
    cat >"$BENCH_OUT/v2-client.json" <<JSON
{"log": {"access": "none", "loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $LOCAL_PORT, "protocol": "socks", "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $VL_PORT, "users": [{"id": "$UUID", "encryption": "none"}]}]},
   "streamSettings": $TLS_STREAM}]}
JSON
    "${SERVER_PIN[@]}" v2ray -config "$BENCH_OUT/v2-client.json" >"$BENCH_OUT/v2-client.log" 2>&1 </dev/null &
    LOCAL_PID=$!
    peer_bench_wait_port "$LOCAL_PORT"
}

peer_bench_start

if want v2ray-tls; then
    v2ray_server; v2ray_client
    row v2ray-tls "SOCKS5 → v2ray client → v2ray VLESS server (TLS) → freedom" 127.0.0.1:$LOCAL_PORT "$LOCAL_PID" "$SRV_PID"
    stop_all
fi
if want core-core-tls; then
    server_core core-core-tls
    client_core "$UP" core-core-tls
    row core-core-tls "SOCKS5 → the core → vless outbound (TLS) → a second core's vless listener (TLS) → DIRECT" \
        127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
fi
if want core-core-tcp; then
    server_core core-core-tcp tcp
    client_core "$UP_TCP" core-core-tcp
    row core-core-tcp "SOCKS5 → the core → vless outbound (TCP) → a second core's vless listener (allow-insecure) → DIRECT" \
        127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
fi
plain_relay_row core-socks5-core

peer_bench_finish results-vless.md
