// The core's own TLS engine against OpenSSL's libssl in the same run: client and
// server handshakes on loopback TCP pairs against an in-process peer of the other
// kind (X25519, ECDSA P-256, TLS_AES_128_GCM_SHA256), and 16 KiB records sealed
// and opened. REALITY: the authenticated server handshake beside the engine's, and
// the fallback relay's throughput beside a direct connection. The CPU of the whole process is measured, the peer's share included:
// the peer is the same for both kinds, so the difference is the engine's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <future>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/tls.h"
#include "core/common/network/socket.h"
#include "core/common/utils/base64.h"
#include "core/listener/inner/inner.h"
#include "core/listener/reality/reality.h"
#include "core/adapter/outbound/builtin.h"
#include "core/tunnel/tunnel.h"
#include "tests/tunnel/fixture.h"
#include "bench/lib/smoke.h"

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

// REALITY. The site is a responder that answers every hello with one recorded
// answer of the fixture's OpenSSL server (ServerHello, change_cipher_spec and the
// protected flight), so that the site's own handshake, which runs elsewhere in real
// use, is not counted; the REALITY server reads it as it reads a site's.
struct Reality {
  core::tls::RealityConfig client;
  std::shared_ptr<core::listener::reality::Builder> server;
  std::shared_ptr<core::network::TCPListener> site;
  std::shared_ptr<const std::string> answer = std::make_shared<std::string>();
};

// A stream that keeps what is read from it.
struct Recording final : core::network::Conn {
  explicit Recording(core::network::ConnPtr c) : c(std::move(c)) {}
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await c->Read(p);
    read.append(reinterpret_cast<const char*>(p.data()), r.n);
    co_return r;
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override { return c->Write(p); }
  core::Error Close() override { return c->Close(); }
  core::network::AddrPtr LocalAddr() const override { return c->LocalAddr(); }
  core::network::AddrPtr RemoteAddr() const override { return c->RemoteAddr(); }
  core::Error SetReadDeadline(core::network::Time t) override { return c->SetReadDeadline(t); }
  core::Error SetWriteDeadline(core::network::Time t) override { return c->SetWriteDeadline(t); }
  core::network::ConnPtr c;
  std::string read;
};

// Reads the first record (the hello), then hands the stream to `then`.
rt::awaitable<bool> ReadHelloRecord(core::network::Conn& c) {
  std::vector<uint8_t> head(5);
  if ((co_await core::network::ReadFull(c, head)).err) co_return false;
  std::vector<uint8_t> body(static_cast<size_t>(head[3]) << 8 | head[4]);
  co_return !(co_await core::network::ReadFull(c, body)).err;
}

rt::awaitable<void> Drain(core::network::ConnPtr c) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.err) break;
  }
  c->Close();
}

Reality& R() {
  static Reality* r = [] {
    auto* out = new Reality();
    // The server's X25519 key.
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &k);
    EVP_PKEY_CTX_free(kc);
    uint8_t priv[32], pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &n);
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    EVP_PKEY_free(k);
    std::copy(pub, pub + 32, out->client.PublicKey.begin());
    out->client.ShortID = {0x12, 0x34};
    std::string key = core::utils::EncodeBase64(std::string(reinterpret_cast<char*>(priv), 32)).substr(0, 43);
    for (char& c : key) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The recorded answer: chrome's hello (without the hybrid group, as REALITY
    // clients send it by default) at the fixture's OpenSSL server.
    auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
    auto site = rt::SpawnFuture([](core::network::ConnPtr b) -> rt::awaitable<void> {
      auto s = co_await core::tls::Server(Background(), b, F().serverCtx.get());
      if (s.ok()) (*s)->Close();
    }(b));
    *std::const_pointer_cast<std::string>(out->answer) = rt::RunSync([](core::network::ConnPtr a) -> rt::awaitable<std::string> {
      auto rec = std::make_shared<Recording>(a);
      auto cfg = std::make_shared<core::ca::TLSConfig>(*F().client);
      auto u = core::tls::UClient(rec, cfg, *core::tls::GetFingerprint("chrome"));
      if (u->BuildHandshakeState() || core::tls::BuildRemovedX25519MLKEM768HandshakeState(*u)) co_return "";
      auto c = co_await u->Handshake(Background());
      if (c.ok()) (*c)->Close();
      co_return rec->read;
    }(a));
    site.get();
    auto l = core::network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    out->site = *l;
    rt::Spawn([](std::shared_ptr<core::network::TCPListener> l, std::shared_ptr<const std::string> answer) -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        rt::Spawn([](core::network::ConnPtr c, std::shared_ptr<const std::string> answer) -> rt::awaitable<void> {
          if (co_await ReadHelloRecord(*c)) {
            co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer->data()), answer->size()));
          }
          co_await Drain(c);
        }(*c, answer));
      }
    }(out->site, out->answer));
    core::listener::reality::Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(out->site->Port());
    cfg.PrivateKey = key;
    cfg.ShortID = {"1234"};
    cfg.ServerNames = {"example.test"};
    auto built = core::listener::reality::Builder::Build(cfg, [](std::string address) -> rt::awaitable<core::Result<core::network::ConnPtr>> {
      auto colon = address.rfind(':');
      auto c = co_await core::network::DialTCP(rt::GetExecutor(),
                                               {boost::asio::ip::make_address(address.substr(0, colon)),
                                                static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
      if (!c.ok()) co_return c.error();
      co_return core::network::ConnPtr(*c);
    });
    out->server = *built;
    return out;
  }();
  return *r;
}

// An authenticated REALITY handshake: our client with chrome's hello, the REALITY
// server (its fallback opened, the site's answer read, the proof certificate made).
void BM_TlsServerHandshakeReality(benchmark::State& state) {
  Reality& r = R();
  if (r.answer->empty()) state.SkipWithError("no recorded answer");
  for (auto _ : state) {
    auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
    auto server = rt::SpawnFuture([](core::network::ConnPtr b) -> rt::awaitable<bool> {
      auto s = co_await R().server->Handshake(b);
      bool ok = s.ok() && *s;
      if (ok) (*s)->Close();
      b->Close();
      co_return ok;
    }(b));
    bool ok = rt::RunSync([](core::network::ConnPtr a) -> rt::awaitable<bool> {
      auto c = co_await core::tls::GetRealityConn(Background(), a, "example.test", R().client,
                                                  *core::tls::GetFingerprint("chrome"));
      if (c.ok()) (*c)->Close();
      co_return c.ok();
    }(a));
    if (!server.get() || !ok) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsServerHandshakeReality)->Name("BM_TlsServerHandshake/reality")->MeasureProcessCPUTime();

// The fallback relay's throughput: a client that is not authenticated sends a
// hello and then 16 MiB, which the REALITY server relays to a sink that answers
// one byte once all have come; beside the same client at the sink directly.
// The three parties run on runtime threads of their own, as three processes
// would: the client; the REALITY server, whose listener, relay and dial to the
// site share one thread, as a listener's connection does in the core; the sink.
// The server's dial to the site takes the congestion control the core's dialer
// takes for a peer on this host; the client keeps the system's in both rows.
// SIGPIPE is ignored, as the core ignores it from its first line (a splice into
// a socket then needs no signal mask around it).
// Rows: /relay is the core's own path (the fallback opened through the tunnel
// with DIRECT, as Build's dialer does); /relay_dialed dials the site itself (a
// plain TCP fallback, the floor of what a relay of two sockets costs); /direct.
enum class Fallback { kTunnel, kDialed, kDirect };
void BM_RealityFallback(benchmark::State& state, Fallback kind) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr size_t kBlock = 64 * 1024, kPerIter = 16 * 1024 * 1024;
  using Listener = std::shared_ptr<core::network::TCPListener>;
  auto listen = [](rt::Executor ex) {
    return *core::network::TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  };
  static const rt::Executor sinkEx = rt::GetExecutor(), relayEx = rt::GetExecutor(), clientEx = rt::GetExecutor();
  static Listener sink = [&] {
    Listener l = listen(sinkEx);
    rt::Spawn(sinkEx, [](Listener l) -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        rt::Spawn([](core::network::ConnPtr c) -> rt::awaitable<void> {
          if (!co_await ReadHelloRecord(*c)) co_return;
          std::vector<uint8_t> b(kBlock);
          size_t got = 0;
          while (got < kPerIter) {
            auto r = co_await c->Read(b);
            got += r.n;
            if (r.err) break;
          }
          const uint8_t done = 'k';
          co_await c->Write(std::span<const uint8_t>(&done, 1));
          co_await Drain(c);
        }(*c));
      }
    }(l));
    return l;
  }();
  auto config = [] {
    core::listener::reality::Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(sink->Port());
    cfg.PrivateKey = core::utils::EncodeBase64(std::string(32, '\x07')).substr(0, 43);
    for (char& c : cfg.PrivateKey) c = c == '+' ? '-' : c == '/' ? '_' : c;
    cfg.ServerNames = {"example.test"};
    return cfg;
  };
  // A relaying REALITY server in front of the sink, serving its own port.
  auto serve = [](std::shared_ptr<core::listener::reality::Builder> server) {
    Listener l = *core::network::TCPListener::Listen(relayEx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    rt::Spawn(relayEx, [](Listener l, std::shared_ptr<core::listener::reality::Builder> server) -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        rt::Spawn([](core::network::ConnPtr c, std::shared_ptr<core::listener::reality::Builder> server) -> rt::awaitable<void> {
          auto s = co_await server->Handshake(c);
          c->Close();
        }(*c, server));
      }
    }(l, server));
    return l;
  };
  // The core's: the fallback through the tunnel, whose DIRECT dials the site.
  static Listener tunnelled = [&] {
    static const auto t = std::make_shared<core::tunnel::Tunnel>();
    t->SetManager(&core::tunnel::testing::KeptManager());
    core::tunnel::ProxyMap proxies;
    core::constant::ProxyAdapterPtr direct = core::outbound::NewDirect();
    proxies["DIRECT"] = std::make_shared<core::tunnel::testing::AsProxy>(direct);
    rt::RunSync(t->UpdateProxies(proxies, {}));
    t->OnRunning();
    core::inner::New(t);
    return serve(*core::listener::reality::Build(config()));
  }();
  static Listener relay = [&] {
    std::shared_ptr<core::listener::reality::Builder> server = *core::listener::reality::Builder::Build(
        config(), [](std::string address) -> rt::awaitable<core::Result<core::network::ConnPtr>> {
          auto colon = address.rfind(':');
          auto c = co_await core::network::DialTCP(rt::GetExecutor(),
                                                   {boost::asio::ip::make_address(address.substr(0, colon)),
                                                    static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
          if (!c.ok()) co_return c.error();
          (void)(*c)->WithFd([](int fd) {
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, core::network::kHostCongestion,
                               sizeof core::network::kHostCongestion - 1);
          });
          co_return core::network::ConnPtr(*c);
        });
    return serve(server);
  }();
  auto hello = core::tls::BuildHello(*core::tls::GetFingerprint("chrome"), *F().client);
  if (!hello.ok()) {
    state.SkipWithError("no hello");
    return;
  }
  std::vector<uint8_t> record = {22, 3, 1, static_cast<uint8_t>(hello->size() >> 8), static_cast<uint8_t>(hello->size())};
  record.insert(record.end(), hello->begin(), hello->end());
  const uint16_t port = kind == Fallback::kTunnel ? tunnelled->Port() : kind == Fallback::kDialed ? relay->Port() : sink->Port();
  for (auto _ : state) {
    bool ok = rt::SpawnFuture(clientEx, [](uint16_t port, std::vector<uint8_t> record) -> rt::awaitable<bool> {
      auto dialed = co_await core::network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
      if (!dialed.ok()) co_return false;
      core::network::ConnPtr c = *dialed;
      co_await c->Write(record);
      std::vector<uint8_t> b(kBlock, 'x');
      for (size_t sent = 0; sent < kPerIter; sent += kBlock) {
        if ((co_await c->Write(b)).err) co_return false;
      }
      uint8_t done = 0;
      auto r = co_await core::network::ReadFull(*c, std::span<uint8_t>(&done, 1));
      c->Close();
      co_return !r.err && done == 'k';
    }(port, record)).get();
    if (!ok) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPerIter));
}
BENCHMARK_CAPTURE(BM_RealityFallback, relay, Fallback::kTunnel)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealityFallback, relay_dialed, Fallback::kDialed)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RealityFallback, direct, Fallback::kDirect)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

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
// Idle connections: N client/server pairs over loopback TCP, each having carried one
// small exchange and now parked in a read, as a relay leaves a tunnel between bursts.
// The heap held per TLS end (client and server counted together, then halved) beside
// the same pairs without TLS, for each kind of end: OpenSSL (tls::Conn) or the
// engine (engine::Conn); "tickets" has the OpenSSL server send its default two TLS
// 1.3 tickets, as the carriers' servers do, which the client takes after the
// handshake.
rt::awaitable<void> Park(core::network::ConnPtr c) {
  std::vector<uint8_t> b(512);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.err) co_return;
  }
}

size_t HeapInUse() { return mallinfo2().uordblks; }

enum class IdleKind { kTcp, kOpenSSL, kOpenSSLTickets, kEngineClient, kEngineServer, kEngine };

SSL_CTX* TicketServerCtx() {
  static core::ca::SslCtxPtr ctx = [] {
    auto c = core::ca::NewServerContext(F().server);
    SSL_CTX_set_ciphersuites(c->get(), "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(c->get(), "X25519");
    return std::move(*c);
  }();
  return ctx.get();
}

// The TLS handshake over a TCP pair: the client end over `a`, the server end
// over `b`; null for an end whose handshake failed.
static std::pair<core::network::ConnPtr, core::network::ConnPtr> TlsPair(core::network::ConnPtr a, core::network::ConnPtr b,
                                                                         IdleKind kind = IdleKind::kOpenSSL) {
  const bool engineServer = kind == IdleKind::kEngineServer || kind == IdleKind::kEngine;
  const bool engineClient = kind == IdleKind::kEngineClient || kind == IdleKind::kEngine;
  SSL_CTX* ctx = kind == IdleKind::kOpenSSLTickets ? TicketServerCtx() : F().serverCtx.get();
  auto server = rt::SpawnFuture([](core::network::ConnPtr b, bool engineServer, SSL_CTX* ctx) -> rt::awaitable<core::network::ConnPtr> {
    if (engineServer) {
      auto s = co_await engine::Server(Background(), b, F().server, F().serverOptions);
      co_return s.ok() ? core::network::ConnPtr(*s) : nullptr;
    }
    auto s = co_await core::tls::Server(Background(), b, ctx);
    co_return s.ok() ? core::network::ConnPtr(*s) : nullptr;
  }(std::move(b), engineServer, ctx));
  auto c = rt::RunSync([](core::network::ConnPtr a, bool engineClient) -> rt::awaitable<core::network::ConnPtr> {
    if (engineClient) {
      auto c = co_await engine::Client(Background(), a, F().client);
      co_return c.ok() ? core::network::ConnPtr(*c) : nullptr;
    }
    auto c = co_await core::tls::Client(Background(), a, F().client);
    co_return c.ok() ? core::network::ConnPtr(*c) : nullptr;
  }(std::move(a), engineClient));
  return {c, server.get()};
}

void BM_TlsIdleConn(benchmark::State& state, IdleKind kind) {
  const int kPairs = benchlib::SmokeOr(10, 200);
  for (auto _ : state) {
    std::vector<core::network::ConnPtr> held;
    std::vector<std::pair<core::network::ConnPtr, core::network::ConnPtr>> raw;
    for (int i = 0; i < kPairs; i++) raw.push_back(rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor())));
    const size_t before = HeapInUse();
    for (auto& [a, b] : raw) {
      if (kind == IdleKind::kTcp) {
        held.push_back(a);
        held.push_back(b);
        continue;
      }
      auto [c, s] = TlsPair(a, b, kind);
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
BENCHMARK_CAPTURE(BM_TlsIdleConn, tls, IdleKind::kOpenSSL)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, tls_tickets, IdleKind::kOpenSSLTickets)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, engine_client, IdleKind::kEngineClient)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, engine_server, IdleKind::kEngineServer)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, engine, IdleKind::kEngine)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsIdleConn, tcp, IdleKind::kTcp)->Iterations(3)->Unit(benchmark::kMillisecond);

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
