#!/bin/bash
# quic_handshake_peers.sh: QUIC handshakes per second on our server (tools/h3peer serve,
# 0-RTT on) and on ngtcp2's gtlsserver, measured in the same run, interleaved rounds:
#   full:  our client (tools/h3peer handshakes) makes N connections one after another,
#          each a full handshake and one GET;
#   early: the same, every connection after the first resumed with 0-RTT, its GET in
#          early data;
#   gtlsclient-full: G runs of gtlsclient (one connection each), full handshakes;
#   gtlsclient-early: G runs resumed from the session and parameters files of the run
#          before, each request in 0-RTT.
# Reported per server: connections per second (wall) and the server's CPU (user+system)
# per connection, and ours against gtlsserver's. The server CPU is the figure to compare:
# the rates hold each client's own waits (gtlsclient spends some 20 ms before its
# Finished; gtlsserver completes a handshake of our client some 20 ms after our Finished,
# seen on a loopback capture and not explained yet).
#   BUILD=build bench/quic_handshake_peers.sh     # N=1000, 200 gtlsclient runs, 3 rounds
#   SMOKE=1 bench/quic_handshake_peers.sh         # N=100, 20 gtlsclient runs, 1 round
# Everything stays on loopback on free ports; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/h3_pair.sh"
if [ -n "${SMOKE:-}" ]; then N=100 G=20 ROUNDS=1; else N=${N:-1000} G=${G:-200} ROUNDS=${ROUNDS:-3}; fi
h3_pair_start

# run LABEL SERVERPID COUNT CMD...: wall seconds, the server's CPU seconds, connections.
run() {
  local label=$1 spid=$2 count=$3; shift 3
  local s0 s1 t0 t1
  s0=$(ticks "$spid"); t0=$(date +%s.%N)
  if ! taskset -c "$CPUS" "$@" >"$DIR/last" 2>&1; then echo "$label failed: $(tail -2 "$DIR/last")" >&2; fi
  t1=$(date +%s.%N); s1=$(ticks "$spid")
  echo "$label $(echo "$t1 - $t0" | bc -l) $(echo "($s1 - $s0) / $HZ" | bc -l) $count" >>"$DIR/results"
}
gtls_loop() {  # PORT COUNT [SESSION-FILES-PREFIX]
  local i resume=()
  [ -n "${3:-}" ] && resume=(--session-file="$3.session" --tp-file="$3.tp")
  for i in $(seq "$2"); do
    gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close "${resume[@]}" 127.0.0.1 "$1" \
      "https://localhost:$1/100" >/dev/null 2>&1 || return 1
  done
}

for r in $(seq "$ROUNDS"); do
  for side in ours gtlsserver; do
    if [ "$side" = ours ]; then port=$OURS_PORT pid=$OURS_PID; else port=$THEIRS_PORT pid=$THEIRS_PID; fi
    run "full-$side" "$pid" "$N" "$PEER" handshakes "$port" "$N" full
    run "early-$side" "$pid" "$N" "$PEER" handshakes "$port" "$N" early
    grep -q "^DONE $N $((N - 1))\$" "$DIR/last" || echo "early-$side: not every resumed connection in 0-RTT: $(cat "$DIR/last")" >&2
    run "gtlsclient-full-$side" "$pid" "$G" bash -c "$(declare -f gtls_loop); gtls_loop $port $G"
    # The files of a first run, then G resumed runs.
    bash -c "$(declare -f gtls_loop); gtls_loop $port 1 $DIR/$side" || echo "gtlsclient against $side failed" >&2
    run "gtlsclient-early-$side" "$pid" "$G" bash -c "$(declare -f gtls_loop); gtls_loop $port $G $DIR/$side"
  done
done

echo "| row | ours | gtlsserver | ours / gtlsserver (rate) | server CPU per connection: ours, gtlsserver |"
echo "| --- | --- | --- | --- | --- |"
awk '
  { split($1, p, "-"); side = p[length(p)]; row = $1; sub("-" side "$", "", row)
    wall[row, side] += $2; cpu[row, side] += $3; n[row, side] += $4; rows[row] = 1 }
  END {
    for (r in rows) {
      ro = n[r, "ours"] / wall[r, "ours"]; rt = n[r, "gtlsserver"] / wall[r, "gtlsserver"]
      printf "| %s | %.0f conn/s | %.0f conn/s | %.2fx | %.2f ms, %.2f ms |\n", r, ro, rt, ro / rt,
        cpu[r, "ours"] * 1000 / n[r, "ours"], cpu[r, "gtlsserver"] * 1000 / n[r, "gtlsserver"]
    }
  }' "$DIR/results" | sort
