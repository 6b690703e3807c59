# Sourced by the HTTP/3 and QUIC peer scripts: our server (tools/h3peer serve) and
# ngtcp2's gtlsserver side by side on loopback, on free ports, with one throw-away
# certificate, both pinned to $CPUS. Needs ROOT set; sets BUILD, PEER, CPUS, DIR, HZ,
# OURS_PID/OURS_PORT and THEIRS_PID/THEIRS_PORT, and stops both at exit (by their PIDs).
#   h3_pair_start [more gtlsserver options...]
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
PEER=$BUILD/tools/h3peer
[ -x "$PEER" ] || { echo "build h3peer first (cmake --build $BUILD --target h3peer)" >&2; exit 1; }
command -v gtlsclient >/dev/null && command -v gtlsserver >/dev/null || { echo "ngtcp2-client/-server not installed" >&2; exit 1; }
CPUS=${CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
DIR=$(mktemp -d)
OURS_PID= THEIRS_PID= FIFO=$DIR/in
h3_pair_cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null
  [ -n "$THEIRS_PID" ] && kill "$THEIRS_PID" 2>/dev/null && wait "$THEIRS_PID" 2>/dev/null
  exec 3>&- 2>/dev/null
  rm -rf "$DIR"
}
trap h3_pair_cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# CPU ticks (user+system) of a process.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU nanoseconds a process's threads have run (the scheduler's own count, finer than
# ticks: a run of 1000 small requests takes a few ticks). Both servers keep their
# threads for their whole life, so no exited thread's time is missed.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
HZ=$(getconf CLK_TCK)

h3_pair_start() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$DIR/key.pem" -out "$DIR/cert.pem" \
    -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
  mkfifo "$FIFO"
  taskset -c "$CPUS" "$PEER" serve "$DIR/cert.pem" "$DIR/key.pem" <"$FIFO" >"$DIR/ours.out" 2>&1 &
  OURS_PID=$!
  exec 3>"$FIFO"
  for _ in $(seq 50); do grep -q '^PORT ' "$DIR/ours.out" && break; sleep 0.1; done
  OURS_PORT=$(sed -n 's/^PORT //p' "$DIR/ours.out")
  THEIRS_PORT=$(free_port)
  taskset -c "$CPUS" gtlsserver -q --no-quic-dump --no-http-dump "$@" 127.0.0.1 "$THEIRS_PORT" \
    "$DIR/key.pem" "$DIR/cert.pem" >/dev/null 2>&1 &
  THEIRS_PID=$!
  sleep 0.5
}
