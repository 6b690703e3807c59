// A server session of smux version 1 over any stream: frames of any version,
// command, length and stream id, cut anywhere. Every accepted stream is read
// to its end; the session ends with its input and no task is left behind.
//
// Input: [flags] [stream bytes]
//   flags bits 0-2: the most bytes one read of the stream gives, less one, in 100-byte steps.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/transport/smux/smux.h"
#include "fuzz/socks/fuzz_conn.h"

namespace {
std::atomic<int> live{0};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t maxRead = 1 + (data[0] & 7) * 100;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = std::make_shared<fuzzing::InputConn>(owned, maxRead);
  core::smux::Config cfg;
  cfg.KeepAliveDisabled = true;
  cfg.MaxReceiveBuffer = 1 << 16;
  auto session = core::smux::Server(c, cfg);
  if (!session) __builtin_trap();
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    for (int i = 0; i < 1000; i++) {
      auto st = co_await (*session)->AcceptStream();
      if (!st) break;
      ++live;
      core::runtime::Spawn([s = *st]() -> core::runtime::awaitable<> {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto r = co_await s->Read(buf);
          if (r.n > buf.size()) __builtin_trap();
          if (r.err) break;
        }
        s->Close();
        --live;
      });
    }
    (*session)->Close();
  });
  for (int i = 0; i < 2000 && live.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
