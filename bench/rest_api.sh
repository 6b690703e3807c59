#!/usr/bin/env bash
# The REST control API beside nginx answering the same bytes (one worker), in
# interleaved rounds of the same run:
#   - wrk on GET /version (HTTP/1.1, keep-alive), the secret sent by both, in
#     one-second slices taken in turn;
#   - h2load on GET /version over TLS (h2 by ALPN);
#   - /connections over WebSocket at interval 1000 with TUNNELS idle tunnels
#     through the mixed port: the core's CPU per push and its peak memory.
#   bench/rest_api.sh                  # ROUNDS=3 TUNNELS=10000
#   SMOKE=1 bench/rest_api.sh          # one short round (1 s, 2 000 h2 requests), 500 tunnels, 2 pushes
# Needs build/core/core and build/tools/corectl, nginx, wrk, h2load, openssl,
# Debian's python3. Everything stays on loopback; every process started here is
# stopped by its PID.
set -euo pipefail
rounds="${ROUNDS:-3}"
secs="${SECS:-5}"
tunnels="${TUNNELS:-10000}"
h2n=$((20000 * secs))  # h2load's requests per round
pushes=10 settle=2     # /connections pushes counted; seconds the idle tunnels settle first
if [ "${SMOKE:-0}" = 1 ]; then rounds=1; secs=1; tunnels=500; h2n=2000; pushes=2; settle=0.5; fi
needs="/usr/sbin/nginx /usr/bin/wrk /usr/bin/h2load /usr/bin/openssl"
source "$(dirname "${BASH_SOURCE[0]}")/lib/rest_bench.sh"
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() { for _ in $(seq 1 500); do port_free "$1" || return 0; sleep 0.01; done; echo "port $1 never opened"; [ -f "$work/core.log" ] && tail -20 "$work/core.log"; exit 1; }

mkdir -p "$work/home"
free_port mixed; free_port api; free_port apitls; free_port web; free_port webtls
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/home/key.pem" -out "$work/home/cert.pem" \
  -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1
body='{"quorl":true,"version":"1.10.0"}'
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$web;
    listen 127.0.0.1:$webtls ssl http2;
    ssl_certificate $work/home/cert.pem; ssl_certificate_key $work/home/key.pem;
    location = /version { default_type application/json; return 200 '$body\n'; }
    location / { return 200 "idle\n"; }
  }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
mkdir -p "$work/home"
cat >"$work/home/config.yaml" <<EOF
mixed-port: $mixed
external-controller: 127.0.0.1:$api
external-controller-tls: 127.0.0.1:$apitls
secret: bench
log-level: warning
tls:
  certificate: cert.pem
  private-key: key.pem
EOF
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The core holds two descriptors per tunnel: the count stays within the limit.
most=$(( ($(ulimit -n) - 1000) / 2 ))
if [ "$tunnels" -gt "$most" ]; then
  echo "rest_api: $tunnels tunnels need more descriptors than the limit $(ulimit -n); measuring $most"
  tunnels=$most
fi
"$ctl" --core "$core" --home "$work/home" --mixed-port "$mixed" --log >"$work/core.log" 2>&1 </dev/null &
ctlpid=$!
pids+=($ctlpid)
wait_port "$web"; wait_port "$api" || true; wait_port "$apitls" || true
corepid="$(pgrep -P "$ctlpid" | head -1)"

auth='Authorization: Bearer bench'
tick=$(getconf CLK_TCK)
# procs_cpu PID...: the CPU ticks (user + system) of those processes and their children.
procs_cpu() {
  local all=("$@") p
  for p in "$@"; do all+=($(pgrep -P "$p" || true)); done
  for p in "${all[@]}"; do awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true; done | awk '{s += $1} END {print s + 0}'
}
# Each measure prints "requests/s CPU-µs-per-request" of the server processes given.
# wrk_slice URL PID...: one second of wrk; prints its requests, seconds and the
# servers' CPU ticks.
wrk_slice() {
  local url=$1; shift
  local c0 c1 out
  c0=$(procs_cpu "$@")
  out=$(wrk -t1 -c32 -d1s -H "$auth" "$url")
  c1=$(procs_cpu "$@")
  awk -v a="$c0" -v b="$c1" '/requests in/ {n = $1; d = $4; sub(/s,?$/, "", d)} END {print n, d, b - a}' <<<"$out"
}
# A round of wrk on both servers: one-second slices taken in turn (core, nginx,
# core, ...) for SECS seconds each, so that both meet the same load of the
# machine; prints the core's and nginx's "requests/s CPU-µs-per-request".
wrk_round() {
  local cn=0 cd=0 cc=0 nn=0 nd=0 nc=0 n d c
  for _ in $(seq 1 "$secs"); do
    read -r n d c < <(wrk_slice "http://127.0.0.1:$api/version" "$corepid")
    cn=$((cn + n)); cd=$(awk -v a="$cd" -v b="$d" 'BEGIN {print a + b}'); cc=$((cc + c))
    read -r n d c < <(wrk_slice "http://127.0.0.1:$web/version" "$nginxpid")
    nn=$((nn + n)); nd=$(awk -v a="$nd" -v b="$d" 'BEGIN {print a + b}'); nc=$((nc + c))
  done
  awk -v n="$cn" -v d="$cd" -v c="$cc" -v t="$tick" 'BEGIN {printf "%.2f %.2f\n", n / d, (n > 0) ? c * 1e6 / t / n : 0}'
  awk -v n="$nn" -v d="$nd" -v c="$nc" -v t="$tick" 'BEGIN {printf "%.2f %.2f\n", n / d, (n > 0) ? c * 1e6 / t / n : 0}'
}
h2_rps() {
  local url=$1 n=$2; shift 2
  local c0 c1 out
  c0=$(procs_cpu "$@")
  out=$(h2load -n "$n" -c 16 -m 10 -H "$auth" "$url" 2>/dev/null)
  c1=$(procs_cpu "$@")
  awk -v a="$c0" -v b="$c1" -v t="$tick" '/^finished in/ {r = $4} /^requests:/ {n = $8}
    END {printf "%s %.2f\n", r, (n > 0) ? (b - a) * 1e6 / t / n : 0}' <<<"$out"
}
nginxpid=${pids[0]}
declare -a core_h1 nginx_h1 core_h2 nginx_h2 core_h1c nginx_h1c core_h2c nginx_h2c
for r in $(seq 1 "$rounds"); do
  { read -r v c; core_h1+=("$v"); core_h1c+=("$c"); read -r v c; nginx_h1+=("$v"); nginx_h1c+=("$c"); } < <(wrk_round)
  read -r v c < <(h2_rps "https://127.0.0.1:$apitls/version" "$h2n" "$corepid"); core_h2+=("$v"); core_h2c+=("$c")
  read -r v c < <(h2_rps "https://127.0.0.1:$webtls/version" "$h2n" "$nginxpid"); nginx_h2+=("$v"); nginx_h2c+=("$c")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
row() {  # label, then the core's and nginx's values (one per round)
  local label=$1 n=$2; shift 2
  local a=("${@:1:$n}") b=("${@:$((n + 1))}")
  echo "| $label (median of $rounds) | $(median "${a[@]}") | $(median "${b[@]}") | $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")") |"
}

echo "| measure | core | nginx (1 worker) | core / nginx |"
echo "| --- | --- | --- | --- |"
row "GET /version, wrk -t1 -c32, req/s" "$rounds" "${core_h1[@]}" "${nginx_h1[@]}"
row "GET /version, wrk, server CPU µs per request" "$rounds" "${core_h1c[@]}" "${nginx_h1c[@]}"
row "GET /version over TLS h2, h2load -c16 -m10, req/s" "$rounds" "${core_h2[@]}" "${nginx_h2[@]}"
row "GET /version over TLS h2, server CPU µs per request" "$rounds" "${core_h2c[@]}" "${nginx_h2c[@]}"

# Idle tunnels through the mixed port to nginx, then /connections pushes.
cat >"$work/tunnels.py" <<'EOF'
import socket, sys, time
mixed, web, n, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
req = ("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (web, web)).encode()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", mixed))
    s.sendall(req)
    socks.append(s)
for s in socks:
    s.recv(256)
print("ready", flush=True)
time.sleep(hold)
EOF
cat >"$work/push.py" <<'EOF'
import base64, os, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /connections?token=bench&interval=1000 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
buf = buf.split(b"\r\n\r\n", 1)[1]
def need(k):
    global buf
    while len(buf) < k:
        buf += s.recv(1 << 20)
    out, buf = buf[:k], buf[k:]
    return out
size = 0
for i in range(n):
    h = need(2); ln = h[1] & 0x7F
    if ln == 126: ln = int.from_bytes(need(2), "big")
    elif ln == 127: ln = int.from_bytes(need(8), "big")
    size = len(need(ln))
print(size)
EOF
cpu() { awk '{print $14 + $15}' "/proc/$corepid/stat"; }
mkfifo "$work/ready"
/usr/bin/python3 "$work/tunnels.py" "$mixed" "$web" "$tunnels" 600 >"$work/ready" &
tpid=$!
pids+=($tpid)
read -r _ <"$work/ready"
sleep "$settle"
idle0=$(cpu); sleep "$pushes"; idle1=$(cpu)
c0=$(cpu)
size=$(/usr/bin/python3 "$work/push.py" "$api" "$pushes")
c1=$(cpu)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$corepid/status")
per_push=$(awk -v a="$c0" -v b="$c1" -v i0="$idle0" -v i1="$idle1" -v t="$tick" -v n="$pushes" \
  'BEGIN {printf "%.1f", ((b - a) - (i1 - i0)) * 1000 / t / n}')
kill "$tpid" 2>/dev/null || true

echo "| /connections push with $tunnels idle tunnels ($size bytes): core CPU per push, ms | $per_push | | |"
echo "| core peak resident memory (VmHWM), KiB | $hwm | | |"
echo "rounds, req/s: core h1 ${core_h1[*]}; nginx h1 ${nginx_h1[*]}; core h2 ${core_h2[*]}; nginx h2 ${nginx_h2[*]}"
echo "rounds, CPU µs per request: core h1 ${core_h1c[*]}; nginx h1 ${nginx_h1c[*]}; core h2 ${core_h2c[*]}; nginx h2 ${nginx_h2c[*]}"
