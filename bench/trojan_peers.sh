#!/bin/bash
# trojan_peers.sh: Trojan on the real core, measured in the same run as Debian's
# trojan 1.16, every chain the load client drives through a SOCKS5 port on its
# client side (TLS between the two halves):
#   trojan-trojan      trojan's client → trojan's server (the peer on both sides)
#   core-trojan        the core (trojan outbound) → trojan's server
#   trojan-core        trojan's client → the core's "trojan" listener → DIRECT
#   core-core-trojan   the core (trojan outbound) → a second core's "trojan" listener → DIRECT
#   core-core-ws       the same pair over the WebSocket carrier inside TLS ("ws-path")
#   core-socks5-core   the plain relay: the same two cores joined by a socks5 outbound
# with the load client, tests and table of the shared peer benchmark (PEER_BENCH,
# its README): throughput, connections per second with p99, KiB per idle tunnel;
# the client side's CPU s/GB and the server side's apart.
#   BUILD=build bench/trojan_peers.sh     # full run, table in $BENCH_OUT/results-trojan.md
#   SMOKE=1 bench/trojan_peers.sh         # a quick pass (small sizes, short runs)
#   ROWS="core-core-trojan core-core-ws" bench/trojan_peers.sh   # only those rows
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/trojan-bench}
CORE_PORT=${CORE_PORT:-21292}
# The server side's ports: the second core's mixed port and its Trojan listener,
# trojan's server, trojan's client.
SERVER_MIXED=${SERVER_MIXED:-21293} TJ_PORT=${TJ_PORT:-21294} LOCAL_PORT=${LOCAL_PORT:-21295}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
command -v trojan >/dev/null || { echo "trojan is not installed" >&2; exit 1; }
PASS=bench-trojan-password
PAIR_NAME=trojan PEER_PID_VARS="TJ_PID LOCAL_PID"
. "$ROOT/bench/lib/core_pair.sh"

# The server-side core: a "trojan" listener over TLS (with the listener
# settings in $2, e.g. a "ws-path"), a mixed port, DIRECT.
server_core() {
    start_core B_CTL B_HOME "$TJ_PORT" \
        "mixed-port: $SERVER_MIXED
log-level: warning
listeners:
  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: $TJ_PORT, users: [{password: $PASS}], certificate: cert.pem, private-key: key.pem${2:-}}
rules:
  - MATCH,DIRECT
" "$1-server"
    peer_bench_wait_port "$SERVER_MIXED"
}
UP="{name: up, type: trojan, server: 127.0.0.1, port: $TJ_PORT, password: $PASS, sni: bench.test, skip-cert-verify: true}"
UP_WS="{name: up, type: trojan, server: 127.0.0.1, port: $TJ_PORT, password: $PASS, sni: bench.test, skip-cert-verify: true, network: ws, ws-opts: {path: /tj}}"

trojan_conf() {  # trojan_conf FILE RUN_TYPE LOCAL_PORT REMOTE_PORT
    cat >"$1" <<JSON
{"run_type": "$2", "local_addr": "127.0.0.1", "local_port": $3, "remote_addr": "127.0.0.1", "remote_port": $4,
 "password": ["$PASS"], "log_level": 3,
 "ssl": {"cert": "$CERT", "key": "$KEY", "key_password": "", "verify": false, "verify_hostname": false, "sni": "bench.test",
         "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "prefer_server_cipher": true},
 "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}}
JSON
}
trojan_server() {
    trojan_conf "$BENCH_OUT/tj-server.json" server "$TJ_PORT" 9
    "${SERVER_PIN[@]}" trojan -c "$BENCH_OUT/tj-server.json" >"$BENCH_OUT/tj-server.log" 2>&1 </dev/null &
    TJ_PID=$!
    peer_bench_wait_port "$TJ_PORT"
}
trojan_client() {
    trojan_conf "$BENCH_OUT/tj-client.json" client "$LOCAL_PORT" "$TJ_PORT"
    "${SERVER_PIN[@]}" trojan -c "$BENCH_OUT/tj-client.json" >"$BENCH_OUT/tj-client.log" 2>&1 </dev/null &
    LOCAL_PID=$!
    peer_bench_wait_port "$LOCAL_PORT"
}

peer_bench_start
if want trojan-trojan; then
    trojan_server; trojan_client
    row trojan-trojan "SOCKS5 → trojan client → trojan server (TLS) → direct" 127.0.0.1:$LOCAL_PORT "$LOCAL_PID" "$TJ_PID"
    stop_all
fi

if want core-trojan; then
    trojan_server
    client_core "$UP" core-trojan
    row core-trojan "SOCKS5 → the core → trojan outbound (TLS) → trojan server → direct" 127.0.0.1:$CORE_PORT \
        "$(core_pid "$A_CTL")" "$TJ_PID"
    stop_all
fi

if want trojan-core; then
    server_core trojan-core; trojan_client
    row trojan-core "SOCKS5 → trojan client → the core's trojan listener (TLS) → DIRECT" 127.0.0.1:$LOCAL_PORT \
        "$LOCAL_PID" "$(core_pid "$B_CTL")"
    stop_all
fi

if want core-core-trojan; then
    server_core core-core-trojan
    client_core "$UP" core-core-trojan
    row core-core-trojan "SOCKS5 → the core → trojan outbound (TLS) → a second core's trojan listener → DIRECT" \
        127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
fi

if want core-core-ws; then
    server_core core-core-ws ", ws-path: /tj"
    client_core "$UP_WS" core-core-ws
    row core-core-ws "SOCKS5 → the core → trojan outbound (ws+TLS) → a second core's trojan listener (ws-path) → DIRECT" \
        127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
fi

plain_relay_row core-socks5-core

peer_bench_finish results-trojan.md
