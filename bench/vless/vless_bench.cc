// VLESS encryption's own cost: 8 KiB CommonConn records sealed and read back
// (AES-256-GCM, ChaCha20-Poly1305) beside OpenSSL's EVP sealing and opening the
// same plaintext, with the heap allocations per record; and the full and 0-RTT
// handshakes per second (X25519 relay key, padding without pauses) beside the
// OpenSSL TLS 1.3 handshake, each over a loopback TCP pair; and an inner TLS
// download through Vision over TLS 1.3 beside the same records through TLS alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "bench/lib/memory_conn.h"
#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/tls/tls.h"
#include "core/transport/vless/encryption/common.h"
#include "core/transport/vless/encryption/handshake.h"
#include "core/transport/vless/vision/vision.h"

namespace {

namespace rt = core::runtime;
namespace enc = core::vless::encryption;

using benchlib::MemoryConn;

constexpr size_t kRecord = 8192;

// One 8 KiB record written by one end and read by the other, through one conn.
void BM_VlessRecords(benchmark::State& state, bool aes) {
  auto conn = std::make_shared<MemoryConn>();
  std::vector<uint8_t> united(96, 9), ctx(16, 3);
  enc::CommonConn w(conn, aes), r(conn, aes);
  w.unitedKey = r.unitedKey = united;
  w.aead = enc::NewAEAD(ctx, united, aes);
  r.peerAEAD = enc::NewAEAD(ctx, united, aes);
  std::vector<uint8_t> payload(kRecord, 7), out(kRecord);
  uint64_t allocs = 0;
  rt::RunSync([&]() -> core::network::awaitable<void> {
    co_await w.Write(payload);  // the first round makes the buffers later rounds reuse
    co_await r.Read(out);
    for (auto _ : state) {
      const uint64_t before = benchlib::gAllocs.load();
      co_await w.Write(payload);
      auto got = co_await r.Read(out);
      if (got.err || got.n != kRecord) state.SkipWithError("read failed");
      allocs += benchlib::gAllocs.load() - before;
    }
  }());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

// OpenSSL's EVP on the same plaintext: seal, then open (the 5-byte header as AAD).
void BM_EvpRecords(benchmark::State& state, const EVP_CIPHER* cipher) {
  uint8_t key[32] = {1}, nonce[12] = {2}, tag[16], aad[5] = {0x17, 3, 3, 0x20, 0x10};
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, cipher, nullptr, key, nullptr);
  EVP_DecryptInit_ex(d, cipher, nullptr, key, nullptr);
  std::vector<uint8_t> payload(kRecord, 7), sealed(kRecord), opened(kRecord);
  int n = 0;
  for (auto _ : state) {
    nonce[11]++;
    EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(e, nullptr, &n, aad, 5);
    EVP_EncryptUpdate(e, sealed.data(), &n, payload.data(), static_cast<int>(kRecord));
    EVP_EncryptFinal_ex(e, sealed.data() + kRecord, &n);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(d, nullptr, &n, aad, 5);
    EVP_DecryptUpdate(d, opened.data(), &n, sealed.data(), static_cast<int>(kRecord));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(d, opened.data() + kRecord, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

BENCHMARK_CAPTURE(BM_VlessRecords, aes_256_gcm, true);
BENCHMARK_CAPTURE(BM_EvpRecords, aes_256_gcm, EVP_aes_256_gcm());
BENCHMARK_CAPTURE(BM_VlessRecords, chacha20_poly1305, false);
BENCHMARK_CAPTURE(BM_EvpRecords, chacha20_poly1305, EVP_chacha20_poly1305());

// ---- handshakes ----

struct Keys {
  std::shared_ptr<enc::ServerInstance> server;
  std::shared_ptr<enc::ClientInstance> zeroRTT, oneRTT;
};

std::string B64URL(const std::vector<uint8_t>& b) {
  return core::utils::EncodeRawURLBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

Keys& K() {
  static Keys k = [] {
    std::vector<uint8_t> priv(32, 0x31);
    auto x = enc::X25519Key::FromPrivate(priv);
    const std::string pad = ".100-35-36.0-0-0";  // no pauses: the handshake's own cost
    Keys k;
    k.server = *enc::NewServer("mlkem768x25519plus.native.600." + B64URL(priv) + pad);
    const std::vector<uint8_t> pub(x->Public().begin(), x->Public().end());
    k.zeroRTT = *enc::NewClient("mlkem768x25519plus.native.0rtt." + B64URL(pub) + pad);
    k.oneRTT = *enc::NewClient("mlkem768x25519plus.native.1rtt." + B64URL(pub) + pad);
    return k;
  }();
  return k;
}

// One handshake and one byte each way, so a 0-RTT handshake is complete on both ends.
bool VlessHandshake(std::shared_ptr<enc::ClientInstance> c) {
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  auto server = rt::SpawnFuture([](core::network::ConnPtr b) -> rt::awaitable<bool> {
    auto s = co_await K().server->Handshake(b);
    if (!s.ok()) co_return false;
    uint8_t one[1];
    auto r = co_await (*s)->Read(one);
    auto w = co_await (*s)->Write(one);
    (*s)->Close();
    co_return !r.err && !w.err;
  }(b));
  bool ok = rt::RunSync([](std::shared_ptr<enc::ClientInstance> c, core::network::ConnPtr a) -> rt::awaitable<bool> {
    auto s = co_await c->Handshake(a);
    if (!s.ok()) co_return false;
    uint8_t one[1] = {1};
    auto w = co_await (*s)->Write(one);
    auto r = co_await (*s)->Read(one);
    (*s)->Close();
    co_return !r.err && !w.err;
  }(c, a));
  return server.get() && ok;
}

void BM_VlessHandshake(benchmark::State& state, bool zeroRTT) {
  auto c = zeroRTT ? K().zeroRTT : K().oneRTT;
  if (zeroRTT && !VlessHandshake(c)) state.SkipWithError("first handshake failed");
  for (auto _ : state) {
    if (!VlessHandshake(c)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_VlessHandshake, full, false)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_VlessHandshake, zero_rtt, true)->MeasureProcessCPUTime();

struct TlsFixture {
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
    SSL_CTX_set_num_tickets(ctx->get(), 0);
    return std::move(*ctx);
  }();
};

// The landed TLS 1.3 handshake (OpenSSL both ends, its default groups), one byte each way.
void BM_Tls13Handshake(benchmark::State& state) {
  static TlsFixture f;
  for (auto _ : state) {
    auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
    auto server = rt::SpawnFuture([](core::network::ConnPtr b) -> rt::awaitable<bool> {
      auto s = co_await core::tls::Server(core::Background(), b, f.serverCtx.get());
      if (!s.ok()) co_return false;
      uint8_t one[1];
      auto r = co_await (*s)->Read(one);
      auto w = co_await (*s)->Write(one);
      (*s)->Close();
      co_return !r.err && !w.err;
    }(b));
    bool ok = rt::RunSync([](core::network::ConnPtr a) -> rt::awaitable<bool> {
      auto c = co_await core::tls::Client(core::Background(), a, f.client);
      if (!c.ok()) co_return false;
      uint8_t one[1] = {1};
      auto w = co_await (*c)->Write(one);
      auto r = co_await (*c)->Read(one);
      (*c)->Close();
      co_return !r.err && !w.err;
    }(a));
    if (!server.get() || !ok) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tls13Handshake)->MeasureProcessCPUTime();

// ---- an inner TLS download through Vision beside the same bytes through TLS ----

std::vector<uint8_t> Record(uint8_t type, size_t n, uint8_t fill) {
  std::vector<uint8_t> b = {type, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(5 + n, fill);
  return b;
}
// An inner TLS 1.3 server hello with suite 0x1301 (what Vision's filter looks for).
std::vector<uint8_t> InnerServerHello() {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(2 + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  std::vector<uint8_t> hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

rt::awaitable<bool> WriteAll(core::network::ConnPtr c, std::vector<uint8_t> b) {
  auto r = co_await c->Write(b);
  co_return !r.err;
}
rt::awaitable<bool> ReadExactly(core::network::ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(std::span(buf.data(), std::min(buf.size(), n - got)));
    got += r.n;
    if (r.err) co_return false;
  }
  co_return true;
}

// Downloads 16 KiB inner application-data records: with Vision they travel raw on the
// socket after the switch, without it through the outer TLS (the flow-less VLESS case).
void BM_InnerTlsDownload(benchmark::State& state, bool vision) {
  static TlsFixture f;
  auto [a, b] = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
  auto fs = rt::SpawnFuture(core::tls::Server(core::Background(), b, f.serverCtx.get()));
  auto cr = rt::RunSync(core::tls::Client(core::Background(), a, f.client));
  auto sr = fs.get();
  if (!cr.ok() || !sr.ok()) {
    state.SkipWithError("tls failed");
    return;
  }
  core::network::ConnPtr client = *cr, server = *sr;
  if (vision) {
    const core::vless::vision::UUID id{1, 2, 3};
    auto cv = core::vless::vision::NewConn(client, client, id);
    auto sv = core::vless::vision::NewConn(server, server, id);
    if (!cv.ok() || !sv.ok()) {
      state.SkipWithError("vision failed");
      return;
    }
    client = *cv, server = *sv;
    std::vector<uint8_t> ch = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01};
    ch.resize(69, 0);
    const std::vector<uint8_t> steps[] = {ch, InnerServerHello(), Record(0x17, 100, 1), Record(0x17, 100, 2)};
    // client hello up, server hello down, then one application-data record each way.
    const bool up[] = {true, false, true, false};
    for (int i = 0; i < 4; i++) {
      auto from = up[i] ? client : server, to = up[i] ? server : client;
      auto w = rt::SpawnFuture(WriteAll(from, steps[i]));
      if (!rt::RunSync(ReadExactly(to, steps[i].size())) || !w.get()) state.SkipWithError("switch failed");
    }
    // The client's reader switches on its next read, the first of the download.
    if (!(*cv)->WriterReplaceable() || !(*sv)->WriterReplaceable()) state.SkipWithError("not direct");
  }
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 64; i++) {
    auto r = Record(0x17, 16384 - 5, static_cast<uint8_t>(i));
    chunk.insert(chunk.end(), r.begin(), r.end());
  }
  for (auto _ : state) {
    auto w = rt::SpawnFuture(WriteAll(server, chunk));
    if (!rt::RunSync(ReadExactly(client, chunk.size())) || !w.get()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  client->Close();
  server->Close();
}
BENCHMARK_CAPTURE(BM_InnerTlsDownload, vision, true)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_InnerTlsDownload, tls_without_flow, false)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
