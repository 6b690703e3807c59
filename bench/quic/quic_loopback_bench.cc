// Our QUIC client and server on loopback in one process: datagram round trips per
// second on one connection, and one bulk stream with the segmentation offload on and
// off (QUIC_GO_DISABLE_GSO), in bytes per second of both ends' CPU.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/ip/udp.hpp>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace {
using namespace core;
using namespace core::quic;
namespace rt = core::runtime;

// Port 0 gives the server and the client a port of their own. A failed bind comes back as a null
// pointer.
network::PacketConnPtr Loopback() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  return pc.ok() ? network::PacketConnPtr(*pc) : nullptr;
}

// A connected client and server in this process. The constructor reports failure through err, and
// client or server may then be null, so callers check err before they use either.
struct Pair {
  QuicConnPtr client, server;
  std::shared_ptr<Listener> listener;
  std::string err;
  explicit Pair(Config config) {
    // Static, so the certificates are made once and shared by all pairs of the process; leaf is
    // signed by root and therefore follows it.
    static catest::Issued root = catest::MakeCA("Quic Bench Root");
    static catest::Issued leaf = catest::MakeLeaf(&root, "example.test");
    auto stls = std::make_shared<ca::ServerTLSConfig>();
    stls->Certificates = {leaf.Pair({})};
    stls->NextProtos = {"b"};
    auto ctls = std::make_shared<ca::TLSConfig>();
    ctls->ServerName = "example.test";
    ctls->RootCAs = ca::CertPool::New();
    ctls->RootCAs->AddCert(root.cert);
    ctls->NextProtos = {"b"};
    // The same config goes to the listener and to Dial, so an option such as EnableDatagrams holds
    // at both ends.
    auto l = Listener::Listen({Loopback()}, stls, config);
    if (!l.ok()) {
      err = l.error().Text();
      return;
    }
    listener = *l;
    err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      // Dial is awaited before Accept is called, so the handshake must finish without a waiting
      // Accept; the listener does its part in the background and Accept then picks up the finished
      // connection.
      auto c = co_await Dial(Background(), Loopback(), listener->Addr(), ctls, config);
      if (!c.ok()) co_return std::string(c.error().Text());
      client = *c;
      auto s = co_await listener->Accept(Background());
      if (!s.ok()) co_return std::string(s.error().Text());
      server = *s;
      co_return std::string();
    }());
  }
  // The constructor can return early, so both pointers are tested before use.
  ~Pair() {
    if (client) client->CloseWithError(0, "");
    if (listener) listener->Close();
  }
};

void BM_QuicDatagramRoundTrip(benchmark::State& state) {
  Config config;
  // QUIC datagrams have to be announced by the receiving end in the handshake, and here they
  // travel both ways.
  config.EnableDatagrams = true;
  Pair p(config);
  if (!p.err.empty()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  Bytes payload(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    std::string e = rt::RunSync([&]() -> rt::awaitable<std::string> {
      // One datagram is under way at a time, so this measures latency rather than throughput. A
      // hundred round trips share one RunSync, which spreads the cost of entering and leaving the
      // runtime.
      for (int i = 0; i < 100; ++i) {
        if (Error err = co_await p.client->SendDatagram(Background(), payload)) co_return std::string(err.Text());
        auto got = co_await p.server->ReceiveDatagram(Background());
        if (!got.ok()) co_return std::string(got.error().Text());
        if (Error err = co_await p.server->SendDatagram(Background(), *got)) co_return std::string(err.Text());
        auto back = co_await p.client->ReceiveDatagram(Background());
        if (!back.ok()) co_return std::string(back.error().Text());
      }
      co_return std::string();
    }());
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
  }
  // Counts round trips, not datagrams: 10 iterations make 1000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_QuicDatagramRoundTrip)->Arg(64)->Arg(1200)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 MiB per iteration on one stream; arg 1: segmentation offload off.
void BM_QuicBulkStream(benchmark::State& state) {
  // The variable is settled before the pair opens its sockets. The other branch clears it too, so
  // that a value inherited from the shell cannot turn the offload off in the row meant to have it.
  if (state.range(0)) {
    ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  } else {
    ::unsetenv("QUIC_GO_DISABLE_GSO");
  }
  Pair p(Config{});
  if (!p.err.empty()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  constexpr size_t kSize = 64 << 20;
  for (auto _ : state) {
    std::string e = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto st = co_await p.client->OpenStreamSync(Background());
      if (!st.ok()) co_return std::string(st.error().Text());
      StreamPtr w = *st;
      // The writer runs beside the reader because flow control can hold back writes until the
      // other end has read; one coroutine that wrote all 64 MiB first could stall. It takes w by
      // value and so keeps the stream itself.
      rt::Spawn([w]() -> rt::awaitable<void> {
        std::vector<uint8_t> chunk(1 << 20, 1);
        // 64 writes of 1 MiB reach kSize exactly, so no shorter last chunk is needed.
        for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
          if ((co_await w->Write(chunk)).err) break;
        }
        // Ends the stream, which lets the read loop finish. After a failed write it is reached as
        // well.
        w->CloseWrite();
      });
      auto in = co_await p.server->AcceptStream(Background());
      if (!in.ok()) co_return std::string(in.error().Text());
      std::vector<uint8_t> buf(1 << 16);
      size_t got = 0;
      for (;;) {
        auto r = co_await (*in)->Read(buf);
        // Added before the error is looked at, since a read may return its last bytes together
        // with the end of the stream.
        got += r.n;
        if (r.err) break;
      }
      // Any error ends the loop, so the byte count decides: a stream cut short gives "moved" and
      // the number of bytes that arrived.
      co_return got == kSize ? std::string() : "moved " + std::to_string(got);
    }());
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
  }
  // The client does the bulk sending, so its socket's counter shows whether segmentation was in
  // use. It covers all iterations of the row.
  state.counters["segmented_sends"] = static_cast<double>(p.client->SocketStats().SegmentedSends);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  ::unsetenv("QUIC_GO_DISABLE_GSO");
}
BENCHMARK(BM_QuicBulkStream)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
