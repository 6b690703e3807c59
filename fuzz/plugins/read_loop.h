// Reads a wrapped connection over the fuzzer's input until it fails, with a
// read buffer whose size the input picks.
#pragma once

#include <vector>

#include "fuzz/socks/fuzz_conn.h"

namespace fuzzing {

inline core::network::awaitable<void> ReadUntilError(core::network::ConnPtr c, size_t bufSize) {
  std::vector<uint8_t> buf(bufSize);
  for (int i = 0; i < 100000; i++) {
    core::network::IOResult r = co_await c->Read(buf);
    if (r.n > buf.size()) __builtin_trap();
    if (r.err) break;
  }
}

}  // namespace fuzzing
