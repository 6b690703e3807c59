# lib/rest_bench.sh: the frame of the control API benchmarks (rest_api.sh,
# rest_routes.sh): the programs they need, a work folder, the PIDs of what they
# start (each stopped by its PID at exit) and free loopback ports.
# The caller sets `needs` (extra programs) before sourcing it.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
core="$build/core/core"
ctl="$build/tools/corectl"
for p in "$core" "$ctl" /usr/bin/python3 ${needs:-}; do
  [ -x "$p" ] || { echo "$(basename "$0" .sh): $p is missing"; exit 1; }
done
work="$(mktemp -d /tmp/rest-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
taken=" "
# free_port NAME: sets NAME to a free loopback port that no earlier call handed out
# (run in this shell, not in $(...), so that it remembers them).
free_port() {
  local p
  while :; do
    p=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    case "$taken" in *" $p "*) continue ;; esac
    taken="$taken$p "
    printf -v "$1" '%s' "$p"
    return
  done
}
