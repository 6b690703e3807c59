#!/bin/bash
# http3_peers.sh: HTTP/3 on the own QUIC transport and nghttp3, measured in the same run
# as ngtcp2's examples (gtlsserver, gtlsclient), interleaved rounds:
#   server side: gtlsclient against our server (tools/h3peer serve) and against gtlsserver
#   client side: our client (tools/h3peer get) and gtlsclient against gtlsserver
# Each with N requests (-n, at most 100 open at once) and one large download.
# Reported: requests per second or MB/s (wall time), and the measured side's CPU
# (user+system) per 1000 requests or per GB.
#   BUILD=build bench/http3_peers.sh            # 1000 requests, 1 GiB, 3 rounds
#   SMOKE=1 bench/http3_peers.sh                # 200 requests, 64 MiB, 1 round
# Everything stays on loopback on free ports; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/h3_pair.sh"
if [ -n "${SMOKE:-}" ]; then N=200 BIG=67108864 ROUNDS=1; else N=${N:-1000} BIG=${BIG:-1073741824} ROUNDS=${ROUNDS:-3}; fi
h3_pair_start --max-dyn-length=$((BIG + 1))

# run LABEL SERVERPID CMD...: wall seconds and the CPU seconds of the side measured
# (the server's when SERVERPID is set, else the client command's).
run() {
  local label=$1 spid=$2; shift 2
  local t0 s0 t1 s1 out
  s0=0; [ -n "$spid" ] && s0=$(ticks "$spid")
  t0=$(date +%s.%N)
  out=$( { /usr/bin/time -f 'CPU %U %S' taskset -c "$CPUS" "$@" >/dev/null 2>"$DIR/err"; } 2>&1; tail -1 "$DIR/err")
  t1=$(date +%s.%N)
  local cpu
  if [ -n "$spid" ]; then
    s1=$(ticks "$spid"); cpu=$(echo "($s1 - $s0) / $HZ" | bc -l)
  else
    cpu=$(echo "$out" | awk '/^CPU/ {print $2 + $3}' | tail -1)
  fi
  echo "$label $(echo "$t1 - $t0" | bc -l) ${cpu:-0}" >>"$DIR/results"
}
GTLS=(gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --max-data=64M
      --max-stream-data-bidi-local=16M)

for r in $(seq "$ROUNDS"); do
  run server-rps-ours "$OURS_PID" "${GTLS[@]}" -n "$N" 127.0.0.1 "$OURS_PORT" "https://localhost:$OURS_PORT/1000"
  run server-rps-gtlsserver "$THEIRS_PID" "${GTLS[@]}" -n "$N" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/1000"
  run server-big-ours "$OURS_PID" "${GTLS[@]}" 127.0.0.1 "$OURS_PORT" "https://localhost:$OURS_PORT/$BIG"
  run server-big-gtlsserver "$THEIRS_PID" "${GTLS[@]}" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/$BIG"
  run client-rps-ours "" "$PEER" get "$THEIRS_PORT" /1000 "$N" 100
  run client-rps-gtlsclient "" "${GTLS[@]}" -n "$N" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/1000"
  run client-big-ours "" "$PEER" get "$THEIRS_PORT" "/$BIG" 1 1
  run client-big-gtlsclient "" "${GTLS[@]}" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/$BIG"
done

echo "| row | rate | CPU of the measured side |"
echo "| --- | --- | --- |"
awk -v n="$N" -v big="$BIG" '
  { wall[$1] += $2; cpu[$1] += $3; cnt[$1]++ }
  END {
    for (k in wall) {
      w = wall[k] / cnt[k]; c = cpu[k] / cnt[k]
      if (k ~ /rps/) printf "| %s | %.0f req/s | %.2f s per 1000 requests |\n", k, n / w, c * 1000 / n
      else printf "| %s | %.0f MB/s | %.2f s per GB |\n", k, big / w / 1e6, c * 1e9 / big
    }
  }' "$DIR/results" | sort
