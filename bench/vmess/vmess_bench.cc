// The VMess codecs' own cost: the AEAD and the legacy request header sealed
// by the client and opened by the server, per request; 16 KiB body chunks
// sealed and read back (AES-128-GCM and ChaCha20-Poly1305, with length
// masking and global padding) beside OpenSSL's EVP sealing and opening the
// same chunks, with the heap allocations per chunk.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "bench/lib/memory_conn.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/vmesslib/internal.h"

namespace vm = core::vmess;

namespace {

using benchlib::MemoryConn;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One request per round: sealed by the client's form, opened by the server
// (its clock moves a second per round, as a steady stream of requests does).
void Header(benchmark::State& state, bool aead) {
  int64_t now = 1700000000;
  vm::Server server(nullptr, vm::ServerOptions{.now = [&now] {
    return core::clock::WallTime(std::chrono::seconds(now));
  }});
  server.UpdateUsers({"a"}, {kUUID}, {aead ? 0 : 4});
  const vm::User user = vm::NewUser("a", kUUID, aead ? 0 : 4);
  vm::Request r;
  r.destination.fqdn = "www.example.com";
  r.destination.port = 443;
  r.option = vm::kOptionChunkStream | vm::kOptionChunkMasking;
  MemoryConn conn;
  uint64_t n = 0;
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    for (auto _ : state) {
      now++;
      n++;
      std::memcpy(r.bodyKey.data(), &n, sizeof n);
      const uint8_t pad[3] = {1, 2, 3};
      const std::vector<uint8_t> plain = vm::EncodeRequest(r, pad);
      const uint8_t random[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
      const uint8_t nonce[8] = {};
      std::vector<uint8_t> wire = aead ? vm::SealAEADHeader(user.cmdKey, plain, now, random, nonce)
                                       : vm::SealLegacyHeader(user.alterIds[n % 4], user.cmdKey, plain, now);
      co_await conn.Write(wire);
      auto got = co_await server.ReadRequest(conn);
      if (!got) state.SkipWithError("open failed");
    }
  }());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr size_t kChunk = 16 * 1024 - 128;

// A chunk sealed by the body writer and read back by the body reader;
// "allocs_per_chunk" counts the heap allocations of both.
void Body(benchmark::State& state, vm::Security sec) {
  vm::Key key{}, iv{};
  for (size_t i = 0; i < 16; i++) key[i] = iv[i] = static_cast<uint8_t>(i);
  const uint8_t option = vm::kOptionChunkStream | vm::kOptionChunkMasking | vm::kOptionGlobalPadding;
  vm::BodyCodec writer(sec, option, key, iv, true);
  vm::BodyCodec reader(sec, option, key, iv, false);
  std::vector<uint8_t> payload(kChunk, 7), wire, out;
  MemoryConn conn;
  uint64_t allocs = 0;
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    // One round first, so the buffers every later round reuses exist.
    wire.clear();
    writer.SealChunk(payload, wire);
    co_await conn.Write(wire);
    co_await reader.ReadChunk(conn, out);
    for (auto _ : state) {
      const uint64_t before = benchlib::gAllocs.load();
      wire.clear();
      writer.SealChunk(payload, wire);
      co_await conn.Write(wire);
      auto more = co_await reader.ReadChunk(conn, out);
      if (!more || !*more || out.size() != payload.size()) state.SkipWithError("read failed");
      allocs += benchlib::gAllocs.load() - before;
    }
  }());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
  state.counters["allocs_per_chunk"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

// OpenSSL's EVP on the same chunk: seal, then open.
void Evp(benchmark::State& state, const EVP_CIPHER* cipher) {
  uint8_t key[32] = {1}, nonce[12] = {2}, tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr);
  std::vector<uint8_t> payload(kChunk, 7), sealed(kChunk), opened(kChunk);
  int n = 0;
  for (auto _ : state) {
    nonce[0]++;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, sealed.data(), &n, payload.data(), static_cast<int>(kChunk));
    EVP_EncryptFinal_ex(enc, sealed.data() + kChunk, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kChunk));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, opened.data() + kChunk, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

BENCHMARK_CAPTURE(Header, aead, true);
BENCHMARK_CAPTURE(Header, legacy, false);
BENCHMARK_CAPTURE(Body, aes_128_gcm, vm::Security::kAES128GCM);
BENCHMARK_CAPTURE(Evp, aes_128_gcm, EVP_aes_128_gcm());
BENCHMARK_CAPTURE(Body, chacha20_poly1305, vm::Security::kChacha20Poly1305);
BENCHMARK_CAPTURE(Evp, chacha20_poly1305, EVP_chacha20_poly1305());

}  // namespace

BENCHMARK_MAIN();
