// Both readers of Trojan UDP frames on any stream: the copying one with a
// buffer of the input's choosing and the pooled one, until the stream fails.
// Nothing they hand out is longer than a frame may be, and the copying reader
// never hands out more than its buffer.
//
// Input: [flags] [size] [stream bytes]
//   flags bit 0: the pooled reader; bits 1-3: the most bytes one read of the stream gives, less one.
//   size: the copying reader's buffer, in 8-byte steps.
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/transport/trojan/trojan.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool pooled = data[0] & 1;
  const size_t maxRead = 1 + ((data[0] >> 1) & 7) * 100;
  const size_t bufSize = 1 + data[1] * 8u;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  auto c = std::make_shared<fuzzing::InputConn>(owned, maxRead);
  auto pc = core::trojan::NewPacketConn(c);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 1000; i++) {
      if (pooled) {
        auto r = co_await pc->WaitReadFrom();
        if (r.data.size() > core::trojan::MaxPacketSize) __builtin_trap();
        if (!r.data.empty() && !r.addr) __builtin_trap();
        r.put();
        if (r.err) break;
      } else {
        auto r = co_await pc->ReadFrom(buf);
        if (r.n > buf.size()) __builtin_trap();
        if (r.err) break;
        if (!r.addr) __builtin_trap();
      }
    }
  });
  return 0;
}
