// One accepted connection of the core's own Shadowsocks server, from an
// untrusted client, with the method without encryption ("dummy") so that the
// input reaches the target address parser as it stands: any address type,
// length and port, cut anywhere, then the stream's payload. A connection that
// reaches the tunnel carries the parsed target and the bytes behind it.
//
// Input: [flags] [client bytes]
//   flags bits 0-2: how many bytes a client read gives at most (7 when clear, down to 1).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/constant/listener.h"
#include "core/listener/shadowsocks/server.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/cipher.h"
#include "fuzz/socks/fuzz_conn.h"

using core::network::awaitable;

namespace {

std::atomic<int> liveUpstreams{0};

// Plays every target: reads the stream to its end, answers, closes.
class EchoTunnel final : public core::constant::InboundHandler {
 public:
  awaitable<void> HandleTCPConn(core::network::ConnPtr conn, core::constant::MetadataPtr m) override {
    ++liveUpstreams;
    // A name of the address format is at most 255 bytes.
    if (m->Host.size() > 255) __builtin_trap();
    uint8_t buf[512];
    size_t seen = 0;
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > sizeof buf) __builtin_trap();
      seen += r.n;
      if (r.n == 0 || r.err) break;
    }
    (void)seen;
    (void)co_await conn->Write(std::span<const uint8_t>(buf, 16));
    conn->Close();
    --liveUpstreams;
  }
  awaitable<void> HandleUDPPacket(core::constant::UDPPacketPtr, core::constant::MetadataPtr) override { co_return; }
  core::constant::NatTablePtr NatTable() const override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto cipher = [] {
    core::log::SetLevel(core::log::LogLevel::Error);
    return *core::shadowsocks::PickCipher("dummy", {}, "");
  }();
  static const auto tunnel = std::make_shared<EchoTunnel>();
  static const auto handler = [] {
    core::listener::sing::ListenerConfig lc;
    lc.Tunnel = tunnel;
    lc.Type = core::constant::SHADOWSOCKS;
    return core::listener::sing::NewListenerHandler(std::move(lc)).first;
  }();
  const size_t maxRead = 7 - (data[0] & 7) % 7;
  // The client's bytes are owned by its stream: a task of the bridge may still read after this input.
  auto client = std::make_shared<fuzzing::InputConn>(
      std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1), maxRead);
  core::runtime::RunSync([&]() -> awaitable<void> {
    co_await core::listener::shadowsocks::Listener::HandleConn(client, cipher, handler, {});
  });
  for (int i = 0; i < 2000 && liveUpstreams.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
