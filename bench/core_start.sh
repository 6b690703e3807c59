#!/usr/bin/env bash
# The core's start time (corectl starting it until its mixed port accepts, the
# initialise, set-up and start-listeners actions included) and its resident memory
# once idle, over RUNS fresh home folders. SMOKE=1 runs it once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
core="$build/core/core"
ctl="$build/tools/corectl"
runs="${RUNS:-10}"
[ "${SMOKE:-0}" = 1 ] && runs=1
if [ ! -x "$core" ] || [ ! -x "$ctl" ]; then
  echo "core_start: build core and corectl first"
  exit 1
fi
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Ports below the kernel's ephemeral range: a port that some client's socket holds as
# its local end accepts nothing, so it looks free, and the core could not listen on it
# (a smoke run beside other work once waited 372 s for such a port).
ephemeral_lo="$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
[ "$ephemeral_lo" -gt 21000 ] || ephemeral_lo=32768
starts=()
rss=()
for i in $(seq 1 "$runs"); do
  home="$(mktemp -d /tmp/core-bench.XXXXXX)"
  port=$((20000 + RANDOM % (ephemeral_lo - 20000)))
  while ! port_free "$port"; do port=$((20000 + RANDOM % (ephemeral_lo - 20000))); done
  t0=$(date +%s%N)
  "$ctl" --core "$core" --home "$home" --mixed-port "$port" >/dev/null 2>&1 </dev/null &
  ctlpid=$!
  until ! port_free "$port"; do
    if ! kill -0 "$ctlpid" 2>/dev/null; then echo "core_start: the core ended"; exit 1; fi
    if [ $(( $(date +%s%N) - t0 )) -gt 60000000000 ]; then
      echo "core_start: port $port did not open within 60 s"
      kill -TERM "$ctlpid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.001
  done
  t1=$(date +%s%N)
  starts+=($(( (t1 - t0) / 1000 )))
  sleep 1
  corepid="$(pgrep -P "$ctlpid" | head -1)"
  rss+=("$(awk '/VmRSS/ {print $2}' "/proc/$corepid/status")")
  kill -TERM "$ctlpid"
  wait "$ctlpid" 2>/dev/null || true
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "core start to listeners up: median $(median "${starts[@]}") us over $runs runs (min $(printf '%s\n' "${starts[@]}" | sort -n | head -1) us)"
echo "core idle resident memory: median $(median "${rss[@]}") KiB"
