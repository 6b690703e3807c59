#!/bin/bash
# profile_rate.sh: where the core's CPU per connection goes, set against floor_relay's, under
# the same connect-rate load as bench/listener_rate.sh. Each proxy runs in turn under the
# shared benchmark's load client while `perf record` samples it (cpu-clock, every thread,
# kernel and user), and every sample is booked to the system call it was taken in (the
# outermost __x64_sys_* frame of its kernel stack), to "user" when it was taken in the
# process's own code, or to "other kernel" (interrupts, the scheduler). The table gives
# microseconds per connection for each, side by side; with root it also counts the calls
# of malloc and pthread_mutex_lock per connection (uprobes on the C library).
# Each proxy has one run, so its totals move with the machine: the ratio of record is
# bench/listener_rate.sh's, from interleaved rounds; this one shows where the time goes.
# Not part of the smoke run (it needs perf and, for the counts, root): a developer's tool.
#   BUILD=build bench/listener/profile_rate.sh          # 3 s per proxy, 64 workers
#   CR_TIME=5 CR_WORKERS=16 bench/listener/profile_rate.sh
# Output: $BENCH_OUT/profile.md (also printed). Loopback only; every process it starts is
# stopped by its PID.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
export BENCH_OUT=${BENCH_OUT:-${TMPDIR:-/tmp}/listener-profile}
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
CR_TIME=${CR_TIME:-3}
CR_WORKERS=${CR_WORKERS:-64}
FREQ=${FREQ:-4000}
PORT_BIN=$BUILD/bench/listener/listener_port
command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 1; }
[ -x "$PORT_BIN" ] || { echo "build listener_port first (ninja -C $BUILD listener_port)" >&2; exit 1; }
[ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
. "$ROOT/bench/lib/peer_bench.sh"
peer_bench_client

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
CORE_PORT=$(free_port) FLOOR_PORT=$(free_port) ECHO_PORT=$(free_port)
CORE_PID= FLOOR_PID=
PROBES=()
cleanup() {
    [ -n "$CORE_PID" ] && kill "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
    [ -n "$FLOOR_PID" ] && kill "$FLOOR_PID" 2>/dev/null && wait "$FLOOR_PID" 2>/dev/null
    local p
    for p in "${PROBES[@]}"; do perf probe -q -d "probe_libc:$p" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

DISABLE_LOOPBACK_DETECTOR=1 "${SERVER_PIN[@]}" "$PORT_BIN" mixed 127.0.0.1:$CORE_PORT >"$BENCH_OUT/core.log" 2>&1 &
CORE_PID=$!
gcc -O2 -pthread -Wall -o "$BENCH_OUT/floor_relay" "$ROOT/bench/listener/floor_relay.c" || exit 1
"${SERVER_PIN[@]}" "$BENCH_OUT/floor_relay" 127.0.0.1:$FLOOR_PORT >"$BENCH_OUT/floor.log" 2>&1 &
FLOOR_PID=$!
peer_bench_wait_port "$CORE_PORT"
peer_bench_wait_port "$FLOOR_PORT"
kill -0 "$CORE_PID" 2>/dev/null || { echo "the core did not start (see $BENCH_OUT/core.log)" >&2; exit 1; }
kill -0 "$FLOOR_PID" 2>/dev/null || { echo "floor_relay did not start (see $BENCH_OUT/floor.log)" >&2; exit 1; }

# The counts need uprobes on the C library the core runs with.
LIBC=$(ldd "$PORT_BIN" | awk '/libc\.so/ {print $3}')
COUNTS=0
# Probes this run adds are taken out again at its end; ones already there stay.
if [ "$(id -u)" = 0 ] && [ -n "$LIBC" ]; then
    COUNTS=1
    for p in malloc pthread_mutex_lock; do
        perf probe -l 2>/dev/null | grep -q "probe_libc:$p " && continue
        if perf probe -q -x "$LIBC" -a "$p" 2>/dev/null; then PROBES+=("$p"); else COUNTS=0; fi
    done
fi

# load ADDR: one connect-rate run; prints the connections made.
load() {
    "${CLIENT_PIN[@]}" "$BENCH_OUT/socksbench" connect-rate -x "$1" -w "$CR_WORKERS" -T "$CR_TIME" -s -P "$ECHO_PORT" 2>&1 |
        grep -o 'ok=[0-9]*' | head -1 | cut -d= -f2
}
# profile NAME ADDR PID: samples the proxy through one run; writes NAME.samples and NAME.ok.
profile() {
    perf record -q -F "$FREQ" -g -p "$3" -o "$BENCH_OUT/$1.data" >/dev/null 2>&1 &
    local rec=$!
    sleep 0.3
    load "$2" >"$BENCH_OUT/$1.ok"
    kill -INT "$rec" 2>/dev/null
    wait "$rec" 2>/dev/null
    perf script -i "$BENCH_OUT/$1.data" -F ip,sym 2>/dev/null >"$BENCH_OUT/$1.samples"
    if [ "$COUNTS" = 1 ]; then
        perf stat -x, -e probe_libc:malloc -e probe_libc:pthread_mutex_lock -p "$3" -o "$BENCH_OUT/$1.counts" &
        rec=$!
        sleep 0.3
        load "$2" >"$BENCH_OUT/$1.countok"
        kill -INT "$rec" 2>/dev/null
        wait "$rec" 2>/dev/null
    fi
}
profile core "127.0.0.1:$CORE_PORT" "$CORE_PID"
profile floor "127.0.0.1:$FLOOR_PORT" "$FLOOR_PID"

python3 - "$BENCH_OUT" "$FREQ" "$COUNTS" "$CR_TIME" "$CR_WORKERS" "${SERVER_CPUS:-any}" "${CLIENT_CPUS:-any}" \
    >"$BENCH_OUT/profile.md" <<'PY'
import collections, os, re, sys
out, freq, counts, secs, workers, scpus, ccpus = sys.argv[1:]
freq = float(freq)
def book(name):
    c = collections.Counter()
    for s in open(os.path.join(out, name + ".samples")).read().split("\n\n"):
        fr = [l.split(None, 1)[1] if len(l.split(None, 1)) > 1 else "" for l in s.strip().split("\n") if l.strip()]
        if not fr:
            continue
        key = None
        for f in reversed(fr):  # outermost first
            m = re.match(r"(?:__x64_sys_|__do_sys_|__se_sys_)(\w+)", f)
            if m:
                key = m.group(1)
                break
        if key is None:
            kernel = [f for f in fr if re.match(r"(entry_SYSCALL|asm_|sysvec_|do_syscall|__schedule|schedule)", f)]
            key = "other kernel" if kernel or fr[0].startswith(("_raw", "__raw")) else "user"
        c[key] += 1
    ok = int(open(os.path.join(out, name + ".ok")).read().strip() or 0)
    return {k: v * 1e6 / freq / ok for k, v in c.items()} if ok else {}, ok
core, cok = book("core")
floor, fok = book("floor")
print(f"# CPU per connection by system call: {workers} workers, {secs} s per proxy, proxies on CPUs {scpus}, "
      f"load client on {ccpus}; cpu-clock at {freq:.0f} Hz\n")
print(f"connections: core {cok}, floor {fok}\n")
print("| where | core µs | floor µs | core − floor |")
print("|---|---:|---:|---:|")
keys = sorted(set(core) | set(floor), key=lambda k: -(core.get(k, 0) + floor.get(k, 0)))
for k in keys:
    a, b = core.get(k, 0), floor.get(k, 0)
    if a < 0.05 and b < 0.05:
        continue
    print(f"| {k} | {a:.1f} | {b:.1f} | {a - b:+.1f} |")
ta, tb = sum(core.values()), sum(floor.values())
print(f"| **all** | **{ta:.1f}** | **{tb:.1f}** | **{ta - tb:+.1f}** (core ÷ floor {ta / tb if tb else 0:.2f}×) |")
if counts == "1":
    print("\nCalls per connection (uprobes):\n")
    print("| call | core | floor |")
    print("|---|---:|---:|")
    per = {}
    for name in ("core", "floor"):
        ok = int(open(os.path.join(out, name + ".countok")).read().strip() or 0)
        for line in open(os.path.join(out, name + ".counts")):
            f = line.strip().split(",")
            if len(f) > 2 and f[2].startswith("probe_libc:") and f[0].replace(".", "").isdigit() and ok:
                per[(name, f[2].split(":")[1])] = float(f[0]) / ok
    for call in ("malloc", "pthread_mutex_lock"):
        print(f"| {call} | {per.get(('core', call), 0):.1f} | {per.get(('floor', call), 0):.1f} |")
PY
cat "$BENCH_OUT/profile.md"
