#!/bin/bash
# ech_handshakes.sh: ECH handshakes per second of tlsprobe (the engine's client) beside
# BoringSSL's client (tests/tls/boringssl_peer) against BoringSSL's ECH server, in
# interleaved rounds: ours, theirs, theirs, ours, ... so that a drift of the machine
# falls on both alike. Each client makes one handshake after another (connect, ECH
# handshake, read the server's line, close) for ROUND_S seconds; every round counts
# only accepted handshakes. The server and the clients are pinned to CPUs of their own.
#   BUILD=build bench/ech_handshakes.sh             # ROUNDS=6 rounds of ROUND_S=3 s each
#   FP=chrome bench/ech_handshakes.sh               # our client with a browser hello (default: plain)
#   SMOKE=1 bench/ech_handshakes.sh                 # one short round (the CI smoke run; BUILD_DIR names the build)
# Output: the rate of each round and the median of ours ÷ theirs.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
if [ -n "${SMOKE:-}" ]; then ROUNDS=1 ROUND_S=0.3; fi
ROUNDS=${ROUNDS:-6}
ROUND_S=${ROUND_S:-3}
# The server and the clients go on the first two CPUs this script may use (both on the
# one CPU it has, if so), never on a CPU outside its set.
CPUS=$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status | tr ',' '\n' |
  awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}')
SERVER_CPU=${SERVER_CPU:-$(echo "$CPUS" | sed -n 1p)}
CLIENT_CPU=${CLIENT_CPU:-$(echo "$CPUS" | sed -n 2p)}
CLIENT_CPU=${CLIENT_CPU:-$SERVER_CPU}
FP=${FP:-none}
PEER=$BUILD/tests/tls/boringssl_peer
PROBE=$BUILD/tools/tlsprobe
for b in "$PEER" "$PROBE"; do [ -x "$b" ] || { echo "build $(basename "$b") first" >&2; exit 1; }; done
DIR=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null; rm -rf "$DIR"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$DIR/k.pem" -out "$DIR/c.pem" \
  -subj /CN=ech -addext "subjectAltName=DNS:public.test,DNS:secret.test" -days 1 2>/dev/null
taskset -c "$SERVER_CPU" "$PEER" server "$DIR/c.pem" "$DIR/k.pem" --ech public.test > "$DIR/server.out" &
SERVER_PID=$!
for _ in $(seq 50); do grep -q '^PORT ' "$DIR/server.out" && break; sleep 0.1; done
PORT=$(awk '/^PORT /{print $2}' "$DIR/server.out")
CONFIG=$(awk '/^CONFIG /{print $2}' "$DIR/server.out")
[ -n "$PORT" ] || { echo "the server did not start" >&2; exit 1; }
ours() {
  local fp=()
  [ "$FP" = none ] || fp=(--fingerprint "$FP")
  taskset -c "$CLIENT_CPU" "$PROBE" dial "${fp[@]}" --sni secret.test --ca "$DIR/c.pem" \
    --ech-config "$CONFIG" --seconds "$ROUND_S" --connect 127.0.0.1:"$PORT" | awk '/^RATE /{print $2, $4}'
}
theirs() {
  taskset -c "$CLIENT_CPU" "$PEER" bench "$PORT" secret.test "$DIR/c.pem" "$CONFIG" "$ROUND_S" | awk '/^RATE /{print $2, $4}'
}
ratios=()
printf "round  ours/s  theirs/s  ratio\n"
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then o=$(ours); t=$(theirs); else t=$(theirs); o=$(ours); fi
  ro=${o%% *}; rt=${t%% *}
  ratio=$(awk -v a="$ro" -v b="$rt" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')
  ratios+=("$ratio")
  printf "%5d  %6s  %8s  %5s   (accepted: ours %s, theirs %s)\n" "$r" "$ro" "$rt" "$ratio" "${o#* }" "${t#* }"
done
printf "%s\n" "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END{m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "median ours/theirs %.2f (goal >= 0.8)\n", m}'
