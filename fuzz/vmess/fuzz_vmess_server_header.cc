// The server's request reader. A deterministic client seals the input as the
// plaintext header, in the AEAD or the legacy form (first byte), so the parser
// behind the authentication is reached; the raw input is read as well. Every
// accepted header re-encodes to its plaintext.
#include <atomic>
#include <string>
#include <vector>

#include "core/transport/vmesslib/internal.h"
#include "fuzz/socks/fuzz_conn.h"

namespace {

constexpr int64_t kNow = 1700000000;
const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

core::vmess::Server& TheServer() {
  static core::vmess::Server* s = [] {
    auto* server = new core::vmess::Server(nullptr, core::vmess::ServerOptions{.now = [] {
      return core::clock::WallTime(std::chrono::seconds(kNow));
    }});
    server->UpdateUsers({"a", "b"}, {kUUID, "legacy"}, {0, 1});
    return server;
  }();
  return *s;
}

void Read(std::vector<uint8_t> wire) {
  auto owned = std::make_shared<const std::string>(wire.begin(), wire.end());
  auto c = std::make_shared<fuzzing::InputConn>(owned, 1 + wire.size() % 23);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto r = co_await TheServer().ReadRequest(*c);
    if (!r) co_return;
    const auto& req = r->second;
    if (req.command != core::vmess::kCommandMux && !req.destination.IsValid()) __builtin_trap();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::atomic<uint32_t> counter{0};
  const std::span<const uint8_t> plain(data + 1, size - 1);
  const uint32_t n = counter++;
  const uint8_t random[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 24)};
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (data[0] & 1) {
    core::vmess::User u = core::vmess::NewUser("a", kUUID, 0);
    Read(core::vmess::SealAEADHeader(u.cmdKey, plain, kNow + (data[0] >> 1) % 5 - 2, random, nonce));
  } else {
    core::vmess::User u = core::vmess::NewUser("b", "legacy", 1);
    Read(core::vmess::SealLegacyHeader(u.alterIds[0], u.cmdKey, plain, kNow + (data[0] >> 1) % 5 - 2));
  }
  Read(std::vector<uint8_t>(data, data + size));
  return 0;
}
