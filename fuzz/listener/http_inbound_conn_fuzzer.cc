// A whole client connection on the mixed port, from an untrusted client, with
// an untrusted server behind the tunnel: the first protocol byte picks SOCKS4,
// SOCKS5 or HTTP; an HTTP client's requests are served to their end (CONNECT,
// forwarding with keep-alive, Basic auth), and every connection the tunnel gets
// is answered with the input's server reply.
//
// Input: [flags] [reply length, 2 bytes big-endian] [server reply] [client bytes]
//   flags bit 0: the port asks for a user ("alice" / "s3cret").
//   flags bits 1-3: how many bytes a client read gives at most (7 when clear, down to 1).
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/component/auth/authenticator.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/listener.h"
#include "core/listener/auth/auth.h"
#include "core/listener/mixed/mixed.h"
#include "core/log/log.h"
#include "fuzz/socks/fuzz_conn.h"

using core::network::awaitable;

namespace {

std::atomic<int> liveUpstreams{0};

// Plays the server every connection reaches: reads what the inbound sends (up
// to the end of a request head, or its end), answers with the reply, closes.
class ReplyTunnel final : public core::constant::InboundHandler {
 public:
  explicit ReplyTunnel(std::string reply) : reply_(std::move(reply)) {}
  awaitable<void> HandleTCPConn(core::network::ConnPtr conn, core::constant::MetadataPtr) override {
    ++liveUpstreams;
    std::string seen;
    uint8_t buf[512];
    while (seen.size() < (64u << 10) && seen.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await conn->Read(buf);
      if (r.n == 0 || r.err) break;
      seen.append(reinterpret_cast<const char*>(buf), r.n);
    }
    // Like a server behind a real relay, it goes on reading (a body that is
    // still coming) while it answers: the stream to the inbound is unbuffered.
    ++liveUpstreams;
    core::runtime::Spawn(Drain(conn));
    (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()));
    conn->Close();
    --liveUpstreams;
  }
  static core::runtime::awaitable<void> Drain(core::network::ConnPtr conn) {
    uint8_t buf[512];
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n == 0 || r.err) break;
    }
    --liveUpstreams;
  }
  awaitable<void> HandleUDPPacket(core::constant::UDPPacketPtr, core::constant::MetadataPtr) override { co_return; }
  core::constant::NatTablePtr NatTable() const override { return nullptr; }

 private:
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool withUser = (data[0] & 1) != 0;
  const size_t replyLen = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
  std::string reply(reinterpret_cast<const char*>(data + 3), replyLen);
  // The client's bytes are owned by its stream: a task of the inbound may still read after this input.
  const size_t maxRead = 7 - ((data[0] >> 1) & 7) % 7;
  auto client = std::make_shared<fuzzing::InputConn>(
      std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 3 + replyLen), size - 3 - replyLen),
      maxRead);

  static const auto users = [] {
    core::log::SetLevel(core::log::LogLevel::Warning);  // no line per refused login
    return core::listener::auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  }();
  auto store = withUser ? users : core::listener::auth::NoAuthStore();
  auto tunnel = std::make_shared<ReplyTunnel>(std::move(reply));
  core::runtime::RunSync([&]() -> awaitable<void> {
    co_await core::listener::mixed::HandleConn(client, tunnel, store, {});
  });
  // Forwarded requests reach the tunnel from tasks of their own; let them end so
  // that one input's work does not run into the next one's.
  for (int i = 0; i < 2000 && liveUpstreams.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
