#!/bin/bash
# idle_heap.sh: where an idle tunnel's bytes go. Two cores, as in vmess_peers.sh and
# vless_peers.sh (the client-side core's outbound → the server-side core's listener →
# DIRECT), each under heaptrack; the load client opens IDLE_N tunnels through them and
# holds them, which is the run's peak. Per process, the heap held at that peak per
# tunnel, and its largest call sites in bytes per tunnel.
#   BUILD=build bench/idle_heap.sh vmess-gcm      # or vmess-wss, vless-tls, vless-tls-fp
#                                                 # (the engine client: client-fingerprint), vless-tcp,
#                                                 # trojan-tls, trojan-tls-fp, trojan-ws, plain
#   IDLE_N=1000 TOP=25 bench/idle_heap.sh vless-tls
#   HEAP=0 IDLE_N=2000 bench/idle_heap.sh vmess-gcm   # no heaptrack: the load client's
#                                                     # KiB per idle tunnel, each process
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
# A developer's tool, not a comparison: the smoke run of the bench scripts skips it (its
# pair of cores is the one core_pair.sh starts for every peer script).
[ "${SMOKE:-0}" = 1 ] && [ $# -eq 0 ] && { echo "idle_heap.sh: nothing to check in a smoke run"; exit 0; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/idle-heap}
CORE_PORT=${CORE_PORT:-21592} SERVER_MIXED=${SERVER_MIXED:-21593} IN_PORT=${IN_PORT:-21594}
IDLE_N=${IDLE_N:-1000} IDLE_HOLD=${IDLE_HOLD:-3} TOP=${TOP:-20} ECHO_BASE=${ECHO_BASE:-29201}
KIND=${1:?"kind: vmess-gcm, vmess-wss, vless-tls, vless-tls-fp, vless-tcp, trojan-tls, trojan-tls-fp, trojan-ws or plain"}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
command -v heaptrack >/dev/null || { echo "heaptrack is not installed" >&2; exit 1; }
CTL=$BUILD/tools/corectl
[ -x "$BUILD/core/core" ] && [ -x "$CTL" ] || { echo "build core and corectl first" >&2; exit 1; }
mkdir -p "$BENCH_OUT"
rm -f "$BENCH_OUT"/heap-*
HT=${HEAPTRACK_LIB:-/usr/lib/heaptrack}
[ -f "$HT/libheaptrack_preload.so" ] || { echo "no $HT/libheaptrack_preload.so" >&2; exit 1; }
# corectl starts this in place of the core: the core itself (same PID, so corectl's stop
# reaches it) with heaptrack's preload writing its raw trace to heap-PID, read at the end.
CORE=$BENCH_OUT/core-under-heaptrack
printf '#!/bin/sh\nLD_PRELOAD=%s DUMP_HEAPTRACK_OUTPUT="%s/heap-$$" exec "%s" "$@"\n' \
  "$HT/libheaptrack_preload.so" "$BENCH_OUT" "$BUILD/core/core" >"$CORE"
chmod 755 "$CORE"
[ "${HEAP:-1}" = 0 ] && CORE=$BUILD/core/core
SERVER_PIN=() CLIENT_PIN=()
peer_bench_wait_port() {
  local i
  for ((i = 0; i < 200; i++)); do ss -Hltn "sport = :$1" 2>/dev/null | grep -q . && break; sleep 0.05; done
}
UUID=5e0d7c1a-8f3b-4d2e-9a61-3c7b2f8e4d10
PAIR_NAME=idleheap PEER_PID_VARS=""
. "$ROOT/bench/lib/core_pair.sh"
trap stop_all EXIT

case $KIND in
  vmess-gcm) IN="type: vmess, users: [{username: u, uuid: $UUID}]"
             UP="{name: up, type: vmess, server: 127.0.0.1, port: $IN_PORT, uuid: $UUID, alterId: 0, cipher: aes-128-gcm}" ;;
  vmess-wss) IN="type: vmess, users: [{username: u, uuid: $UUID}], ws-path: /vm, certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: vmess, server: 127.0.0.1, port: $IN_PORT, uuid: $UUID, alterId: 0, cipher: aes-128-gcm, network: ws, ws-opts: {path: /vm}, tls: true, servername: bench.test, skip-cert-verify: true}" ;;
  vless-tls) IN="type: vless, users: [{username: u, uuid: $UUID}], certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: vless, server: 127.0.0.1, port: $IN_PORT, uuid: $UUID, tls: true, servername: bench.test, skip-cert-verify: true}" ;;
  vless-tls-fp) IN="type: vless, users: [{username: u, uuid: $UUID}], certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: vless, server: 127.0.0.1, port: $IN_PORT, uuid: $UUID, tls: true, servername: bench.test, skip-cert-verify: true, client-fingerprint: chrome}" ;;
  vless-tcp) IN="type: vless, users: [{username: u, uuid: $UUID}], allow-insecure: true"
             UP="{name: up, type: vless, server: 127.0.0.1, port: $IN_PORT, uuid: $UUID}" ;;
  trojan-tls) IN="type: trojan, users: [{password: $UUID}], certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: trojan, server: 127.0.0.1, port: $IN_PORT, password: $UUID, sni: bench.test, skip-cert-verify: true}" ;;
  trojan-tls-fp) IN="type: trojan, users: [{password: $UUID}], certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: trojan, server: 127.0.0.1, port: $IN_PORT, password: $UUID, sni: bench.test, skip-cert-verify: true, client-fingerprint: chrome}" ;;
  trojan-ws) IN="type: trojan, users: [{password: $UUID}], ws-path: /tj, certificate: cert.pem, private-key: key.pem"
             UP="{name: up, type: trojan, server: 127.0.0.1, port: $IN_PORT, password: $UUID, sni: bench.test, skip-cert-verify: true, network: ws, ws-opts: {path: /tj}}" ;;
  plain)     IN="type: mixed"
             UP="{name: up, type: socks5, server: 127.0.0.1, port: $SERVER_MIXED}" ;;
  *) echo "unknown kind $KIND" >&2; exit 1 ;;
esac
start_core B_CTL B_HOME "$SERVER_MIXED" "mixed-port: $SERVER_MIXED
log-level: warning
listeners:
  - {name: in, listen: 127.0.0.1, port: $IN_PORT, $IN}
rules:
  - MATCH,DIRECT
" "$KIND-server"
client_core "$UP" "$KIND-client"
PA=$(core_pid "$A_CTL") PB=$(core_pid "$B_CTL")
SB=$BENCH_OUT/socksbench
[ -x "$SB" ] || gcc -O2 -pthread -Wall -o "$SB" "$PEER_BENCH/socksbench.c" || exit 1
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ -n "$PA" ] && [ -n "$PB" ] || { echo "a core did not start (logs in $BENCH_OUT)" >&2; exit 1; }
if [ "${HEAP:-1}" = 0 ]; then
  "$SB" idle -x 127.0.0.1:$CORE_PORT -P "$ECHO_BASE" -n "$IDLE_N" -H "$IDLE_HOLD" -p "$PA" --server-pid "$PB" |
    grep -o ' kib_per_conn=[0-9.]*\| server_kib_per_conn=[0-9.]*\| alive=[0-9]*' | tr -d '\n'
  echo " ($KIND)"
  exit 0
fi
# The heap at the hold: both cores are killed in the middle of it, so what their traces
# hold as not freed is what they held then (the start-up's own bytes included, which do
# not grow with the tunnels).
stdbuf -oL "$SB" idle -x 127.0.0.1:$CORE_PORT -P "$ECHO_BASE" -n "$IDLE_N" -H "$IDLE_HOLD" -p "$PA" --server-pid "$PB" >"$BENCH_OUT/$KIND-idle.txt" 2>&1 &
SB_PID=$!
for ((i = 0; i < 600; i++)); do grep -q "opened" "$BENCH_OUT/$KIND-idle.txt" 2>/dev/null && break; sleep 0.1; done
sleep "$(awk -v h="$IDLE_HOLD" 'BEGIN {print h / 2}')"
kill -9 "$PA" "$PB" 2>/dev/null
wait "$SB_PID"
grep -m1 "opened" "$BENCH_OUT/$KIND-idle.txt"
stop_all
trap - EXIT
for pid in "$PA" "$PB"; do
  role=server; [ "$pid" = "$PA" ] && role=client
  raw=$BENCH_OUT/heap-$pid out=$BENCH_OUT/$KIND-$role.txt
  [ -s "$raw" ] || { echo "no trace for the $role ($raw)"; continue; }
  "$HT/libexec/heaptrack_interpret" <"$raw" | gzip -c >"$raw.gz"
  heaptrack_print -f "$raw.gz" --print-peaks 0 --print-allocators 0 --print-temporary 0 --print-leaks 1 \
    --peak-limit 400 --merge-backtraces 0 >"$out" 2>/dev/null
  echo "== the $role: $(grep -m1 '^total memory leaked' "$out") held at the kill; $IDLE_N tunnels (in full: $out)"
  # Each site's bytes held, per tunnel, the largest first: the first frame past the
  # allocators, and the first of the core's own frames below it.
  awk -v n="$IDLE_N" -v top="$TOP" '
    function flush() { if (bytes > 0) printf "%8.0f B/tunnel  %7.2f calls/tunnel  %s <- %s\n", bytes / n, calls / n, lib, own; bytes = 0 }
    /^MEMORY LEAKS/ {on = 1; next}
    /^total runtime|^peak heap|^MOST/ {if (on) flush(); on = 0}
    !on {next}
    / leaked over / {flush(); v = $1; m = 1; if (v ~ /K$/) m = 1000; else if (v ~ /M$/) m = 1e6; else if (v ~ /G$/) m = 1e9
      sub(/[KMGB]+$/, "", v); bytes = v * m; calls = $4; lib = ""; own = ""; next}
    /^  [^ ]/ {f = $0; sub(/^  /, "", f)
      if (f ~ /allocat|^operator new|^CRYPTO_(z|m|re)alloc|^Take$|^Get$|frames::|PooledFrame|^0x|^BUF_MEM|^__|^std::/) next
      if (lib == "") lib = f; else if (own == "" && f ~ /^core::|^[A-Z][A-Za-z]+$/ && f != lib) own = f; next}
    END {flush()}' "$out" | sort -rn | head -n "$TOP"
done
