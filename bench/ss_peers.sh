#!/bin/bash
# ss_peers.sh: Shadowsocks on the real core, measured in the same run as
# shadowsocks-libev, for aes-128-gcm and chacha20-ietf-poly1305, every chain the
# load client drives through a SOCKS5 port on its client side:
#   ss-<m>             ss-local → ss-server (libev on both sides; the shared peers)
#   core-ss-<m>        the core (ss outbound) → ss-server
#   local-core-<m>     ss-local → the core's own server ("ss-config") → DIRECT
#   core-core-<m>      the core (ss outbound) → a second core's own server → DIRECT
#   core-core-2022aes128gcm  core to core in 2022-blake3-aes-128-gcm (no other peer has it)
#   core-socks5-core   the plain relay: the same two cores joined by a socks5 outbound
# (the plug-in rows, obfs=tls and v2ray-plugin against ss-local with the plug-in's
# client, are bench/ss_plugin_peers.sh's own run and table),
# with the load client, tests and table of the shared peer benchmark (PEER_BENCH,
# its README): one connection's throughput, connections per second with p99, KiB
# per idle tunnel; the client side's CPU s/GB and the server side's apart.
#   BUILD=build bench/ss_peers.sh     # full run, table in $BENCH_OUT/results-ss.md
#   SMOKE=1 bench/ss_peers.sh         # a quick pass (small sizes, short runs)
#   ROWS='core-core-aes128gcm core-socks5-core' bench/ss_peers.sh   # only these rows
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/ss-bench}
CORE_PORT=${CORE_PORT:-21192}
# The server side's ports: the second core's mixed port and its Shadowsocks
# server, ss-server, ss-local.
SERVER_MIXED=${SERVER_MIXED:-21193} SS_PORT=${SS_PORT:-21194} LOCAL_PORT=${LOCAL_PORT:-21195}
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
command -v ss-server >/dev/null && command -v ss-local >/dev/null || { echo "shadowsocks-libev is not installed" >&2; exit 1; }
PASS=bench-ss-password

PAIR_NAME=ss PEER_PID_VARS="SS_PID LOCAL_PID"
. "$ROOT/bench/lib/core_pair.sh"

# The server-side core: its own Shadowsocks server in method m, a mixed port, DIRECT.
server_core() {
    start_core B_CTL B_HOME "$SS_PORT" \
        "mixed-port: $SERVER_MIXED
log-level: warning
ss-config: 'ss://$1:$PASS@127.0.0.1:$SS_PORT'
rules:
  - MATCH,DIRECT
" "$2-server"
    peer_bench_wait_port "$SERVER_MIXED"
}

peer_bench_start
peers=()
for p in ss-aes128gcm ss-chacha20; do want "$p" && peers+=("$p"); done
[ ${#peers[@]} -gt 0 ] && peer_bench_peers "${peers[@]}"

for m in aes-128-gcm chacha20-ietf-poly1305; do
    short=${m%%-ietf-poly1305}
    short=${short//-/}

    # The core → ss-server.
    if want "core-ss-$short"; then
        "${SERVER_PIN[@]}" ss-server -s 127.0.0.1 -p "$SS_PORT" -k "$PASS" -m "$m" -t 300 >"$BENCH_OUT/ss-server.log" 2>&1 </dev/null &
        SS_PID=$!
        peer_bench_wait_port "$SS_PORT"
        client_core "{name: up, type: ss, server: 127.0.0.1, port: $SS_PORT, cipher: $m, password: $PASS}" "core-ss-$short"
        row "core-ss-$short" "SOCKS5 → the core → ss outbound ($m) → ss-server → direct" 127.0.0.1:$CORE_PORT \
            "$(core_pid "$A_CTL")" "$SS_PID"
        stop_all
    fi

    # ss-local → the core's own server.
    if want "local-core-$short"; then
        server_core "$m" "local-core-$short"
        "${SERVER_PIN[@]}" ss-local -s 127.0.0.1 -p "$SS_PORT" -b 127.0.0.1 -l "$LOCAL_PORT" -k "$PASS" -m "$m" -t 300 \
            >"$BENCH_OUT/ss-local.log" 2>&1 </dev/null &
        LOCAL_PID=$!
        peer_bench_wait_port "$LOCAL_PORT"
        row "local-core-$short" "SOCKS5 → ss-local → the core's own server ($m) → DIRECT" 127.0.0.1:$LOCAL_PORT \
            "$LOCAL_PID" "$(core_pid "$B_CTL")"
        stop_all
    fi

    # The core → the core.
    if want "core-core-$short"; then
        server_core "$m" "core-core-$short"
        client_core "{name: up, type: ss, server: 127.0.0.1, port: $SS_PORT, cipher: $m, password: $PASS}" "core-core-$short"
        row "core-core-$short" "SOCKS5 → the core → ss outbound ($m) → a second core's own server → DIRECT" \
            127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
        stop_all
    fi
done

# The core → the core in a 2022 method (a Base64 key of its size, percent-encoded in the URL).
if want core-core-2022aes128gcm; then
    KEY16=AAECAwQFBgcICQoLDA0ODw==
    server_core2022() {
        start_core B_CTL B_HOME "$SS_PORT" \
            "mixed-port: $SERVER_MIXED
log-level: warning
ss-config: 'ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@127.0.0.1:$SS_PORT'
rules:
  - MATCH,DIRECT
" "$1-server"
        peer_bench_wait_port "$SERVER_MIXED"
    }
    server_core2022 core-core-2022aes128gcm
    client_core "{name: up, type: ss, server: 127.0.0.1, port: $SS_PORT, cipher: 2022-blake3-aes-128-gcm, password: '$KEY16'}" \
        core-core-2022aes128gcm
    row core-core-2022aes128gcm "SOCKS5 → the core → ss outbound (2022-blake3-aes-128-gcm) → a second core's own server → DIRECT" \
        127.0.0.1:$CORE_PORT "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
fi

# The plain relay between the same two cores.
plain_relay_row aes-128-gcm core-socks5-core

peer_bench_finish results-ss.md
