// One connection of the core's own Trojan server after its carrier, from an
// untrusted client: the key, the line end, the command, the target, then a
// stream, UDP frames or a multiplexed session with requests inside.
//
// Input: [flags] [client bytes]
//   flags bits 0-2: how many bytes a client read gives at most (7 when clear, down to 1).
//   flags bit 3: the client bytes follow the key of the user's password and a line end
//                (so that the parsers behind authentication are reached).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/constant/listener.h"
#include "core/listener/sing/sing.h"
#include "core/listener/trojan/server.h"
#include "core/log/log.h"
#include "core/transport/trojan/trojan.h"
#include "fuzz/socks/fuzz_conn.h"

using core::network::awaitable;

namespace {

std::atomic<int> live{0};

// Reads each stream to its end and answers; echoes each datagram.
class EchoTunnel final : public core::constant::InboundHandler {
 public:
  awaitable<void> HandleTCPConn(core::network::ConnPtr conn, core::constant::MetadataPtr m) override {
    ++live;
    if (m->Host.size() > 255) __builtin_trap();
    if (m->InUser != "user") __builtin_trap();
    uint8_t buf[512];
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > sizeof buf) __builtin_trap();
      if (r.n == 0 || r.err) break;
    }
    (void)co_await conn->Write(std::span<const uint8_t>(buf, 16));
    conn->Close();
    --live;
  }
  awaitable<void> HandleUDPPacket(core::constant::UDPPacketPtr p, core::constant::MetadataPtr m) override {
    if (p->Data().size() > core::trojan::MaxPacketSize) __builtin_trap();
    std::vector<uint8_t> copy(p->Data().begin(), p->Data().end());
    (void)co_await p->WriteBack(copy, m->UDPAddr());
    p->Drop();
  }
  core::constant::NatTablePtr NatTable() const override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto tunnel = [] {
    core::log::SetLevel(core::log::LogLevel::Error);
    return std::make_shared<EchoTunnel>();
  }();
  static const auto service = [] {
    core::listener::sing::ListenerConfig lc;
    lc.Tunnel = tunnel;
    lc.Type = core::constant::TROJAN;
    auto handler = core::listener::sing::NewListenerHandler(std::move(lc)).first;
    core::listener::config::TrojanServer record;
    record.Users = std::vector<core::listener::config::TrojanUser>{{"user", "pw"}};
    return *core::listener::trojan::NewService(record, handler, tunnel);
  }();
  const size_t maxRead = 7 - (data[0] & 7) % 7;
  std::string bytes;
  if (data[0] & 8) {
    auto key = core::trojan::Key("pw");
    bytes.assign(key.begin(), key.end());
    bytes += "\r\n";
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  auto client = std::make_shared<fuzzing::InputConn>(std::make_shared<const std::string>(std::move(bytes)), maxRead);
  core::runtime::RunSync([&]() -> awaitable<void> { co_await service->HandleConn(client, {}); });
  for (int i = 0; i < 2000 && live.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
