# Sourced by the peer scripts that measure the core against itself and a peer pair
# (ss_peers.sh, trojan_peers.sh, vmess_peers.sh): starting and stopping the two cores
# (each under corectl), the self-signed certificate, the row runner.
# The caller sources bench/lib/peer_bench.sh first and sets CORE, CTL, CORE_PORT,
# PAIR_NAME (names the temporary homes and the certificate) and PEER_PID_VARS (the
# variables that hold its peers' PIDs, which stop_all stops with the cores).

A_CTL= B_CTL= A_HOME= B_HOME=
for v in $PEER_PID_VARS; do printf -v "$v" '%s' ''; done
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; }
stop_all() {
    local v
    stop_pid "$A_CTL"; stop_pid "$B_CTL"
    for v in $PEER_PID_VARS; do stop_pid "${!v}"; printf -v "$v" '%s' ''; done
    A_CTL= B_CTL=
    [ -n "$A_HOME" ] && rm -rf "$A_HOME"
    [ -n "$B_HOME" ] && rm -rf "$B_HOME"
    A_HOME= B_HOME=
    sleep 1
}
peer_bench_cleanup_more() { stop_all; }

# One self-signed certificate for every TLS server of the run (CERT, KEY).
mkdir -p "$BENCH_OUT"
CERT=$BENCH_OUT/$PAIR_NAME-cert.pem KEY=$BENCH_OUT/$PAIR_NAME-key.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$KEY" -out "$CERT" >/dev/null 2>&1 || exit 1

# start_core VAR_CTL VAR_HOME PORT CONFIG NAME: a core under corectl on the proxy's
# CPUs, with the certificate in its home as cert.pem and key.pem; waits for PORT. The
# core's PID is printed by core_pid.
start_core() {
    local home
    home=$(mktemp -d "/tmp/$PAIR_NAME-peers.XXXXXX")
    printf '%s' "$4" >"$home/config.yaml"
    cp "$CERT" "$home/cert.pem" && cp "$KEY" "$home/key.pem"
    # The loopback detector is off: the load client's ephemeral ports on 127.0.0.1
    # collide with those of the core's own outgoing connections to the loopback targets.
    DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$CTL" --core "$CORE" --home "$home" >"$BENCH_OUT/$5.log" 2>&1 </dev/null &
    printf -v "$1" '%s' $!
    printf -v "$2" '%s' "$home"
    peer_bench_wait_port "$3"
}
core_pid() { pgrep -P "$1" | head -1; }

# client_core PROXY NAME: the client-side core, one outbound (a flow-style proxy
# entry) for every connection.
client_core() {
    start_core A_CTL A_HOME "$CORE_PORT" \
        "mixed-port: $CORE_PORT
log-level: warning
proxies:
  - $1
rules:
  - MATCH,up
" "$2-client"
}

# want NAME: whether the row is measured in this run (ROWS lists the rows, all when empty).
want() { [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $1 "* ]]; }
# row NAME DESC ADDR CLIENT_PID SERVER_PID: one measured row.
row() {
    echo "$1" >>"$RAW/ORDER"
    printf 'desc\t%s\n' "$2" >"$RAW/$1.meta"
    if [ -z "$4" ] || [ -z "$5" ]; then
        printf 'status\tdid not start\n' >>"$RAW/$1.meta"
        status=1
        return
    fi
    "${CLIENT_PIN[@]}" "$PEER_BENCH/run-one.sh" "$1" socks5 "$3" "$4" "$5" || status=1
    if kill -0 "$4" 2>/dev/null && kill -0 "$5" 2>/dev/null; then printf 'status\tok\n' >>"$RAW/$1.meta"
    else printf 'status\tdied\n' >>"$RAW/$1.meta"; status=1; fi
}

# plain_relay_row SERVER_CORE_ARGS...: the row core-socks5-core, the plain relay the
# protocol rows are read against: the server-side core (the caller's server_core, with
# these arguments) and the client-side core joined to its mixed port by a socks5 outbound.
plain_relay_row() {
    want core-socks5-core || return 0
    server_core "$@"
    client_core "{name: up, type: socks5, server: 127.0.0.1, port: $SERVER_MIXED}" core-socks5-core
    row core-socks5-core "SOCKS5 → the core → socks5 outbound → a second core's mixed port → DIRECT" 127.0.0.1:$CORE_PORT \
        "$(core_pid "$A_CTL")" "$(core_pid "$B_CTL")"
    stop_all
}
