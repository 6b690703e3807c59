// What a VLESS server sends the client: the response header (any version and
// addons length, cut anywhere) and then either stream bytes or UDP frames.
// Every read stays within its buffer; a failed packet connection stays failed.
//
// Input: [flags] [stream bytes]
//   flags bit 0: UDP frames (else a stream); bits 1-3: the most bytes one read of
//   the stream gives, less one, in 64-byte steps; bits 4-7: the datagram buffer
//   is 16 << that bytes.
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/transport/vless/vless.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool udp = data[0] & 1;
  const size_t maxRead = 1 + ((data[0] >> 1) & 7) * 64;
  const size_t bufSize = std::min<size_t>(size_t{16} << (data[0] >> 4), 65536);
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = std::make_shared<fuzzing::InputConn>(owned, maxRead);
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    core::vless::Client client(core::vless::UUID{}, std::nullopt);
    core::vless::DstAddr dst{udp, core::vless::kAtypIPv4, {192, 0, 2, 1}, 53, false};
    auto s = client.StreamConn(c, dst);
    if (!s) __builtin_trap();
    const uint8_t hello[] = {'h', 'i'};
    co_await (*s)->Write(hello);
    std::vector<uint8_t> buf(bufSize);
    if (!udp) {
      for (int i = 0; i < 1000; i++) {
        auto r = co_await (*s)->Read(buf);
        if (r.n > buf.size()) __builtin_trap();
        if (r.err) break;
      }
      co_return;
    }
    auto pc = client.NewPacketConn(*s, nullptr);
    bool failed = false;
    for (int i = 0; i < 1000; i++) {
      auto r = co_await pc->ReadFrom(buf);
      if (r.n > buf.size()) __builtin_trap();
      if (r.err) {
        if (failed && r.n != 0) __builtin_trap();
        if (failed) break;
        failed = true;
      } else if (failed) {
        __builtin_trap();  // a failure is for good
      }
    }
  });
  return 0;
}
