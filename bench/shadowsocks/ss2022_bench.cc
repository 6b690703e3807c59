// The 2022 methods' own cost next to the classic AEAD methods': a megabyte of
// stream sealed and opened chunk by chunk (each format at its own chunk limit,
// key derivation included), the 2022 first flight (session key and both
// request headers), and BLAKE3 at 1 KiB and 16 KiB.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/shadowsocks/ss2022.h"

namespace ss = core::shadowsocks;

namespace {

constexpr size_t kMiB = 1 << 20;

// Seals and opens one MiB in chunks of `limit` with fresh session AEADs.
template <class Make>
void StreamMiB(benchmark::State& state, Make make, size_t limit) {
  std::vector<uint8_t> payload(limit, 7), buf(2 + 2 * ss::kTagSize + limit);
  for (auto _ : state) {
    auto [enc, dec] = make();
    ss::AeadWriter w(std::move(enc), limit);
    ss::AeadReader r(std::move(dec), limit);
    for (size_t done = 0; done < kMiB; done += limit) {
      const size_t n = std::min(limit, kMiB - done);
      w.SealChunk(std::span(payload.data(), n), buf.data());
      if (!r.OpenNext(std::span(buf.data(), 2 + ss::kTagSize)) ||
          !r.OpenNext(std::span(buf.data() + 2 + ss::kTagSize, n + ss::kTagSize))) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}

void Classic(benchmark::State& state, const char* method) {
  auto cipher = ss::PickCipher(method, {}, "bench")->Aead();
  std::vector<uint8_t> salt(cipher->SaltSize(), 1);
  StreamMiB(state, [&] { return std::make_pair(std::move(*cipher->Encrypter(salt)), std::move(*cipher->Decrypter(salt))); },
            ss::kPayloadLimit);
}

const char* KeyFor(const char* method) {
  return std::string_view(method).find("128") != std::string_view::npos ? "AAECAwQFBgcICQoLDA0ODw=="
                                                                        : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
}

void Ss2022(benchmark::State& state, const char* method) {
  auto m = *ss::Method2022::New(method, KeyFor(method));
  std::vector<uint8_t> salt(m->KeySize(), 1);
  StreamMiB(state, [&] { return std::make_pair(m->SessionAead(salt), m->SessionAead(salt)); }, ss::k2022PayloadLimit);
}

// The client's first flight: the session key from a fresh salt and both
// request headers sealed (what a new connection costs before its payload).
void FirstFlight2022(benchmark::State& state, const char* method) {
  auto m = *ss::Method2022::New(method, KeyFor(method));
  std::vector<uint8_t> salt(m->KeySize(), 1), fixed(ss::kRequestFixedSize, 0), var(7 + 2 + 512, 3),
      out(2 * ss::kTagSize + ss::kRequestFixedSize + var.size());
  for (auto _ : state) {
    salt[0]++;
    ss::AeadWriter w(m->SessionAead(salt), ss::k2022PayloadLimit);
    w.SealNext(fixed, out.data());
    w.SealNext(var, out.data() + ss::kRequestFixedSize + ss::kTagSize);
    benchmark::DoNotOptimize(out.data());
  }
}

void Blake3(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(core::crypto::Blake3Hash(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(Classic, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(Ss2022, blake3_aes_128_gcm, "2022-blake3-aes-128-gcm");
BENCHMARK_CAPTURE(Classic, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(Ss2022, blake3_chacha20_poly1305, "2022-blake3-chacha20-poly1305");
BENCHMARK_CAPTURE(FirstFlight2022, blake3_aes_128_gcm, "2022-blake3-aes-128-gcm");
BENCHMARK_CAPTURE(FirstFlight2022, blake3_aes_256_gcm, "2022-blake3-aes-256-gcm");
BENCHMARK(Blake3)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
