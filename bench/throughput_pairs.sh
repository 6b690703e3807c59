#!/bin/bash
# throughput_pairs.sh: one connection's throughput through the core's mixed port
# (SOCKS5 -> tunnel -> DIRECT) against the same client straight to the same server,
# in interleaved pairs of runs: every pair is one direct run and one relayed run of the
# same bytes with the shared benchmark's load client (its built-in sink for uploads,
# its built-in source for downloads), the order turning from pair to pair (direct,
# core, then core, direct, ...) so that a drift of the machine falls on both alike.
# A third path runs in the same turns: floor_relay (bench/listener/floor_relay.c), the
# plain C relay of the rate benchmark, which shows what any relay between two loopback
# connections gets here (each byte crosses the loopback twice, and the relay's copy
# is a hop of its own). FLOOR=0 leaves it out.
# The table gives each direction's median MB/s, the median and spread of the per-pair
# ratios relay ÷ direct, and each relay's CPU time (user + system) per GiB relayed.
#   BUILD=build bench/throughput_pairs.sh            # PAIRS=6 pairs of 2 GiB each way
#   PAIRS=3 BYTES=512M bench/throughput_pairs.sh     # a shorter run
#   SMOKE=1 bench/throughput_pairs.sh                # one pair of 16 MiB each way
# Output: $BENCH_OUT/throughput.md (also printed), the raw runs in $BENCH_OUT/throughput.tsv.
# Everything stays on loopback; every process started here is stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-${BUILD_DIR:-$ROOT/build}}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/throughput-pairs}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
if [ "${SMOKE:-0}" = 1 ]; then : "${PAIRS:=1}" "${BYTES:=16M}"; fi
PAIRS=${PAIRS:-6}
BYTES=${BYTES:-2G}
TP_TIME=${TP_TIME:-60}
PORT_BIN=$BUILD/bench/listener/listener_port
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
. "$ROOT/bench/lib/peer_bench.sh"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && ! ss -Hlnt "sport = :$1" | grep -q .; }
# Ports below the ephemeral range (32768 on) and away from the shared benchmark's defaults;
# the built-in servers take the two after the one given.
free_port() {
    local p=$((26000 + RANDOM % 2900))
    while ! port_free "$p" || ! port_free $((p + 1)) || ! port_free $((p + 2)); do p=$((26000 + RANDOM % 2900)); done
    echo "$p"
}

FLOOR=${FLOOR:-1}
CORE_PID= FLOOR_PID=
cleanup() {
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
    [ -n "$FLOOR_PID" ] && kill "$FLOOR_PID" 2>/dev/null && wait "$FLOOR_PID" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
peer_bench_client

CORE_PORT=$(free_port)
# The loopback detector is off, as in listener_peers.sh: the load client's ephemeral ports
# on 127.0.0.1 meet those of the core's own connections to the loopback sink.
DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$PORT_BIN" mixed 127.0.0.1:$CORE_PORT >"$BENCH_OUT/core.log" 2>&1 &
CORE_PID=$!
peer_bench_wait_port "$CORE_PORT"
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core did not start (see $BENCH_OUT/core.log)" >&2; exit 1; }
PATHS=(direct core)
if [ "$FLOOR" = 1 ]; then
    gcc -O2 -pthread -Wall -o "$BENCH_OUT/floor_relay" "$ROOT/bench/listener/floor_relay.c" || exit 1
    FLOOR_PORT=$(free_port)
    "${SERVER_PIN[@]}" "$BENCH_OUT/floor_relay" 127.0.0.1:$FLOOR_PORT >"$BENCH_OUT/floor.log" 2>&1 &
    FLOOR_PID=$!
    peer_bench_wait_port "$FLOOR_PORT"
    kill -0 "$FLOOR_PID" 2>/dev/null || { echo "floor_relay did not start (see $BENCH_OUT/floor.log)" >&2; exit 1; }
    PATHS+=(floor)
fi
SERVER_PORT=$(free_port)

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TSV=$BENCH_OUT/throughput.tsv
printf 'pair\tdir\tpath\tMBps\trelay_cpu_s\n' >"$TSV"
failed=0
# run PAIR DIR PATH: one run (DIR up or down, PATH direct, core or floor); appends its row.
run() {
    local pair=$1 dir=$2 path=$3 args=() pid=$CORE_PID t0 t1 out mbps
    [ "$dir" = down ] && args+=(-d)
    case $path in
    direct) args+=(--direct) ;;
    core) args+=(-x "127.0.0.1:$CORE_PORT" -k socks5) ;;
    floor) args+=(-x "127.0.0.1:$FLOOR_PORT" -k socks5) pid=$FLOOR_PID ;;
    esac
    t0=$(cpu_ticks "$pid")
    out=$("${CLIENT_PIN[@]}" "$BENCH_OUT/socksbench" throughput -c 1 -b "$BYTES" -T "$TP_TIME" -P "$SERVER_PORT" "${args[@]}" 2>&1)
    t1=$(cpu_ticks "$pid")
    mbps=$(grep '^RESULT ' <<<"$out" | grep -o 'MBps=[0-9.]*' | tail -1 | cut -d= -f2)
    if [ -z "$mbps" ] || grep -q 'failed=1' <<<"$out"; then
        echo "$dir $path run failed: $out" >&2
        failed=1
        mbps=0
    fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$pair" "$dir" "$path" "$mbps" "$(awk -v t="$((t1 - t0))" -v hz="$HZ" 'BEGIN{printf "%.3f", t / hz}')" >>"$TSV"
}
T0=$(date +%s)
for ((p = 0; p < PAIRS; p++)); do
    for dir in up down; do
        if ((p % 2 == 0)); then
            for path in "${PATHS[@]}"; do run "$p" "$dir" "$path"; done
        else
            for ((i = ${#PATHS[@]} - 1; i >= 0; i--)); do run "$p" "$dir" "${PATHS[i]}"; done
        fi
    done
done
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core died during the run" >&2; exit 1; }
[ -z "$FLOOR_PID" ] || kill -0 "$FLOOR_PID" 2>/dev/null || { echo "floor_relay died during the run" >&2; exit 1; }

python3 - "$TSV" "$PAIRS" "$BYTES" "$(($(date +%s) - T0))" >"$BENCH_OUT/throughput.md" <<'PY'
import statistics, sys
tsv, pairs, size, wall = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)][1:]
units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
nbytes = int(size[:-1]) * units[size[-1].upper()] if size[-1].upper() in units else int(size)
runs = {}
for pair, d, path, mbps, cpu in rows:
    runs[(pair, d, path)] = (float(mbps), float(cpu))
paths = [p for p in ("core", "floor") if any(k[2] == p for k in runs)]
med = lambda v: statistics.median(v) if v else float("nan")
print(f"# One connection through a relay against direct: {pairs} interleaved pair(s) of {size} "
      f"each way, {wall} s in all\n")
print("| direction | path | MB/s (median) | ÷ direct, median of pairs | spread | relay CPU s per GiB |")
print("|---|---|---:|---:|---|---:|")
for d in ("up", "down"):
    ps = sorted({k[0] for k in runs if k[1] == d})
    direct = [runs[(p, d, "direct")][0] for p in ps if (p, d, "direct") in runs and runs[(p, d, "direct")][0] > 0]
    print(f"| {d} | direct | {med(direct):.0f} | 1 | | |")
    for path in paths:
        ok = [(runs[(p, d, "direct")], runs[(p, d, path)]) for p in ps
              if (p, d, "direct") in runs and (p, d, path) in runs and runs[(p, d, "direct")][0] > 0 and runs[(p, d, path)][0] > 0]
        if not ok:
            print(f"| {d} | {path} | - | - | - | - |")
            continue
        ratios = [c[0] / dr[0] for dr, c in ok]
        cpu = med([c[1] * (1 << 30) / nbytes for _, c in ok])
        print(f"| {d} | {path} | {med([c[0] for _, c in ok]):.0f} | {med(ratios):.2f} | "
              f"{min(ratios):.2f}–{max(ratios):.2f} | {cpu:.2f} |")
PY
cat "$BENCH_OUT/throughput.md"
exit "$failed"
