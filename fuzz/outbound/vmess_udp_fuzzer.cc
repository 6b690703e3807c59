// What a VMess server sends back on the outbound's UDP flows, after the
// response header: Mux.Cool frames of an XUDP session (any status, network,
// address and length, cut anywhere), or datagrams with packet addresses. The
// tunnel side reads until the stream ends; every datagram it gets has an
// address and fits the buffer, and no task is left behind.
//
// Input: [flags] [stream bytes]
//   flags bit 0: packet addresses (else XUDP); bits 1-3: the most bytes one
//   read of the stream gives, less one, in 64-byte steps.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/vmess.h"
#include "core/common/netip/net_addr.h"
#include "core/common/runtime/runtime.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool packetAddr = data[0] & 1;
  const size_t maxRead = 1 + ((data[0] >> 1) & 7) * 64;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = std::make_shared<fuzzing::InputConn>(owned, maxRead);
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    core::network::PacketConnPtr pc;
    if (packetAddr) {
      pc = core::outbound::NewPacketAddrPacketConn(c);
    } else {
      auto mux = std::make_shared<core::vmess::MuxClient>(c);
      core::network::Socksaddr dest = core::network::Socksaddr::FromAddrPort(
          core::netip::AddrPort(*core::netip::ParseAddr("192.0.2.1"), 53));
      auto session = co_await mux->DialPacket(std::move(dest), true, {1, 2, 3, 4, 5, 6, 7, 8});
      if (!session) {
        (void)mux->Close();
        co_return;
      }
      pc = core::outbound::NewXUDPPacketConn(mux, *session, c);
      // The session opens with its first datagram.
      const uint8_t hello[] = {'h', 'i'};
      auto to = core::netip::NewUDPAddr(*core::netip::ParseAddr("192.0.2.1"), 53);
      co_await pc->WriteTo(hello, to);
    }
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 1000; i++) {
      auto r = co_await pc->ReadFrom(buf);
      if (r.err) break;
      if (r.n > buf.size() || !r.addr) __builtin_trap();
    }
    pc->Close();
  });
  return 0;
}
