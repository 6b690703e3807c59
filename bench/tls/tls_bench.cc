// The core's own TLS engine against OpenSSL's libssl in the same run: client and
// server handshakes on loopback TCP pairs against an in-process peer of the other
// kind (X25519, ECDSA P-256, TLS_AES_128_GCM_SHA256), and 16 KiB records sealed
// and opened. The CPU of the whole process is measured, the peer's share included:
// the peer is the same for both kinds, so the difference is the engine's.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/tls.h"

namespace {
namespace rt = core::runtime;
namespace engine = core::tls::engine;
using core::Background;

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
  std::shared_ptr<core::ca::ServerTLSConfig> server = [this] {
    auto c = std::make_shared<core::ca::ServerTLSConfig>();
    c->Certificates = {leaf.Pair({})};
    return c;
  }();
  core::ca::SslCtxPtr serverCtx = [this] {
    auto ctx = core::ca::NewServerContext(server);
    SSL_CTX_set_ciphersuites(ctx->get(), "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx->get(), "X25519");
    SSL_CTX_set_num_tickets(ctx->get(), 0);
    return std::move(*ctx);
  }();
  engine::ServerOptions serverOptions{{engine::kTLS_AES_128_GCM_SHA256}, {engine::kGroupX25519}, {}, nullptr, {}, {}};
};

Fixture& F() {
  static Fixture f;
  return f;
}

// One handshake of the chosen client (engine or OpenSSL; with `fingerprint`, the
// engine with that profile's hello) against the chosen server.
bool Handshake(bool engineClient, bool engineServer, const char* fingerprint = nullptr) {
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  auto server = rt::SpawnFuture([](core::network::ConnPtr b, bool engineServer) -> rt::awaitable<bool> {
    if (engineServer) {
      auto s = co_await engine::Server(Background(), b, F().server, F().serverOptions);
      if (s.ok()) (*s)->Close();
      co_return s.ok();
    }
    auto s = co_await core::tls::Server(Background(), b, F().serverCtx.get());
    if (s.ok()) (*s)->Close();
    co_return s.ok();
  }(b, engineServer));
  bool ok = rt::RunSync([](core::network::ConnPtr a, bool engineClient, const char* fp) -> rt::awaitable<bool> {
    if (fp != nullptr) {
      auto c = co_await core::tls::UClient(a, F().client, *core::tls::GetFingerprint(fp))->Handshake(Background());
      if (c.ok()) (*c)->Close();
      co_return c.ok();
    }
    if (engineClient) {
      auto c = co_await engine::Client(Background(), a, F().client);
      if (c.ok()) (*c)->Close();
      co_return c.ok();
    }
    auto c = co_await core::tls::Client(Background(), a, F().client);
    if (c.ok()) (*c)->Close();
    co_return c.ok();
  }(a, engineClient, fingerprint));
  return server.get() && ok;
}

void BM_TlsClientHandshake(benchmark::State& state, bool engineClient) {
  for (auto _ : state) {
    if (!Handshake(engineClient, false)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TlsClientHandshake, engine, true)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_TlsClientHandshake, openssl, false)->MeasureProcessCPUTime();

// Chrome's hello: an X25519MLKEM768 share drawn beside the X25519 one (the server
// takes X25519), GREASE, a shuffled order and the ECH GREASE body.
void BM_TlsClientHandshakeChrome(benchmark::State& state) {
  for (auto _ : state) {
    if (!Handshake(true, false, "chrome")) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsClientHandshakeChrome)->Name("BM_TlsClientHandshake/engine_chrome")->MeasureProcessCPUTime();

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::mlkem::DecapsulationKey::Generate());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  auto dk = *engine::mlkem::DecapsulationKey::Generate();
  for (auto _ : state) benchmark::DoNotOptimize(engine::mlkem::Encapsulate(dk.EncapsulationKey()));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  auto dk = *engine::mlkem::DecapsulationKey::Generate();
  auto enc = *engine::mlkem::Encapsulate(dk.EncapsulationKey());
  for (auto _ : state) benchmark::DoNotOptimize(dk.Decapsulate(enc.Ciphertext));
}
BENCHMARK(BM_MlKem768Decaps);

void BM_TlsServerHandshake(benchmark::State& state, bool engineServer) {
  for (auto _ : state) {
    if (!Handshake(false, engineServer)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TlsServerHandshake, engine, true)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_TlsServerHandshake, openssl, false)->MeasureProcessCPUTime();

// 16 KiB records: sealed by one side and opened by the other.
void BM_TlsRecordsEngine(benchmark::State& state, uint16_t suite) {
  const engine::Suite& s = *engine::SuiteByID(suite);
  engine::Bytes secret(32, 0x42);
  engine::RecordProtection out(s, secret), in(s, secret);
  engine::Bytes data(16384, 'r');
  for (auto _ : state) {
    auto rec = out.Seal(engine::ContentType::kApplicationData, data);
    engine::Bytes body(rec->begin() + 5, rec->end());
    auto type = in.Open(engine::ByteView(*rec).first(5), body);
    if (!type.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK_CAPTURE(BM_TlsRecordsEngine, aes128gcm, engine::kTLS_AES_128_GCM_SHA256)->Name("BM_TlsRecords/engine/aes128gcm");
BENCHMARK_CAPTURE(BM_TlsRecordsEngine, chacha20poly1305, engine::kTLS_CHACHA20_POLY1305_SHA256)
    ->Name("BM_TlsRecords/engine/chacha20poly1305");

// libssl's records: an SSL client and server on memory BIOs, SSL_write on one and
// SSL_read on the other.
void BM_TlsRecordsOpenSSL(benchmark::State& state, const char* suite) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(cctx, suite);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(F().serverCtx.get());
  SSL_set_ciphersuites(s, suite);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 1 << 20, &sb, 1 << 20);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  for (int i = 0; i < 20 && (SSL_is_init_finished(c) == 0 || SSL_is_init_finished(s) == 0); ++i) {
    SSL_do_handshake(c);
    SSL_do_handshake(s);
  }
  std::vector<uint8_t> data(16384, 'r'), got(16384);
  if (SSL_is_init_finished(c) == 0) state.SkipWithError("handshake failed");
  for (auto _ : state) {
    if (SSL_write(c, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      state.SkipWithError("write failed");
      break;
    }
    size_t n = 0;
    while (n < got.size()) {
      int r = SSL_read(s, got.data() + n, static_cast<int>(got.size() - n));
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
}
BENCHMARK_CAPTURE(BM_TlsRecordsOpenSSL, aes128gcm, "TLS_AES_128_GCM_SHA256")->Name("BM_TlsRecords/openssl/aes128gcm");
BENCHMARK_CAPTURE(BM_TlsRecordsOpenSSL, chacha20poly1305, "TLS_CHACHA20_POLY1305_SHA256")
    ->Name("BM_TlsRecords/openssl/chacha20poly1305");

}  // namespace
// Idle connections: N OpenSSL client/server pairs over loopback TCP, each having
// carried one small exchange and now parked in a read, as a relay leaves a tunnel
// between bursts. The heap held per TLS end (client and server counted apart)
// beside the same pairs without TLS.
rt::awaitable<void> Park(core::network::ConnPtr c) {
  std::vector<uint8_t> b(512);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.err) co_return;
  }
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// The TLS handshake over a TCP pair: the client end over `a`, the server end
// over `b`; null for an end whose handshake failed.
static std::pair<core::network::ConnPtr, core::network::ConnPtr> TlsPair(core::network::ConnPtr a, core::network::ConnPtr b) {
  auto server = rt::SpawnFuture([](core::network::ConnPtr b) -> rt::awaitable<core::network::ConnPtr> {
    auto s = co_await core::tls::Server(Background(), b, F().serverCtx.get());
    co_return s.ok() ? core::network::ConnPtr(*s) : nullptr;
  }(std::move(b)));
  auto c = rt::RunSync([](core::network::ConnPtr a) -> rt::awaitable<core::network::ConnPtr> {
    auto c = co_await core::tls::Client(Background(), a, F().client);
    co_return c.ok() ? core::network::ConnPtr(*c) : nullptr;
  }(std::move(a)));
  return {c, server.get()};
}

void BM_TlsIdleConn(benchmark::State& state, bool useTls) {
  constexpr int kPairs = 200;
  for (auto _ : state) {
    std::vector<core::network::ConnPtr> held;
    std::vector<std::pair<core::network::ConnPtr, core::network::ConnPtr>> raw;
    for (int i = 0; i < kPairs; i++) raw.push_back(rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor())));
    const size_t before = HeapInUse();
    for (auto& [a, b] : raw) {
      if (!useTls) {
        held.push_back(a);
        held.push_back(b);
        continue;
      }
      auto [c, s] = TlsPair(a, b);
      if (!c || !s) {
        state.SkipWithError("handshake failed");
        return;
      }
      held.push_back(c);
      held.push_back(s);
    }
    // One request and answer each way, then every end waits in a read.
    for (size_t i = 0; i + 1 < held.size(); i += 2) {
      std::vector<uint8_t> msg(300, 'q');
      rt::RunSync([](core::network::ConnPtr c, core::network::ConnPtr s, std::vector<uint8_t> m) -> rt::awaitable<void> {
        co_await c->Write(m);
        co_await core::network::ReadFull(*s, m);
        co_await s->Write(m);
        co_await core::network::ReadFull(*c, m);
      }(held[i], held[i + 1], msg));
    }
    for (auto& c : held) rt::Spawn(rt::GetExecutor(), Park(c));
    rt::RunSync([]() -> rt::awaitable<void> { co_await rt::Sleep(std::chrono::milliseconds(50)); }());
    const size_t after = HeapInUse();
    state.counters["bytes_per_end"] = static_cast<double>(after - before) / static_cast<double>(held.size());
    for (auto& c : held) c->Close();
    for (auto& [a, b] : raw) {
      a->Close();
      b->Close();
    }
    rt::RunSync([]() -> rt::awaitable<void> { co_await rt::Sleep(std::chrono::milliseconds(50)); }());
  }
}
BENCHMARK_CAPTURE(BM_TlsIdleConn, tls, true)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, tcp, false)->Iterations(3)->Unit(benchmark::kMillisecond);

// One connection's bulk throughput through the OpenSSL layer: the client writes
// 32 KiB blocks, the server reads them.
void BM_TlsStream(benchmark::State& state) {
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  auto [c, s] = TlsPair(a, b);
  if (!c || !s) {
    state.SkipWithError("handshake failed");
    return;
  }
  constexpr size_t kBlock = 32 * 1024, kPerIter = 8 * 1024 * 1024;
  for (auto _ : state) {
    auto reader = rt::SpawnFuture([](core::network::ConnPtr s) -> rt::awaitable<size_t> {
      std::vector<uint8_t> b(kBlock);
      size_t got = 0;
      while (got < kPerIter) {
        auto r = co_await s->Read(b);
        if (r.err) break;
        got += r.n;
      }
      co_return got;
    }(s));
    rt::RunSync([](core::network::ConnPtr c) -> rt::awaitable<void> {
      std::vector<uint8_t> b(kBlock, 'x');
      for (size_t sent = 0; sent < kPerIter; sent += kBlock) co_await c->Write(b);
    }(c));
    if (reader.get() != kPerIter) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPerIter));
  c->Close();
  s->Close();
}
BENCHMARK(BM_TlsStream)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
