// What may answer a client's first Initial before any keys agree: each chunk (a mode
// byte, a 2-byte big-endian length, the bytes) becomes a Version Negotiation packet for
// the client's IDs offering the chunk's versions, a Retry for them with the chunk's
// source ID and token under a valid integrity tag, or a raw datagram; after each the
// client sends what it has (a Retry's token in its next Initial), time moves on and its
// timers run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/common/quic/connection.h"
#include "core/common/quic/packet.h"
#include "core/component/ca/tls_config.h"

namespace {

using namespace core::quic;

// The connection's TLS task runs on a runtime thread, in real time.
template <class F>
void WaitUntil(F done, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "quic_client_retry_fuzzer: %s\n", what);
      std::abort();
    }
    std::this_thread::yield();
  }
}

void WaitForTls(Connection& c) {
  WaitUntil([&] { return !c.HandshakeBusy(); }, "the TLS task never came to wait");
}

// Closed as its owner would. That ends its TLS task, which holds the connection while
// it waits for the server and the TLS settings to its very end: the leak check that
// follows each input must find it gone. (Dropped unclosed, a waiting task and its
// connection would hold each other for good.)
void Finish(std::shared_ptr<Connection> c, const std::shared_ptr<const core::ca::TLSConfig>& tls, MonoTime now) {
  c->CloseWithError(0, "", now);
  WaitUntil([&] { return c.use_count() == 1 && tls.use_count() == 1; }, "the TLS task outlived its connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const core::ca::TLSConfig> tls = [] {
    auto t = std::make_shared<core::ca::TLSConfig>();
    t->ServerName = "example.test";
    t->NextProtos = {"fuzz"};
    return t;
  }();
  MonoTime now = 1'000'000'000;
  auto c = Connection::Client({}, tls, now);
  // The first Initial carries the ClientHello, which the TLS task writes when it runs.
  WaitForTls(*c);
  Bytes first = c->Send(now);
  auto h = ParseHeader(first, 0);
  if (!h.ok()) {
    Finish(std::move(c), tls, now);
    return 0;
  }
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3 && !c->Closed()) {
    uint8_t mode = in[0] % 3;
    size_t n = static_cast<size_t>(in[1]) << 8 | in[2];
    in = in.subspan(3);
    if (n > in.size()) n = in.size();
    ByteView chunk = in.first(n);
    in = in.subspan(n);
    Bytes d;
    if (mode == 0) {
      d = VersionNegotiation(h->DCID, h->SCID);
      d.resize(d.size() - 4);
      d.insert(d.end(), chunk.begin(), chunk.end());
    } else if (mode == 1) {
      size_t sl = chunk.empty() ? 0 : chunk[0] % 21;
      if (chunk.size() < 1 + sl) continue;
      d = {0xf0, 0, 0, 0, 1, h->SCID.len};
      d.insert(d.end(), h->SCID.View().begin(), h->SCID.View().end());
      d.push_back(static_cast<uint8_t>(sl));
      d.insert(d.end(), chunk.begin() + 1, chunk.end());  // the source ID, then the token
      auto tag = RetryIntegrityTag(h->DCID.View(), d);
      d.insert(d.end(), tag.begin(), tag.end());
    } else {
      d.assign(chunk.begin(), chunk.end());
    }
    c->Receive(d, now);
    WaitForTls(*c);
    for (int i = 0; i < 4 && !c->Send(now).empty(); ++i) {
    }
    now += 50 * kMillisecond;
    if (MonoTime t = c->NextTimeout(); t != 0 && t <= now) c->OnTimeout(now);
  }
  Finish(std::move(c), tls, now);
  return 0;
}
