// The Shadowsocks codecs' own cost: one 16 KiB chunk sealed and opened (the
// stream format's hot path), and one datagram packed and unpacked, per method.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"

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
BENCHMARK_CAPTURE(PackUnpack, aes_128_gcm, "aes-128-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, aes_128_ctr, "aes-128-ctr")->Arg(1200);

BENCHMARK_MAIN();
