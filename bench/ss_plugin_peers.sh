#!/bin/bash
# ss_plugin_peers.sh: the Shadowsocks outbound with a plug-in against shadowsocks-libev's
# ss-local with the same plug-in's client, both to the same server chain (ss-server
# behind obfs-server or ss-v2ray-plugin, chacha20-ietf-poly1305), in the same run:
# curl fetches a file from nginx through each client's SOCKS5 port, rounds
# interleaved; each row gives MB/s and the client side's CPU seconds per GB (the core
# alone, or ss-local plus its plug-in process).
#   BUILD=build bench/ss_plugin_peers.sh      # 1 GiB per round, 3 rounds
#   SMOKE=1 bench/ss_plugin_peers.sh          # 16 MiB, one round
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
CORE=$BUILD/core/core
CTL=$BUILD/tools/corectl
OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/ss-plugin-peers-bench}
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-3}
[ -n "${SMOKE:-}" ] && SIZE_MB=16 && ROUNDS=1
for b in "$CORE" "$CTL"; do [ -x "$b" ] || { echo "build core and corectl first" >&2; exit 1; }; done
for b in ss-server ss-local obfs-server obfs-local ss-v2ray-plugin nginx curl; do
  command -v "$b" >/dev/null || [ -x "/usr/sbin/$b" ] || { echo "ss_plugin_peers: $b is not installed, skipped"; exit 0; }
done
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/ss-plugin-peers.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$WORK"; }
trap cleanup EXIT
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# CPU seconds (user + system) of a process and its children so far.
cpu() {
  local t=0 p
  for p in "$@"; do
    [ -r /proc/$p/stat ] || continue
    t=$(awk -v t="$t" '{print t + ($14 + $15 + $16 + $17) / 100}' /proc/$p/stat)
  done
  echo "$t"
}

# The origin: nginx serving SIZE_MB of data.
mkdir -p "$WORK/html"
head -c $((SIZE_MB * 1048576)) /dev/urandom >"$WORK/html/big"
WEB=23180
cat >"$WORK/nginx.conf" <<EOF
daemon off; master_process off; pid $WORK/nginx.pid; error_log /dev/null; events {}
http { access_log off; server { listen 127.0.0.1:$WEB; root $WORK/html; } }
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" & PIDS+=($!)
wait_port $WEB || exit 1

M=chacha20-ietf-poly1305 PW="bench pw"
# One server chain per plug-in.
ss-server -s 127.0.0.1 -p 23181 -k "$PW" -m $M --plugin obfs-server --plugin-opts obfs=tls >/dev/null 2>&1 & PIDS+=($!)
ss-server -s 127.0.0.1 -p 23182 -k "$PW" -m $M --plugin ss-v2ray-plugin --plugin-opts "server;path=/v" >/dev/null 2>&1 & PIDS+=($!)
wait_port 23181 && wait_port 23182 || exit 1

# The clients: ss-local with the plug-in's client, and the core.
ss-local -s 127.0.0.1 -p 23181 -l 23191 -b 127.0.0.1 -k "$PW" -m $M --plugin obfs-local \
  --plugin-opts "obfs=tls;obfs-host=bing.com" >/dev/null 2>&1 & PIDS+=($!); LOCAL_OBFS=$!
ss-local -s 127.0.0.1 -p 23182 -l 23192 -b 127.0.0.1 -k "$PW" -m $M --plugin ss-v2ray-plugin \
  --plugin-opts "path=/v" >/dev/null 2>&1 & PIDS+=($!); LOCAL_V2=$!
mkdir -p "$WORK/home"
cat >"$WORK/home/config.yaml" <<EOF
mixed-port: 23190
log-level: warning
listeners:
  - {name: obfs, type: mixed, listen: 127.0.0.1, port: 23193, proxy: obfs}
  - {name: v2, type: mixed, listen: 127.0.0.1, port: 23194, proxy: v2}
proxies:
  - {name: obfs, type: ss, server: 127.0.0.1, port: 23181, cipher: $M, password: '$PW', plugin: obfs, plugin-opts: {mode: tls}}
  - {name: v2, type: ss, server: 127.0.0.1, port: 23182, cipher: $M, password: '$PW', plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /v}}
rules:
  - MATCH,DIRECT
EOF
DISABLE_LOOPBACK_DETECTOR=1 "$CTL" --core "$CORE" --home "$WORK/home" >"$OUT/core.log" 2>&1 </dev/null & PIDS+=($!); CTLPID=$!
wait_port 23191 && wait_port 23192 && wait_port 23193 && wait_port 23194 || { echo "a client did not start" >&2; exit 1; }
CORE_PID=$(pgrep -P "$CTLPID" | head -1)

# One fetch through a SOCKS5 port; prints "seconds cpu-seconds" of the named processes.
fetch() {
  local port=$1; shift
  local c0 t0 t1 c1
  c0=$(cpu "$@"); t0=$(date +%s.%N)
  curl -s -o /dev/null --socks5-hostname 127.0.0.1:$port http://127.0.0.1:$WEB/big || echo "fetch through $port failed" >&2
  t1=$(date +%s.%N); c1=$(cpu "$@")
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" 'BEGIN {print b - a, d - c}'
}
plugin_pids() { pgrep -P "$1" | tr '\n' ' '; }

declare -A SEC CPU
rows="ss-local+obfs-local core-obfs-tls ss-local+v2ray-plugin core-v2ray-plugin"
for r in $rows; do SEC[$r]=0; CPU[$r]=0; done
for round in $(seq "$ROUNDS"); do
  for r in $rows; do
    case $r in
      ss-local+obfs-local) set -- $(fetch 23191 $LOCAL_OBFS $(plugin_pids $LOCAL_OBFS)) ;;
      core-obfs-tls) set -- $(fetch 23193 "$CORE_PID") ;;
      ss-local+v2ray-plugin) set -- $(fetch 23192 $LOCAL_V2 $(plugin_pids $LOCAL_V2)) ;;
      core-v2ray-plugin) set -- $(fetch 23194 "$CORE_PID") ;;
    esac
    SEC[$r]=$(awk -v a="${SEC[$r]}" -v b="$1" 'BEGIN {print a + b}')
    CPU[$r]=$(awk -v a="${CPU[$r]}" -v b="$2" 'BEGIN {print a + b}')
  done
done
{
  echo "| client | MB/s | client CPU s/GB |"
  echo "|---|---|---|"
  for r in $rows; do
    awk -v r="$r" -v s="${SEC[$r]}" -v c="${CPU[$r]}" -v mb=$((SIZE_MB * ROUNDS)) \
      'BEGIN {printf "| %s | %.0f | %.2f |\n", r, mb / s, c / (mb / 1024)}'
  done
} | tee "$OUT/results-ss-plugins.md"
