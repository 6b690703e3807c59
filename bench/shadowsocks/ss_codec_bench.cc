// The Shadowsocks codecs' own cost: one 16 KiB chunk sealed and opened (the
// stream format's hot path), the stream's writer and reader over an in-memory
// carrier with their heap allocations per chunk, and one datagram packed and
// unpacked, per method.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "bench/lib/null_conn.h"

namespace ss = core::shadowsocks;

namespace {

void SealOpenChunk(benchmark::State& state, const char* method) {
  auto cipher = ss::PickCipher(method, {}, "bench")->Aead();
  std::vector<uint8_t> salt(cipher->SaltSize(), 1);
  auto enc = std::move(*cipher->Encrypter(salt));
  auto dec = std::move(*cipher->Decrypter(salt));
  std::vector<uint8_t> nonceW(enc->NonceSize()), nonceR(dec->NonceSize());
  std::vector<uint8_t> payload(ss::kPayloadLimit, 7), buf(ss::kPayloadLimit + ss::kTagSize);
  for (auto _ : state) {
    enc->Seal(buf.data(), nonceW, payload);
    ss::IncrementNonce(nonceW);
    if (!dec->Open(buf.data(), nonceR, buf)) state.SkipWithError("open failed");
    ss::IncrementNonce(nonceR);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

// A carrier in memory: writes append, reads take from the front; its storage
// is kept between rounds.
class MemoryConn final : public benchlib::NullConn {
 public:
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), data_.size() - off_);
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    co_return core::network::IOResult{n, core::Error()};
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override {
    data_.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return core::network::IOResult{p.size(), core::Error()};
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

// 256 KiB written through the stream's writer (16 full chunks) and read back
// through its reader, per round; the counter "allocs_per_chunk" should be 0.
void WriteReadStream(benchmark::State& state, const char* method) {
  auto cipher = ss::PickCipher(method, {}, "bench")->Aead();
  std::vector<uint8_t> salt(cipher->SaltSize(), 1);
  ss::AeadWriter writer(std::move(*cipher->Encrypter(salt)));
  ss::AeadReader reader(std::move(*cipher->Decrypter(salt)));
  MemoryConn carrier;
  constexpr size_t kChunks = 16;
  std::vector<uint8_t> payload(kChunks * ss::kPayloadLimit, 7), in(65536);
  uint64_t allocs = 0, rounds = 0;
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    // One round first, so the buffers every later round reuses exist.
    co_await writer.Write(carrier, payload);
    for (size_t got = 0; got < payload.size();) got += (co_await reader.Read(carrier, in)).n;
    for (auto _ : state) {
      const uint64_t before = benchlib::gAllocs.load();
      co_await writer.Write(carrier, payload);
      for (size_t got = 0; got < payload.size();) {
        auto r = co_await reader.Read(carrier, in);
        if (r.err) {
          state.SkipWithError("read failed");
          co_return;
        }
        got += r.n;
      }
      allocs += benchlib::gAllocs.load() - before;
      rounds++;
    }
  }());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
  state.counters["allocs_per_chunk"] = rounds ? static_cast<double>(allocs) / static_cast<double>(rounds * kChunks) : 0;
}

void PackUnpack(benchmark::State& state, const char* method) {
  auto cipher = *ss::PickCipher(method, {}, "bench");
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 7), pkt(65536);
  for (auto _ : state) {
    auto packed = cipher.SealPacket(pkt, payload);
    auto opened = cipher.OpenPacket(*packed);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(SealOpenChunk, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(SealOpenChunk, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(SealOpenChunk, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(SealOpenChunk, xchacha20_ietf_poly1305, "xchacha20-ietf-poly1305");
BENCHMARK_CAPTURE(WriteReadStream, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(WriteReadStream, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(PackUnpack, aes_128_gcm, "aes-128-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, aes_128_ctr, "aes-128-ctr")->Arg(1200);

BENCHMARK_MAIN();
