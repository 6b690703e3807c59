#!/bin/bash
# tun_rate.sh: the TUN inbound's stacks ("system", "gvisor", "mixed") against the kernel path, in one run.
# Two network namespaces joined by a veth: A runs the core (its device with automatic
# routes for 10.9.0.0/24 except 10.9.0.3), B runs iperf3 and nginx on 10.9.0.2 and
# 10.9.0.3. A stream to 10.9.0.3 takes the kernel path; one to 10.9.0.2 goes through the
# device and the core. The rounds interleave (kernel, tun, tun, kernel, ...) so that a
# drift of the machine falls on both; each tun round is set against the kernel round next
# to it and the table gives the median ratio. Measured: iperf3, one stream A->B
# ("gso" off, then on: with it the device hands over whole TCP segments), connections per
# second (wrk, "Connection: close", nginx), and the core's memory per idle connection
# (IDLE connections held open through the device, its resident size against before).
# Both namespaces reuse TIME-WAIT ports for new connections and A has a wide port range:
# at tens of thousands of connections a second the kernel path otherwise runs out of
# ports and stalls on SYN retransmissions, and so gave no figure to compare with.
#   sudo bench/tun_rate.sh                   # ROUNDS=4 turns of T=10 s
#   SMOKE=1 bench/tun_rate.sh                # one turn: iperf3 of 32 MiB, wrk of 1 s on one connection
#   STACKS="mixed system" GSO_ROW=0 bench/tun_rate.sh   # only those stacks, in that order, no gso rows
#   IDLE=0 bench/tun_rate.sh                 # no idle-connection row (default IDLE=2000)
#   IPERF_ROW=0 bench/tun_rate.sh            # no iperf3 row with "gso" off (the gso row is GSO_ROW)
#   PORTS="10240 12287" bench/tun_rate.sh    # the clients' port range: a narrow one runs out within a round
#                                            # unless closed ports are reused (which needs TCP timestamps)
#   PERF_DIR=/tmp/p bench/tun_rate.sh        # perf record -g of the core during each stack's wrk runs
# Needs root, iperf3, wrk and nginx; skips (exit 0) without them. Output:
# $BENCH_OUT/tun.md (also printed). Every namespace and process it starts goes at exit.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/tun-rate}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${T:=1}" "${IPERF_BYTES:=32M}" "${WRK_THREADS:=1}" "${WRK_CONNS:=1}" "${IDLE:=100}"; fi
ROUNDS=${ROUNDS:-4}
T=${T:-10}
# iperf3 runs for T seconds, or moves IPERF_BYTES when that is set; wrk holds WRK_CONNS
# connections on WRK_THREADS threads.
IPERF_BYTES=${IPERF_BYTES:-}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-32}
skip() { echo "tun_rate: skipped: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root"
for p in iperf3 wrk nginx ip python3; do command -v $p >/dev/null || skip "$p is not installed"; done
[ -x "$BUILD/core/core" ] && [ -x "$BUILD/tools/corectl" ] || skip "build core and corectl first"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"

A=tunbA$$ B=tunbB$$
W=$(mktemp -d /tmp/tun-rate-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$BENCH_OUT" "$W/www" "$W/home"
ip netns add "$A" && ip netns add "$B" || skip "cannot create network namespaces"
ip -n "$A" link set lo up; ip -n "$B" link set lo up
ip link add veth-a netns "$A" type veth peer name veth-b netns "$B"
ip -n "$A" addr add 10.9.0.1/24 dev veth-a
ip -n "$B" addr add 10.9.0.2/24 dev veth-b
ip -n "$B" addr add 10.9.0.3/24 dev veth-b
ip -n "$A" link set veth-a up; ip -n "$B" link set veth-b up
ip -n "$A" route add default via 10.9.0.2 dev veth-a
for ns in "$A" "$B"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="${PORTS:-10240 65535}"
done
ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null
IDLE=${IDLE:-2000}

echo small > "$W/www/small"
cat > "$W/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $W/nginx.pid; error_log $W/error.log;
events { worker_connections 4096; }
http { access_log off; keepalive_timeout 0; server { listen 10.9.0.2:8080; listen 10.9.0.3:8080; root $W/www; } }
EOF
ip netns exec "$B" nginx -p "$W" -c "$W/nginx.conf" & PIDS+=($!)
ip netns exec "$B" iperf3 -s >/dev/null 2>&1 & PIDS+=($!)

start_core_listening() {
  cat > "$W/home/config.yaml" <<EOF
mixed-port: 17999
log-level: warning
tun:
  enable: true
  stack: $2
  gso: $1
  auto-route: true
  auto-detect-interface: true
  route-address: [10.9.0.0/24]
  route-exclude-address: [10.9.0.3/32]
rules:
  - MATCH,DIRECT
EOF
  ip netns exec "$A" "$BUILD/tools/corectl" --core "$BUILD/core/core" --home "$W/home" >/dev/null 2>&1 </dev/null &
  CORE=$!
  PIDS+=($CORE)
  for _ in $(seq 100); do
    if ip -n "$A" link show Quorl >/dev/null 2>&1; then
      CORE_PID=$(pgrep -P "$CORE" -f "$BUILD/core/core" | head -1)  # the core corectl started
      CORE_PID=${CORE_PID:-$CORE}
      return 0
    fi
    sleep 0.1
  done
  echo "tun_rate: the core did not bring its device up" >&2
  exit 1
}
stop_core() { kill "$CORE" 2>/dev/null; wait "$CORE" 2>/dev/null; sleep 0.5; }

iperf() {  # $1: address; prints Gbit/s
  local span=(-t "$T")
  [ -n "$IPERF_BYTES" ] && span=(-n "$IPERF_BYTES")
  ip netns exec "$A" iperf3 -c "$1" "${span[@]}" -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.3f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))' 2>/dev/null ||
    echo 0
}
cps() {  # $1: address; prints requests per second (each a new connection)
  if [ -n "${PERF_DIR:-}" ] && [ "$1" = 10.9.0.2 ]; then  # a profile of the core under this load
    perf record -q -g -p "$CORE_PID" -o "$PERF_DIR/cps-$STACK.data" -- sleep "$T" >/dev/null 2>&1 &
  fi
  ip netns exec "$A" wrk -t "$WRK_THREADS" -c "$WRK_CONNS" -d "${T}s" -H "Connection: close" "http://$1:8080/small" 2>/dev/null |
    awk '/Requests\/sec/ {print $2}'
}
idle_kib() {  # prints the core's resident KiB more with $IDLE idle connections through the device, per connection
  local before after
  before=$(awk '/VmRSS/ {print $2}' "/proc/$CORE_PID/status" 2>/dev/null)
  ip netns exec "$A" python3 - "$IDLE" "$W/idle.go" <<'PY' &
import socket, sys, time, os, resource
n = int(sys.argv[1]); flag = sys.argv[2]
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 256, n + 256))
socks = []
for i in range(n):
    s = socket.create_connection(("10.9.0.2", 8080), timeout=5); socks.append(s)
open(flag, "w").close()
time.sleep(6)
PY
  local holder=$!
  for _ in $(seq 200); do [ -e "$W/idle.go" ] && break; sleep 0.05; done
  sleep 2
  after=$(awk '/VmRSS/ {print $2}' "/proc/$CORE_PID/status" 2>/dev/null)
  wait "$holder" 2>/dev/null
  rm -f "$W/idle.go"
  python3 -c "print('%.1f' % ((int('${after:-0}') - int('${before:-0}')) / $IDLE))"
}
syn_retrans() { ip netns exec "$A" nstat -az TcpExtTCPSynRetrans 2>/dev/null | awk '/SynRetrans/ {n = $2} END {print n + 0}'; }
ratio_median() {  # pairs "tun kernel" on stdin; the median of tun/kernel
  python3 -c '
import sys, statistics
r = [float(t) / float(k) for t, k in (l.split() for l in sys.stdin if l.strip()) if float(k) > 0]
print("%.2f (%.2f-%.2f)" % (statistics.median(r), min(r), max(r)) if r else "n/a")'
}
measure() {  # $1: kind (iperf|cps); prints "kernel-median tun-median ratio"
  local pairs="" kv tv k t
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) = 1 ]; then k=$($1 10.9.0.3); t=$($1 10.9.0.2); else t=$($1 10.9.0.2); k=$($1 10.9.0.3); fi
    pairs+="$t $k"$'\n'
    kv+="$k "; tv+="$t "
  done
  local km tm
  km=$(echo "$kv" | tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  tm=$(echo "$tv" | tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$km|$tm|$(printf '%s' "$pairs" | ratio_median)"
}

OUT="$BENCH_OUT/tun.md"
{
  echo "| measure | stack | kernel path | through the device | ratio (median, range) |"
  echo "|---|---|---:|---:|---:|"
} > "$OUT"
declare -A IDLE_KIB
for stack in ${STACKS:-system gvisor mixed}; do
  STACK=$stack
  syn0=$(syn_retrans)
  start_core_listening false $stack
  if [ "${IPERF_ROW:-1}" = 1 ]; then
    IFS='|' read -r k t r <<< "$(measure iperf)"
    echo "| iperf3 one stream, Gbit/s, gso off | $stack | $k | $t | $r |" >> "$OUT"
  fi
  IFS='|' read -r k t r <<< "$(measure cps)"
  echo "| connections/s (wrk, Connection: close) | $stack | $k | $t | $r |" >> "$OUT"
  # Packets the device dropped (its queue to the core full) and SYNs the kernel
  # clients resent during the rows: a stalled round shows here.
  echo "  $stack: $(ip -n "$A" -s link show Quorl | awk '/TX:/ {getline; print "device tx dropped " $4}'), SYN retransmissions in A (both paths) $(( $(syn_retrans) - syn0 ))" >> "$W/notes"
  if [ "$IDLE" -gt 0 ]; then IDLE_KIB[$stack]=$(idle_kib); fi
  stop_core
  if [ "${GSO_ROW:-1}" = 1 ]; then
    start_core_listening true $stack
    IFS='|' read -r k t r <<< "$(measure iperf)"
    echo "| iperf3 one stream, Gbit/s, gso on | $stack | $k | $t | $r |" >> "$OUT"
    stop_core
  fi
done
if [ "$IDLE" -gt 0 ]; then
  for stack in ${STACKS:-system gvisor mixed}; do
    more=""
    [ -n "${IDLE_KIB[system]:-}" ] && [ "$stack" != system ] &&
      more=$(python3 -c "print('%+.1f KiB against system' % (${IDLE_KIB[$stack]} - ${IDLE_KIB[system]}))")
    echo "| core's resident KiB per idle connection ($IDLE held) | $stack | | ${IDLE_KIB[$stack]} | $more |" >> "$OUT"
  done
fi
echo "rounds: $ROUNDS of ${T}s each${IPERF_BYTES:+ (iperf3: $IPERF_BYTES each)}, interleaved" >> "$OUT"
[ -e "$W/notes" ] && cat "$W/notes" >> "$OUT"
cat "$OUT"
