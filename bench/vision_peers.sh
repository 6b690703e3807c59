#!/bin/bash
# vision_peers.sh: what the Vision flow saves on the real core. An inner TLS 1.3 download
# (curl from nginx, through the client core's SOCKS5 port) over two core pairs that run
# side by side, their rounds interleaved:
#   vision    the core (vless outbound over TLS, flow xtls-rprx-vision) → a second core's
#             vless listener (TLS, the flow) → DIRECT → nginx: the inner records go raw
#   no-flow   the same pair without the flow: the outer TLS seals the inner records again
# Each row: curl's download rate, and the client core's and the server core's CPU seconds
# per GB (user + system, from /proc). The goals: vision's client CPU per GB at most 0.5× of
# no-flow's, its throughput at least 1×.
#   BUILD=build bench/vision_peers.sh    # 5 rounds of 1 GiB, table in $BENCH_OUT/results-vision.md
#   ROUNDS=9 SIZE=2G bench/vision_peers.sh
#   SMOKE=1 bench/vision_peers.sh        # one round of 16 MiB (checks that it runs)
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/vision-bench}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${SIZE:=16M}"; fi
: "${ROUNDS:=5}" "${SIZE:=1G}"
# The ports: each pair's client mixed port, server mixed port and vless listener; nginx.
VI_MIXED=${VI_MIXED:-21592} VI_SERVER=${VI_SERVER:-21593} VI_VL=${VI_VL:-21594}
NF_MIXED=${NF_MIXED:-21595} NF_SERVER=${NF_SERVER:-21596} NF_VL=${NF_VL:-21597} WEB_PORT=${WEB_PORT:-21598}
# The CPU halves (SERVER_PIN for the cores, CLIENT_PIN for nginx and curl) and the port wait.
. "$ROOT/bench/lib/peer_bench.sh"
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
[ -x "$CORE" ] && [ -x "$CTL" ] || { echo "build core and corectl first (ninja -C $BUILD core corectl)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
UUID=4f1c2b7e-9d3a-4e65-8b20-6c7d1e9a3f58

PAIR_NAME=vision PEER_PID_VARS="VC_CTL VS_CTL NC_CTL NS_CTL WEB_PID"
. "$ROOT/bench/lib/core_pair.sh"
HOMES=()
WEB=$(mktemp -d /tmp/vision-web.XXXXXX)
trap 'stop_all; rm -rf "${HOMES[@]}" "$WEB"' EXIT
trap 'exit 130' INT TERM

# nginx in TLS 1.3 alone, one worker in the foreground, serving a file of SIZE.
truncate -s "$SIZE" "$WEB/blob" || exit 1
cat >"$WEB/nginx.conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
error_log $WEB/error.log;
pid $WEB/nginx.pid;
events {}
http {
  access_log off;
  client_body_temp_path $WEB; proxy_temp_path $WEB; fastcgi_temp_path $WEB; uwsgi_temp_path $WEB; scgi_temp_path $WEB;
  server {
    listen 127.0.0.1:$WEB_PORT ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $CERT; ssl_certificate_key $KEY;
    root $WEB;
  }
}
EOF
"${CLIENT_PIN[@]}" /usr/sbin/nginx -c "$WEB/nginx.conf" -p "$WEB" </dev/null >"$BENCH_OUT/nginx.log" 2>&1 &
WEB_PID=$!
peer_bench_wait_port "$WEB_PORT"

# pair NAME CLIENT_MIXED SERVER_MIXED VL_PORT FLOW CTL_VAR_CLIENT CTL_VAR_SERVER: a server
# core with a vless listener in TLS, and a client core whose only proxy is that listener.
pair() {
    local flow=""
    [ -n "$5" ] && flow=", flow: $5"
    start_core "$7" PAIR_HOME "$4" "mixed-port: $3
log-level: warning
listeners:
  - {name: vl-in, type: vless, listen: 127.0.0.1, port: $4, users: [{username: u, uuid: $UUID$flow}], certificate: cert.pem, private-key: key.pem}
rules:
  - MATCH,DIRECT
" "$1-server"
    HOMES+=("$PAIR_HOME")
    start_core "$6" PAIR_HOME "$2" "mixed-port: $2
log-level: warning
proxies:
  - {name: up, type: vless, server: 127.0.0.1, port: $4, uuid: $UUID, tls: true, servername: bench.test, skip-cert-verify: true$flow}
rules:
  - MATCH,up
" "$1-client"
    HOMES+=("$PAIR_HOME")
}
pair vision "$VI_MIXED" "$VI_SERVER" "$VI_VL" xtls-rprx-vision VC_CTL VS_CTL
pair no-flow "$NF_MIXED" "$NF_SERVER" "$NF_VL" "" NC_CTL NS_CTL

# cpu_ticks PID: the process's user + system time so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)
RESULTS=$BENCH_OUT/vision.raw
: >"$RESULTS"
status=0
# one NAME MIXED CLIENT_CTL SERVER_CTL: one download; a line of NAME bytes seconds client-ticks server-ticks.
one() {
    local cpid spid c0 s0 out
    cpid=$(core_pid "$3") spid=$(core_pid "$4")
    [ -n "$cpid" ] && [ -n "$spid" ] || { echo "$1: a core did not start" >&2; status=1; return; }
    c0=$(cpu_ticks "$cpid") s0=$(cpu_ticks "$spid")
    out=$("${CLIENT_PIN[@]}" curl -sk --tlsv1.3 --http1.1 -m 600 --socks5-hostname "127.0.0.1:$2" \
        "https://127.0.0.1:$WEB_PORT/blob" -o /dev/null -w '%{size_download} %{time_total}')
    echo "$1 $out $(($(cpu_ticks "$cpid") - c0)) $(($(cpu_ticks "$spid") - s0))" >>"$RESULTS"
}
for ((r = 0; r < ROUNDS; r++)); do
    # Alternating which row goes first: neither always meets a warmer machine.
    if ((r % 2 == 0)); then
        one vision "$VI_MIXED" "$VC_CTL" "$VS_CTL"; one no-flow "$NF_MIXED" "$NC_CTL" "$NS_CTL"
    else
        one no-flow "$NF_MIXED" "$NC_CTL" "$NS_CTL"; one vision "$VI_MIXED" "$VC_CTL" "$VS_CTL"
    fi
done
grep -q '^vision .*[1-9]' "$RESULTS" && grep -q '^no-flow .*[1-9]' "$RESULTS" || status=1

# The table: medians over the rounds; a download that came short fails the run.
python3 - "$RESULTS" "$HZ" "$SIZE" "$ROUNDS" >"$BENCH_OUT/results-vision.md" <<'PY' || status=1
import statistics, sys
path, hz, size, rounds = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
rows = {}
for line in open(path):
    name, got, secs, cticks, sticks = line.split()
    got, secs = int(got), float(secs)
    rows.setdefault(name, []).append((got, got / secs / 1e6, float(cticks) / hz / got * 1e9, float(sticks) / hz / got * 1e9))
want = min(g for r in rows.values() for g, *_ in r)
print(f"Inner TLS 1.3 download (curl from nginx, {size} per run, {rounds} interleaved rounds; medians)\n")
print("| row | MB/s | client core CPU s/GB | server core CPU s/GB |")
print("|---|---:|---:|---:|")
med = {n: [statistics.median(x[i] for x in r) for i in (1, 2, 3)] for n, r in rows.items()}
for n in ("vision", "no-flow"):
    if n in med:
        print(f"| {n} | {med[n][0]:.0f} | {med[n][1]:.3f} | {med[n][2]:.3f} |")
if "vision" in med and "no-flow" in med:
    v, f = med["vision"], med["no-flow"]
    print(f"\nvision against no-flow: throughput {v[0] / f[0]:.2f}× (goal ≥ 1×), client CPU per GB "
          f"{v[1] / f[1]:.2f}× (goal ≤ 0.5×), server CPU per GB {v[2] / f[2]:.2f}×")
sizes = {g for r in rows.values() for g, *_ in r}
if len(sizes) != 1 or want == 0:
    print(f"\nFAILED: downloads of unequal sizes {sorted(sizes)}")
    sys.exit(1)
PY
cat "$BENCH_OUT/results-vision.md"
exit $status
