#!/bin/bash
# transport_rounds.sh: one carrier's stream against TLS alone in interleaved rounds of
# transport_bench. Each round runs both rows, one process each, their order turning from
# round to round (TLS, carrier, then carrier, TLS, ...), so that a drift of the machine
# falls on both alike. Per round: both rates, the carrier ÷ TLS ratio, and both CPU s/GB;
# then the median and the spread of the ratios.
#   BUILD=build bench/transport_rounds.sh                  # ws+TLS, 8 rounds of 1.5 s a row
#   ROW=BM_StreamGunTLS ROUNDS=5 bench/transport_rounds.sh # another carrier
#   SMOKE=1 bench/transport_rounds.sh                      # one short round
# CPU=2-15 pins the runs (taskset), as the machine's rules ask. Everything is in process,
# over loopback.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
BIN=$BUILD/bench/transport/transport_bench
[ -x "$BIN" ] || { echo "build transport_bench first (ninja -C $BUILD transport_bench)" >&2; exit 1; }
ROW=${ROW:-BM_StreamWebsocketTLS}
BASE=${BASE:-BM_StreamTLS}
if [ "${SMOKE:-0}" = 1 ]; then : "${ROUNDS:=1}" "${MIN_TIME:=0.05}"; fi
ROUNDS=${ROUNDS:-8}
MIN_TIME=${MIN_TIME:-1.5}
PIN=()
[ -n "${CPU:-}" ] && PIN=(taskset -c "$CPU")

# run ROW: "MB/s cpu_s/GB" of one process running that row alone.
run() {
  "${PIN[@]}" "$BIN" --benchmark_filter="^$1/" --benchmark_min_time="$MIN_TIME" --benchmark_format=csv 2>/dev/null |
    awk -F, -v row="$1" 'index($1, row) {
      # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message,"cpu_s/GB"
      printf "%.1f %.2f\n", $6 / 1e6, $NF; found = 1 }
      END { if (!found) print "0 0" }'
}

printf '%-6s %12s %12s %8s %14s %14s\n' round "TLS MB/s" "row MB/s" ratio "TLS cpu_s/GB" "row cpu_s/GB"
ratios=()
for ((i = 1; i <= ROUNDS; i++)); do
  if ((i % 2)); then
    read -r bm bc < <(run "$BASE")
    read -r rm rc < <(run "$ROW")
  else
    read -r rm rc < <(run "$ROW")
    read -r bm bc < <(run "$BASE")
  fi
  ratio=$(awk -v r="$rm" -v b="$bm" 'BEGIN { printf "%.2f", (b > 0 ? r / b : 0) }')
  ratios+=("$ratio")
  printf '%-6s %12s %12s %8s %14s %14s\n' "$i" "$bm" "$rm" "$ratio" "$bc" "$rc"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk -v row="$ROW" -v base="$BASE" '
  { v[NR] = $1 }
  END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s / %s: median %.2f, %.2f-%.2f over %d rounds\n", row, base, m, v[1], v[NR], NR }'
