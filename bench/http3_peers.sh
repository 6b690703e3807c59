#!/bin/bash
# http3_peers.sh: HTTP/3 on the own QUIC transport and nghttp3, measured in the same run
# as ngtcp2's examples (gtlsserver, gtlsclient), interleaved rounds:
#   server side: gtlsclient against our server (tools/h3peer serve) and against gtlsserver
#   client side: our client (tools/h3peer get) and gtlsclient against gtlsserver
# Each with N requests (-n, at most 100 open at once) and one large download.
# Reported per round and as medians: requests per second or MB/s (wall time), the
# measured side's CPU (user+system) per request or per GB, and ours over the peer's
# for both (rate: at least 1 is the goal; CPU: below 1 is less work than the peer).
# A server's CPU is its threads' scheduler time; a client's, its rusage.
#   BUILD=build bench/http3_peers.sh            # 1000 requests, 1 GiB, 3 rounds
#   SMOKE=1 bench/http3_peers.sh                # 200 requests, 64 MiB, 1 round
# Everything stays on loopback on free ports; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/h3_pair.sh"
if [ -n "${SMOKE:-}" ]; then N=200 BIG=67108864 ROUNDS=1; else N=${N:-1000} BIG=${BIG:-1073741824} ROUNDS=${ROUNDS:-3}; fi
h3_pair_start --max-dyn-length=$((BIG + 1))

# run ROUND LABEL SERVERPID CMD...: wall seconds and the CPU seconds of the side measured
# (the server's when SERVERPID is set, else the client command's).
run() {
  local round=$1 label=$2 spid=$3; shift 3
  local t0 s0 t1 s1 cpu
  s0=0; [ -n "$spid" ] && s0=$(cpu_ns "$spid")
  t0=$(date +%s.%N)
  # `times` prints the subshell's own times, then its children's (the command's).
  cpu=$( { taskset -c "$CPUS" "$@" >/dev/null 2>"$DIR/err"; times; } | tail -1 |
         awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] } print n }')
  t1=$(date +%s.%N)
  if [ -n "$spid" ]; then
    s1=$(cpu_ns "$spid"); cpu=$(echo "($s1 - $s0) / 1000000000" | bc -l)
  fi
  echo "$round $label $(echo "$t1 - $t0" | bc -l) ${cpu:-0}" >>"$DIR/results"
}
GTLS=(gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --max-data=64M
      --max-stream-data-bidi-local=16M)

for r in $(seq "$ROUNDS"); do
  run "$r" server-rps-ours "$OURS_PID" "${GTLS[@]}" -n "$N" 127.0.0.1 "$OURS_PORT" "https://localhost:$OURS_PORT/1000"
  run "$r" server-rps-gtlsserver "$THEIRS_PID" "${GTLS[@]}" -n "$N" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/1000"
  run "$r" server-big-ours "$OURS_PID" "${GTLS[@]}" 127.0.0.1 "$OURS_PORT" "https://localhost:$OURS_PORT/$BIG"
  run "$r" server-big-gtlsserver "$THEIRS_PID" "${GTLS[@]}" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/$BIG"
  run "$r" client-rps-ours "" "$PEER" get "$THEIRS_PORT" /1000 "$N" 100
  run "$r" client-rps-gtlsclient "" "${GTLS[@]}" -n "$N" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/1000"
  run "$r" client-big-ours "" "$PEER" get "$THEIRS_PORT" "/$BIG" 1 1
  run "$r" client-big-gtlsclient "" "${GTLS[@]}" 127.0.0.1 "$THEIRS_PORT" "https://localhost:$THEIRS_PORT/$BIG"
done

# One line per round and row, then the medians; each "ours" row also gives ours over
# the peer's row of the same round.
awk -v n="$N" -v big="$BIG" '
  function rate(k, w) { return k ~ /rps/ ? n / w : big / w / 1e6 }
  function cpu(k, c) { return k ~ /rps/ ? c * 1e6 / n : c * 1e9 / big }
  function med(list,   m, i, j, t, a) {
    m = split(list, a, " ")
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  { R[$2, $1] = rate($2, $3); C[$2, $1] = cpu($2, $4); rows[$2] = 1; if ($1 > rounds) rounds = $1 }
  END {
    peer["server-rps-ours"] = "server-rps-gtlsserver"; peer["server-big-ours"] = "server-big-gtlsserver"
    peer["client-rps-ours"] = "client-rps-gtlsclient"; peer["client-big-ours"] = "client-big-gtlsclient"
    print "| round | row | rate | CPU of the measured side | rate ours/peer | CPU ours/peer |"
    print "| --- | --- | --- | --- | --- | --- |"
    nk = split("client-big-gtlsclient client-big-ours client-rps-gtlsclient client-rps-ours server-big-gtlsserver server-big-ours server-rps-gtlsserver server-rps-ours", keys, " ")
    for (r = 1; r <= rounds; r++) for (i = 1; i <= nk; i++) {
      k = keys[i]; if (!((k, r) in R)) continue
      unit = k ~ /rps/ ? "req/s" : "MB/s"; cu = k ~ /rps/ ? "us per request" : "s per GB"
      rr = ""; cr = ""
      if (k in peer && (peer[k], r) in R) {
        rr = sprintf("%.2f", R[k, r] / R[peer[k], r]); cr = sprintf("%.2f", C[k, r] / C[peer[k], r])
        RL[k] = RL[k] " " rr; CL[k] = CL[k] " " cr
      }
      RV[k] = RV[k] " " R[k, r]; CV[k] = CV[k] " " C[k, r]
      printf "| %d | %s | %.0f %s | %.2f %s | %s | %s |\n", r, k, R[k, r], unit, C[k, r], cu, rr, cr
    }
    for (i = 1; i <= nk; i++) {
      k = keys[i]; unit = k ~ /rps/ ? "req/s" : "MB/s"; cu = k ~ /rps/ ? "us per request" : "s per GB"
      printf "| median | %s | %.0f %s | %.2f %s | %s | %s |\n", k, med(RV[k]), unit, med(CV[k]), cu,
        (k in RL) ? sprintf("%.2f", med(RL[k])) : "", (k in CL) ? sprintf("%.2f", med(CL[k])) : ""
    }
  }' "$DIR/results"
