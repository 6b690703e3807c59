#!/bin/bash
# vmess_peers.sh: VMess on the real core, measured in the same run as v2ray 4.34's VMess
# pairs, every chain the load client drives through a SOCKS5 port on its client side:
#   v2ray-gcm, v2ray-chacha      v2ray's client → v2ray's server over TCP (the peer pair)
#   v2ray-wss                    the same over WebSocket in TLS, aes-128-gcm
#   core-core-gcm, -chacha       the core (vmess outbound) → a second core's "vmess" listener → DIRECT
#   core-core-wss                the same over WebSocket in TLS, aes-128-gcm
#   core-socks5-core             the plain relay: the same two cores joined by a socks5 outbound
# with the load client, tests and table of the shared peer benchmark (PEER_BENCH, its
# README): throughput, connections per second with p99, KiB per idle tunnel; the client
# side's CPU s/GB and the server side's apart.
#   BUILD=build bench/vmess_peers.sh     # full run, table in $BENCH_OUT/results-vmess.md
#   SMOKE=1 bench/vmess_peers.sh         # a quick pass (small sizes, short runs)
#   ROWS="core-core-gcm core-socks5-core" bench/vmess_peers.sh   # only those rows
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/vmess-bench}
CORE_PORT=${CORE_PORT:-21392}
# The server side's ports: the second core's mixed port and its VMess listener, v2ray's
# server and v2ray's client.
SERVER_MIXED=${SERVER_MIXED:-21393} VM_PORT=${VM_PORT:-21394} LOCAL_PORT=${LOCAL_PORT:-21395}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 1; }
UUID=5e0d7c1a-8f3b-4d2e-9a61-3c7b2f8e4d10
PAIR_NAME=vmess PEER_PID_VARS="SRV_PID LOCAL_PID"
. "$ROOT/bench/lib/core_pair.sh"

# The server-side core: a "vmess" listener (with ws-path and TLS for "wss"), a mixed port, DIRECT.
server_core() {
    local extra=""
    [ "$2" = wss ] && extra=", ws-path: /vm, certificate: cert.pem, private-key: key.pem"
    start_core B_CTL B_HOME "$VM_PORT" \
        "mixed-port: $SERVER_MIXED
log-level: warning
listeners:
  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: $VM_PORT, users: [{username: u, uuid: $UUID}]$extra}
rules:
  - MATCH,DIRECT
" "$1-server"
    peer_bench_wait_port "$SERVER_MIXED"
}
up() {  # up CIPHER [wss]
    local carrier=""
    [ "${2:-}" = wss ] && carrier=", network: ws, ws-opts: {path: /vm}, tls: true, servername: bench.test, skip-cert-verify: true"
    echo "{name: up, type: vmess, server: 127.0.0.1, port: $VM_PORT, uuid: $UUID, alterId: 0, cipher: $1$carrier}"
}

# v2ray's pair: STREAM is the streamSettings of both sides.
v2ray_stream() {
    if [ "$1" = wss ]; then
        echo '{"network": "ws", "wsSettings": {"path": "/vm"}, "security": "tls", "tlsSettings": {"serverName": "bench.test", "allowInsecure": true, "certificates": [{"certificateFile": "'"$CERT"'", "keyFile": "'"$KEY"'"}]}}'
    else
        echo '{"network": "tcp"}'
    fi
}
v2ray_server() {
    cat >"$BENCH_OUT/v2-server.json" <<JSON
{"log": {"access": "none", "loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $VM_PORT, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}, "streamSettings": $(v2ray_stream "$1")}],
 "outbounds": [{"protocol": "freedom", "settings": {}}]}
JSON
    "${SERVER_PIN[@]}" v2ray -config "$BENCH_OUT/v2-server.json" >"$BENCH_OUT/v2-server.log" 2>&1 </dev/null &
    SRV_PID=$!
    peer_bench_wait_port "$VM_PORT"
}
v2ray_client() {  # v2ray_client CIPHER STREAM
    cat >"$BENCH_OUT/v2-client.json" <<JSON
{"log": {"access": "none", "loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $LOCAL_PORT, "protocol": "socks", "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vmess",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $VM_PORT, "users": [{"id": "$UUID", "alterId": 0, "security": "$1"}]}]},
   "streamSettings": $(v2ray_stream "$2")}]}
JSON
    "${SERVER_PIN[@]}" v2ray -config "$BENCH_OUT/v2-client.json" >"$BENCH_OUT/v2-client.log" 2>&1 </dev/null &
    LOCAL_PID=$!
    peer_bench_wait_port "$LOCAL_PORT"
}

peer_bench_start

for c in gcm chacha wss; do
    case $c in gcm|wss) cipher=aes-128-gcm ;; chacha) cipher=chacha20-poly1305 ;; esac
    stream=tcp; [ $c = wss ] && stream=wss
    if want v2ray-$c; then
        v2ray_server $stream; v2ray_client $cipher $stream
        row v2ray-$c "SOCKS5 → v2ray client → v2ray VMess server ($cipher, $stream) → freedom" 127.0.0.1:$LOCAL_PORT \
            "$LOCAL_PID" "$SRV_PID"
        stop_all
    fi
    if want core-core-$c; then
        server_core core-core-$c $stream
        client_core "$(up $cipher $stream)" core-core-$c
        row core-core-$c "SOCKS5 → the core → vmess outbound ($cipher, $stream) → a second core's vmess listener → DIRECT" \
            127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
        stop_all
    fi
done

plain_relay_row core-socks5-core tcp

peer_bench_finish results-vmess.md
