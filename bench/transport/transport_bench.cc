// One stream between our own halves over loopback TLS: TLS alone, WebSocket
// over TLS (our client, the HTTP front's server) and the gRPC tunnel over TLS
// (our client pool, the front's HTTP/2 duplex server), side by side in one run.
// Each iteration sends 256 KiB and waits for the server's one-byte receipt.
// Also TCP alone and WebSocket over plain TCP (a server behind a TLS front),
// and downloads (a batch from the server per one-byte request) over TLS alone
// and gun+TLS.
// Also the server-side WebSocket frame write with its heap allocations.
#include <benchmark/benchmark.h>

#include <functional>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <future>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/tls/tls.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/front.h"
#include "core/transport/vmess/websocket.h"

namespace {

namespace rt = core::runtime;
using core::Background;
using core::network::awaitable;
using core::network::ConnPtr;
using core::network::IOResult;

constexpr size_t kBatch = 256 * 1024;
constexpr size_t kPiece = 16 * 1024;

struct Fixture {
  core::catest::Issued root = core::catest::MakeCA("Bench Root");
  core::catest::Issued leaf = core::catest::MakeLeaf(&root, "example.test");
  std::shared_ptr<core::ca::TLSConfig> client = [this] {
    auto c = std::make_shared<core::ca::TLSConfig>();
    c->ServerName = "example.test";
    c->RootCAs = core::ca::CertPool::New();
    c->RootCAs->AddCert(root.cert);
    return c;
  }();
  core::ca::SslCtxPtr serverCtx = [this] {
    auto s = std::make_shared<core::ca::ServerTLSConfig>();
    s->Certificates = {leaf.Pair({})};
    auto ctx = core::ca::NewServerContext(s);
    SSL_CTX_set_ciphersuites(ctx->get(), "TLS_AES_128_GCM_SHA256");
    return std::move(*ctx);
  }();
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The server's side of every kind: reads, and after each batch a receipt.
awaitable<void> Receipts(ConnPtr c) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  for (;;) {
    IOResult r = co_await c->Read(b);
    got += r.n;
    while (got >= kBatch) {
      got -= kBatch;
      static const uint8_t ack[1] = {1};
      if ((co_await c->Write(ack)).err) co_return;
    }
    if (r.err) co_return;
  }
}

// The other direction: after each one-byte request, a batch from the server.
awaitable<void> Batches(ConnPtr c) {
  std::vector<uint8_t> piece(kPiece, 9);
  uint8_t req[1];
  for (;;) {
    if ((co_await c->Read(req)).err) co_return;
    for (size_t sent = 0; sent < kBatch; sent += kPiece) {
      if ((co_await c->Write(piece)).err) co_return;
    }
  }
}

// A TLS pair over loopback TCP: the client's end and the server's.
std::pair<ConnPtr, ConnPtr> TLSPair() {
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  auto server = rt::SpawnFuture([](ConnPtr b) -> rt::awaitable<ConnPtr> {
    auto s = co_await core::tls::Server(Background(), b, F().serverCtx.get());
    co_return s ? ConnPtr(*s) : nullptr;
  }(b));
  ConnPtr client = rt::RunSync([](ConnPtr a) -> rt::awaitable<ConnPtr> {
    auto c = co_await core::tls::Client(Background(), a, F().client);
    co_return c ? ConnPtr(*c) : nullptr;
  }(a));
  return {client, server.get()};
}

double ProcessCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs one round per iteration, each moving kBatch bytes through c, and reports the
// bytes and CPU seconds per GB: both halves' threads are this process's, and a
// loaded machine disturbs that less than the rate.
void RunRounds(benchmark::State& state, ConnPtr c, const std::function<rt::awaitable<bool>(ConnPtr)>& round) {
  if (!c) {
    state.SkipWithError("no stream");
    return;
  }
  const double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    if (!rt::RunSync(round(c))) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  const double gb = static_cast<double>(state.iterations() * kBatch) / 1e9;
  if (gb > 0) state.counters["cpu_s/GB"] = (ProcessCPUSeconds() - cpu0) / gb;
  c->Close();
}

// Each round writes a batch in pieces and waits for the one-byte receipt.
rt::awaitable<bool> UploadRound(ConnPtr c, const std::vector<uint8_t>* piece) {
  for (size_t sent = 0; sent < kBatch; sent += kPiece) {
    if ((co_await c->Write(*piece)).err) co_return false;
  }
  uint8_t ack[1];
  co_return !(co_await c->Read(ack)).err;
}

void Stream(benchmark::State& state, ConnPtr c) {
  std::vector<uint8_t> piece(kPiece, 7);
  RunRounds(state, c, [&piece](ConnPtr c) { return UploadRound(c, &piece); });
}

// Each round asks for a batch and reads it.
rt::awaitable<bool> DownloadRound(ConnPtr c, std::vector<uint8_t>* buf) {
  static const uint8_t req[1] = {1};
  if ((co_await c->Write(req)).err) co_return false;
  for (size_t got = 0; got < kBatch;) {
    IOResult r = co_await c->Read(*buf);
    got += r.n;
    if (r.err) co_return false;
  }
  co_return true;
}

void Download(benchmark::State& state, ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  RunRounds(state, c, [&buf](ConnPtr c) { return DownloadRound(c, &buf); });
}

void BM_StreamTLS(benchmark::State& state) {
  auto [client, server] = TLSPair();
  if (server) rt::Spawn(Receipts(server));
  Stream(state, client);
}
BENCHMARK(BM_StreamTLS)->UseRealTime();

void BM_StreamWebsocketTLS(benchmark::State& state) {
  auto front = *core::vmess::HTTPFront::New({.WsPath = "/ws"}, Receipts);
  auto [client, server] = TLSPair();
  if (server) front->ServeConn(server);
  ConnPtr ws;
  if (client) {
    ws = rt::RunSync([](ConnPtr c) -> rt::awaitable<ConnPtr> {
      core::vmess::WebsocketConfig cfg{.Host = "example.test", .Port = "443", .Path = "/ws"};
      auto w = co_await core::vmess::StreamWebsocketConn(Background(), c, cfg);
      co_return w ? *w : nullptr;
    }(client));
  }
  Stream(state, ws);
  front->Close();
}
BENCHMARK(BM_StreamWebsocketTLS)->UseRealTime();

// The WebSocket server behind a front that ends TLS (nginx, a CDN): frames
// over plain TCP, beside TCP alone.
void BM_StreamTCP(benchmark::State& state) {
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  rt::Spawn(Receipts(b));
  Stream(state, a);
}
BENCHMARK(BM_StreamTCP)->UseRealTime();

void BM_StreamWebsocketTCP(benchmark::State& state) {
  auto front = *core::vmess::HTTPFront::New({.WsPath = "/ws"}, Receipts);
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  front->ServeConn(b);
  ConnPtr ws = rt::RunSync([](ConnPtr c) -> rt::awaitable<ConnPtr> {
    core::vmess::WebsocketConfig cfg{.Host = "example.test", .Port = "80", .Path = "/ws"};
    auto w = co_await core::vmess::StreamWebsocketConn(Background(), c, cfg);
    co_return w ? *w : nullptr;
  }(a));
  Stream(state, ws);
  front->Close();
}
BENCHMARK(BM_StreamWebsocketTCP)->UseRealTime();

// gun over TLS to an HTTP front whose tunnels `serve` answers; `run` drives the
// client's end (Stream or Download).
void GunTLS(benchmark::State& state, awaitable<void> (*serve)(ConnPtr), void (*run)(benchmark::State&, ConnPtr)) {
  auto front = *core::vmess::HTTPFront::New({.GrpcServiceName = "svc"}, serve);
  auto [client, server] = TLSPair();
  if (server) front->ServeConn(server);
  core::gun::DialFunc dial = [c = client](core::Context) -> awaitable<core::Result<ConnPtr>> { co_return c; };
  auto transport = core::gun::Transport::New(dial, nullptr, {.ServiceName = "svc", .Host = "example.test"});
  run(state, client ? transport->Dial() : nullptr);
  transport->Close();
  front->Close();
}

void BM_StreamGunTLS(benchmark::State& state) { GunTLS(state, Receipts, Stream); }
BENCHMARK(BM_StreamGunTLS)->UseRealTime();

// Downloads: TLS alone and gun+TLS, the server's writes.
void BM_DownloadTLS(benchmark::State& state) {
  auto [client, server] = TLSPair();
  if (server) rt::Spawn(Batches(server));
  Download(state, client);
}
BENCHMARK(BM_DownloadTLS)->UseRealTime();

void BM_DownloadGunTLS(benchmark::State& state) { GunTLS(state, Batches, Download); }
BENCHMARK(BM_DownloadGunTLS)->UseRealTime();

// Swallows writes.
class Sink final : public core::network::Conn {
 public:
  awaitable<IOResult> Read(std::span<uint8_t>) override { co_return IOResult{0, core::ErrEOF}; }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { co_return IOResult{p.size(), {}}; }
  awaitable<core::Error> WriteBuffer(core::buf::Buffer b) override {
    b.Release();
    co_return core::Error();
  }
  core::Error Close() override { return {}; }
  core::network::AddrPtr LocalAddr() const override { return nullptr; }
  core::network::AddrPtr RemoteAddr() const override { return nullptr; }
  core::Error SetReadDeadline(core::network::Time) override { return {}; }
  core::Error SetWriteDeadline(core::network::Time) override { return {}; }
};

// Server-side frames (unmasked) from prepared buffers; "allocs/frame" counts
// heap allocations.
void BM_ServerFrameWriteBuffer(benchmark::State& state) {
  auto c = core::vmess::NewWebsocketConn(std::make_shared<Sink>(), false);
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t allocs = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    for (auto _ : state) {
      core::buf::Buffer b = core::buf::Buffer::NewSize(core::vmess::kWebsocketHeadroom + n);
      b.Resize(core::vmess::kWebsocketHeadroom, n);
      const uint64_t before = benchlib::gAllocs.load();
      benchmark::DoNotOptimize(co_await c->WriteBuffer(std::move(b)));
      allocs += benchlib::gAllocs.load() - before;
    }
  }, boost::asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ServerFrameWriteBuffer)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
