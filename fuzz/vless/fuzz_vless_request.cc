// One stream of the core's VLESS request service, from an untrusted client:
// the version, the user id, the addons (protocol buffers), the command, the
// port and the address, then a stream, UDP frames or a Mux.Cool session.
//
// Input: [flags] [client bytes]
//   flags bits 0-2: how many bytes a client read gives at most (7 when clear, down to 1).
//   flags bit 3: the client bytes follow version 0 and the configured user's id
//                (so that the parsers behind the user check are reached).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/common/buf/buffer.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/utils.h"
#include "core/listener/sing_vless/service.h"
#include "fuzz/socks/fuzz_conn.h"

using core::network::awaitable;
namespace sing = core::listener::sing;

namespace {

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
std::atomic<int> live{0};

// Reads each stream to its end and answers; echoes each datagram until the
// flow fails.
class EchoHandler final : public core::vmess::Handler {
 public:
  awaitable<core::Error> NewConnection(core::Context ctx, core::network::ConnPtr conn,
                                       sing::InboundContext metadata) override {
    ++live;
    const std::string* user = ctx.Value(sing::kLibraryUser);
    if (user == nullptr || *user != "user") __builtin_trap();
    if (metadata.Destination.fqdn.size() > 255) __builtin_trap();
    uint8_t buf[512];
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > sizeof buf) __builtin_trap();
      if (r.n == 0 || r.err) break;
    }
    (void)co_await conn->Write(std::span<const uint8_t>(buf, 16));
    conn->Close();
    --live;
    co_return core::Error();
  }
  awaitable<core::Error> NewPacketConnection(core::Context, sing::PacketConnPtr conn, sing::InboundContext) override {
    ++live;
    for (int i = 0; i < 1000; i++) {
      core::buf::Buffer b = core::buf::Buffer::NewSize(600);
      const size_t room = b.FreeLen();
      auto r = co_await conn->ReadPacket(b);
      if (r.err) break;
      if (b.Len() > room) __builtin_trap();
      (void)co_await conn->WritePacket(std::move(b), r.destination);
    }
    conn->Close();
    --live;
    co_return core::Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto service = [] {
    auto s = std::make_shared<core::listener::sing_vless::Service>(std::make_shared<EchoHandler>());
    s->UpdateUsers({"user", "vision"}, {std::string(kUser), "vision's password"}, {"", "xtls-rprx-vision"});
    return s;
  }();
  const size_t maxRead = 7 - (data[0] & 7) % 7;
  std::string bytes;
  if (data[0] & 8) {
    bytes.push_back('\0');
    const auto id = core::utils::UUIDMap(kUser).Bytes();
    bytes.append(id.begin(), id.end());
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  auto client = std::make_shared<fuzzing::InputConn>(std::make_shared<const std::string>(std::move(bytes)), maxRead);
  core::runtime::RunSync([&]() -> awaitable<void> {
    core::Context ctx = core::Background();
    sing::InboundContext md;
    core::Error e = co_await service->NewConnection(ctx, client, md);
    if (e) client->Close();
  });
  for (int i = 0; i < 2000 && live.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
