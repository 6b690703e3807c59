#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the main build with all unit and
# interop tests, the benchmarks in smoke mode, the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the stress tests under ThreadSanitizer, and each
# fuzzer for a short while.
#
#   scripts/test.sh            everything
#   STEPS="main" scripts/test.sh      only some steps (main bench asan tsan fuzz)
#   CTEST_ARGS="-R socks" scripts/test.sh   extra arguments for ctest in the main step
#   CORE_DEBUG_FLAGS= scripts/test.sh       full debug information (default: none in the g++
#                                           build, line tables in the clang ones)
#   CORE_MAIN_OPT_FLAGS= scripts/test.sh    the g++ build at -O2 (default -O1)
#   TEST_JOBS=2 scripts/test.sh             tests run at once by ctest (default: twice JOBS)
#   FUZZ_SECONDS=60 scripts/test.sh         every fuzzer that long (default 10)
#   CLEAN_BUILDS=1 scripts/test.sh          remove each build folder once its steps are done (CI)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
steps="${STEPS:-main bench asan tsan fuzz}"
jobs="${JOBS:-$(nproc)}"
# The tests mostly wait (on peers, sockets, timers and child processes): at $JOBS at a
# time the cores were idle about half of the run, so ctest runs twice as many at once.
test_jobs="${TEST_JOBS:-$(( jobs * 2 ))}"
fuzz_seconds="${FUZZ_SECONDS:-10}"
# With CLEAN_BUILDS=1 (as in CI) each build folder is removed once the steps that use it
# are done, so a run needs the room of its largest build (the ASan one, about 6 GB) rather
# than that of all of them together (about 10 GB). Off by default: a developer's folders
# stay for the next incremental build.
clean_builds="${CLEAN_BUILDS:-0}"

bash scripts/setup.sh

has_step() { [[ " $steps " == *" $1 "* ]]; }
# disk: one line on the room left where the builds go (a full disk shows as a failed link).
disk() { df -h "$root" | awk 'NR==2 {print "-- disk: " $4 " free of " $2 " (" $5 " used)"}'; }
# drop_build <dir>: removes a build folder whose steps are done, when CLEAN_BUILDS is set.
drop_build() {
  [ "$clean_builds" = 1 ] || return 0
  rm -rf "$1"
  echo "-- removed $1 (its steps are done)"
  disk
}
start=$(date +%s)
step_name=""
step_start=$start
timings=()
# log <step>: ends the running step (its wall time goes to the summary) and starts the next.
# cpu_seconds [pid]: the CPU time (user + system) of the children of this shell (or of the
# subshell <pid>) that have ended so far, in whole seconds. On a machine with few cores every step is bound by CPU, so a
# step's CPU time, not its wall time, is what a change to the build or the tests moves.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d\n", ($14 + $15) / hz }' "/proc/${1:-$$}/stat"
}
step_cpu=$(cpu_seconds)
log() {
  local now cpu
  now=$(date +%s)
  cpu=$(cpu_seconds)
  [ -z "$step_name" ] || timings+=("$(printf '%6ds %7ds  %s' $(( now - step_start )) $(( cpu - step_cpu )) "$step_name")")
  step_name="$*"
  step_start=$now
  step_cpu=$cpu
  echo "== [$(( now - start ))s] $*"
}
summary() {
  log "done"
  echo "== wall time and CPU time (user + system) per step (${jobs} jobs, tests ${test_jobs} at once):"
  echo "  wall     CPU"
  [ ${#timings[@]} -eq 0 ] || printf '%s\n' "${timings[@]}"
  printf '%6ds %7ds  total\n' $(( $(date +%s) - start )) "$(cpu_seconds)"
}

# A pool of background jobs, $jobs at a time, for steps whose commands are independent
# (benchmarks in smoke mode, fuzzers). pool_start <log dir> <name> <command...> starts
# one, its output going to <log dir>/<name>.log and its exit code to <name>.rc;
# pool_finish <all|failed> waits for them all, shows the logs of all of them or of the
# failed ones, in the order started, and fails when any of them failed.
pool_jobs=()
pool_live=()
pool_start() {
  local dir="$1" name="$2" done_pid p keep=()
  shift 2
  # Only the pool's own jobs are waited for: a build may be going beside the pool.
  if [ "${#pool_live[@]}" -ge "$jobs" ]; then
    wait -n -p done_pid "${pool_live[@]}" || true
    for p in "${pool_live[@]}"; do [ "$p" = "$done_pid" ] || keep+=("$p"); done
    pool_live=("${keep[@]}")
  fi
  rm -f "$dir/$name.rc"
  ( rc=0; "$@" </dev/null >"$dir/$name.log" 2>&1 || rc=$?; echo "$rc" >"$dir/$name.rc" ) &
  pool_live+=("$!")
  pool_jobs+=("$dir/$name")
}
pool_finish() {
  local show="$1" failed=0 job rc
  [ "${#pool_live[@]}" -eq 0 ] || wait "${pool_live[@]}" || true
  pool_live=()
  for job in "${pool_jobs[@]}"; do
    rc="$(cat "$job.rc" 2>/dev/null || echo missing)"
    if [ "$rc" = 0 ]; then
      echo "-- $(basename "$job"): ok"
      [ "$show" = failed ] || cat "$job.log"
    else
      echo "-- $(basename "$job"): failed (exit $rc)"
      if [ "$show" = failed ]; then tail -60 "$job.log"; else cat "$job.log"; fi
      failed=1
    fi
  done
  pool_jobs=()
  return "$failed"
}

# Line tables only (CORE_DEBUG_FLAGS, default -g1): every failure and sanitizer trace keeps
# its file:line, the code is the same, and each unit compiles about a third faster.
debug_flags="${CORE_DEBUG_FLAGS--g1}"
# The g++ main build has no debug information at all by default: nothing in it reads
# any. Its tests report failures with gtest's own file:line, a crashing core prints
# function names from its symbol table, and the traces that need line tables are the
# sanitizers', in the clang builds. Leaving them out takes about 4% of that build's CPU
# (some units a third). CORE_DEBUG_FLAGS, when set, holds for every build.
main_debug_flags="${CORE_DEBUG_FLAGS--g0}"
# The g++ main build's libraries and programs at -O1 (CORE_MAIN_OPT_FLAGS; empty keeps the
# build type's -O2, as scripts/run-core.sh and a developer's build have it). That build
# is there to show that g++ compiles the tree and that the real core works with its
# peers (the interop tests) and the benchmarks run (their smoke run, whose figures are
# not compared); none of that depends on the level, and it takes a fifth less CPU on two
# cores, the largest step of the run. What -O2 alone could show (code whose meaning
# depends on undefined behaviour) is the UndefinedBehaviorSanitizer's job, in the clang
# build. Test sources stay at -O0 (CORE_TEST_OPT_FLAGS).
main_opt_flags="${CORE_MAIN_OPT_FLAGS--O1}"
main_build_type_flags=()
[ -z "$main_opt_flags" ] || main_build_type_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$main_opt_flags -g -DNDEBUG")
configure() {  # dir, extra cmake args... (a later -DCORE_DEBUG_FLAGS wins)
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCORE_DEBUG_FLAGS="$debug_flags" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

disk
mkdir -p build
if has_step main; then
  log "dependency lists (every included package listed in DEPS)"
  python3 scripts/check-deps.py
fi
if has_step main || has_step bench; then
  log "main build (g++)"
  # With the ASan/UBSan step to come, the unit tests (and the stress tests, which the TSan
  # step runs) are left out of the g++ build: every one of them runs under the
  # sanitizers there, and were compiled and run twice.
  # Alone (STEPS=main), the main step builds and runs every test as before.
  unit_tests=ON
  if has_step asan; then unit_tests=OFF; fi
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORE_BUILD_UNIT_TESTS="$unit_tests" \
    -DCORE_DEBUG_FLAGS="$main_debug_flags" -DCORE_TEST_DEBUG_FLAGS="$main_debug_flags" \
    "${main_build_type_flags[@]}"
  cmake --build build -j "$jobs"
  bash scripts/slowest-units.sh build 10
fi

# A build that goes beside a step whose tests mostly wait (on peers, sockets, timers and
# child processes): started at a lower priority, it takes only the CPU the tests leave,
# and the tests keep theirs. bg_build_start <name> <command...> runs it with its output
# in <name>.build.log; bg_build_collect <name> <label> waits for it, shows its output,
# adds its wall and CPU time to the summary and fails when it failed.
declare -A bg_pid=()
bg_build_start() {
  local name="$1"
  shift
  echo "== [$(( $(date +%s) - start ))s] $name: started beside the next step, at a lower priority"
  ( me=$BASHPID; renice -n 10 -p "$me" >/dev/null
    t0=$(date +%s); rc=0; "$@" || rc=$?
    echo "$(( $(date +%s) - t0 )) $(cpu_seconds "$me")" >"$name.build.seconds"; exit "$rc" ) \
    >"$name.build.log" 2>&1 </dev/null &
  bg_pid[$name]=$!
}
bg_build_collect() {
  local name="$1" label="$2" rc=0 wall="?" cpu="?"
  [ -n "${bg_pid[$name]:-}" ] || return 0
  wait "${bg_pid[$name]}" || rc=$?
  unset "bg_pid[$name]"
  cat "$name.build.log"
  [ -f "$name.build.seconds" ] && read -r wall cpu <"$name.build.seconds"
  timings+=("$(printf '%6ss %7ss  %s' "$wall" "$cpu" "$label (beside other steps; its CPU is in theirs)")")
  if [ "$rc" != 0 ]; then
    echo "-- $label failed"
    return 1
  fi
}
# A failure below must not leave a build or the smoke run behind.
bench_pid=""
# renice_tree <pid> <n>: the process and everything below it at niceness n (what they
# start later inherits it).
renice_tree() {
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do renice_tree "$c" "$2"; done
  renice -n "$2" -p "$1" >/dev/null 2>&1 || true
}
kill_tree() {
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$c"; done
  kill "$1" 2>/dev/null || true
}
bg_stop_all() {
  local p
  for p in "${bg_pid[@]}" $bench_pid; do kill_tree "$p"; done
}
trap bg_stop_all EXIT

# The ASan/UBSan build. The fuzzers are built with ASan and UBSan as well, so when both
# steps run one clang build serves them: the libraries are compiled once, with the
# fuzzers' coverage instrumentation (the sanitizer runtime answers its hooks in the test
# binaries). Besides the unit tests, the tests labelled "asan": the real core under
# traffic while it is reconfigured, so that a use after free in a reload shows here.
# (The build functions return on the first failure themselves: run beside a step, they
# are called where `set -e` does not hold.)
asan_build() {
  local asan_targets=(unit_tests core_chaos_test) asan_fuzz=OFF
  if has_step fuzz; then asan_targets+=(fuzzers); asan_fuzz=ON; fi
  mkdir -p build-asan || return 1
  CC=clang-14 CXX=clang++-14 configure build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DCORE_SANITIZE=address,undefined -DCORE_FUZZ="$asan_fuzz" -DCORE_BUILD_BENCH=OFF || return 1
  cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}" || return 1
  bash scripts/slowest-units.sh build-asan 5
}
# The TSan build: every source at -O0 (NDEBUG kept, as in any RelWithDebInfo build):
# TSan instruments every memory access at any level (at -O0 none is optimised away), and
# the build takes about 40% less CPU for a few seconds more of the stress tests' run time.
tsan_build() {
  mkdir -p build-tsan || return 1
  CC=clang-14 CXX=clang++-14 configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g -DNDEBUG" \
    -DCORE_SANITIZE=thread -DCORE_BUILD_BENCH=OFF || return 1
  cmake --build build-tsan -j "$jobs" --target stress_tests || return 1
  bash scripts/slowest-units.sh build-tsan 5
}

# The interop tests mostly wait: the ASan/UBSan build goes beside them.
if has_step main && has_step asan; then bg_build_start build-asan asan_build; fi

if has_step main; then
  log "tests of the g++ build (with the ASan step to come: the interop tests)"
  # A test that fails is run once more (its first failure stays in the log): a few
  # interop tests that start cores, peers and namespaces have failed once in a while on
  # a loaded machine and passed alone; a real fault fails twice.
  # shellcheck disable=SC2086
  ctest --test-dir build --output-on-failure -j "$test_jobs" --repeat until-pass:2 -LE '^quarantine$' ${CTEST_ARGS:-}
  # Tests with a known open fault run apart: their result is shown, not counted.
  if ! ctest --test-dir build -N -L '^quarantine$' | grep -q 'Total Tests: 0'; then
    echo "-- quarantined tests (known open faults; shown, not counted):"
    ctest --test-dir build --output-on-failure -L '^quarantine$' || echo "-- quarantined tests failed"
  fi
fi

# The benchmark smoke run: the benchmark binaries side by side (a smoke run checks that
# they work, its figures are not compared), then the peer scripts one after another, as
# they use fixed loopback ports. Fails when any of them failed. It runs in a subshell of
# its own, so that its smoke settings do not reach the steps after it.
run_bench() (
  local t0 rc=0 s me=$BASHPID
  t0=$(date +%s)
  mkdir -p build/bench-smoke
  # Smoke mode: every benchmark runs once, on small inputs (SMOKE=1, read by the binaries
  # through bench/lib/smoke.h and by the bench/*.sh scripts); its figures are not compared.
  # The DNS server bench: one round of short spans, with ordinary scheduling (its real-time
  # default is for measuring on a busy machine, not for sharing two cores with the others).
  export SMOKE=1 DNS_BENCH_ROUNDS=1 DNS_BENCH_SECONDS=0.05 DNS_BENCH_WARMUP=0.02 DNS_BENCH_SCHED=default
  while read -r b; do
    [ -n "$b" ] || continue
    pool_start build/bench-smoke "$(basename "$b")" "$b" --benchmark_min_time=0.01 --benchmark_format=console
  done < build/benchmarks.txt
  pool_finish all || rc=1
  for s in bench/*.sh; do
    [ -e "$s" ] || continue
    echo "-- $s"
    SMOKE=1 BUILD_DIR="$root/build" bash "$s" || { echo "-- $s: failed"; rc=1; }
  done
  echo "$(( $(date +%s) - t0 )) $(cpu_seconds "$me")" >build/bench-smoke.seconds
  return "$rc"
)

# Before the smoke run, with CLEAN_BUILDS set, the main build keeps only what the
# benchmarks run: their binaries, the core, its pipe client, the tools (tlsprobe) and
# the BoringSSL peer (bench/ech_handshakes.sh).
if [ "$clean_builds" = 1 ] && has_step bench; then
  find build -type f \( -name '*.o' -o -name '*.a' -o -name '*.gch' -o -name '*.pch' \) -delete
  find build -type f -perm -u+x ! -path 'build/bench/*' ! -path 'build/core/core' \
    ! -path 'build/tools/*' ! -path 'build/tests/tls/boringssl_peer' -delete
  echo "-- the main build keeps only the benchmarks, the core, its client, the tools and the BoringSSL peer"
  disk
fi

# With the ASan/UBSan build to follow (or still going), the smoke run goes beside it:
# the benchmarks mostly wait (on their peers, servers and timers), so the build, at a
# lower priority, takes the CPU they leave. Their output is shown once the build is done.
if has_step bench; then
  if has_step asan; then
    echo "== [$(( $(date +%s) - start ))s] benchmarks (smoke), beside the ASan/UBSan build"
    ( run_bench ) >build/bench-smoke.log 2>&1 </dev/null &
    bench_pid=$!
  else
    log "benchmarks (smoke)"
    run_bench || exit 1
    drop_build build
  fi
fi

# bench_collect: waits for a smoke run started beside a build, shows its output and
# fails when it failed.
bench_collect() {
  [ -n "$bench_pid" ] || return 0
  local rc=0
  wait "$bench_pid" || rc=$?
  bench_pid=""
  cat build/bench-smoke.log
  local wall="?" cpu="?"
  [ -f build/bench-smoke.seconds ] && read -r wall cpu <build/bench-smoke.seconds
  timings+=("$(printf '%6ss %7ss  %s' "$wall" "$cpu" \
    "benchmarks (smoke), beside the ASan/UBSan build (in that step's CPU, not added to the total)")")
  if [ "$rc" != 0 ]; then
    echo "benchmarks (smoke) failed"
    return 1
  fi
}

if has_step asan; then
  log "AddressSanitizer + UndefinedBehaviorSanitizer build (clang 14)"
  if [ -n "${bg_pid[build-asan]:-}" ]; then
    bg_build_collect build-asan "AddressSanitizer + UndefinedBehaviorSanitizer build, begun beside the interop tests" || exit 1
  elif [ -n "$bench_pid" ]; then
    ( renice -n 10 -p "$BASHPID" >/dev/null; asan_build ) || exit 1
  else
    asan_build || exit 1
  fi
  bench_collect || exit 1
  drop_build build
  # The unit tests under the sanitizers mostly wait as well: the TSan build goes beside them.
  if has_step tsan; then bg_build_start build-tsan tsan_build; fi
  log "unit tests under ASan/UBSan"
  # As in the main step, a failed test runs once more (its first failure stays in the
  # log): under the sanitizers on a loaded machine a transfer once outran its guard.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" --repeat until-pass:2 -L '^(unit|asan)$'
fi

if has_step asan && ! has_step fuzz; then drop_build build-asan; fi

if has_step fuzz; then
  log "fuzzers (clang 14, libFuzzer)"
  fuzz_dir=build-fuzz
  if has_step asan; then
    fuzz_dir=build-asan  # built above, beside the unit tests
  else
    mkdir -p build-fuzz
    CC=clang-14 CXX=clang++-14 configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORE_FUZZ=ON -DCORE_BUILD_BENCH=OFF
    cmake --build build-fuzz -j "$jobs" --target fuzzers
    bash scripts/slowest-units.sh build-fuzz 5
  fi
  # Each fuzzer runs for its full FUZZ_SECONDS on one core, $jobs of them at a time; the
  # logs of the ones that failed are shown at the end. They run for a time, not for a
  # number of inputs, so a TSan build still going beside them drops to the lowest
  # priority: it takes only what they leave, not a share of their time.
  [ -z "${bg_pid[build-tsan]:-}" ] || renice_tree "${bg_pid[build-tsan]}" 19
  # libFuzzer stops once the whole seconds since its start exceed -max_total_time, that is
  # a second after it: N-1 gives the N seconds asked for (a fuzzer ran 6 s for 5).
  fuzz_limit=$(( fuzz_seconds > 1 ? fuzz_seconds - 1 : 1 ))
  echo "-- $(grep -c . "$fuzz_dir/fuzzers.txt" || true) fuzzers, ${fuzz_seconds}s each"
  while read -r f; do
    [ -n "$f" ] || continue
    name="$(basename "$f")"
    corpus="$fuzz_dir/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    pool_start "$fuzz_dir" "$name" "$f" -max_total_time="$fuzz_limit" -print_final_stats=0 "$corpus" "${seeds[@]}"
  done < "$fuzz_dir/fuzzers.txt"
  pool_finish failed || exit 1
  drop_build "$fuzz_dir"
fi

if has_step tsan; then
  log "ThreadSanitizer build (clang 14)"
  if [ -n "${bg_pid[build-tsan]:-}" ]; then
    bg_build_collect build-tsan "ThreadSanitizer build, begun beside the ASan/UBSan unit tests" || exit 1
  else
    tsan_build || exit 1
  fi
  log "stress tests under TSan"
  if ctest --test-dir build-tsan -N -L stress | grep -q 'Total Tests: 0'; then
    echo "no stress tests yet"
  else
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L stress
  fi
fi
drop_build build-tsan

summary
