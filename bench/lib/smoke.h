// The smoke flag of the benchmark binaries. CI's smoke run (scripts/test.sh, run_bench)
// sets SMOKE=1, as it does for the bench/*.sh scripts: a smoke run only checks that
// every benchmark still runs, its figures are not compared, so a benchmark with a large
// fixed set-up (many rules, big transfers, long fixed windows) makes it small there.
// Unset (or anything but "1"), every benchmark measures as it always did.
#pragma once

#include <cstdlib>

namespace benchlib {

inline bool Smoke() {
  const char* s = std::getenv("SMOKE");
  return s != nullptr && s[0] == '1' && s[1] == '\0';
}

// n in a normal run, small in a smoke run.
template <typename T>
T SmokeOr(T small, T n) {
  return Smoke() ? small : n;
}

}  // namespace benchlib
