// The Shadowsocks codecs' own cost: one 16 KiB chunk sealed and opened (the
// stream format's hot path), the stream's writer and reader over an in-memory
// carrier with their heap allocations per chunk, and one datagram packed and
// unpacked, per method.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "core/common/buf/buffer.h"
#include "core/common/pool/alloc.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "bench/lib/memory_conn.h"

namespace ss = core::shadowsocks;

namespace {

// Seals one full chunk with `enc` and opens it with `dec` per round, each with its
// own counting nonce.
template <class Enc, class Dec>
void SealOpenRounds(benchmark::State& state, Enc& enc, Dec& dec, size_t nonceSize) {
  std::vector<uint8_t> nonceW(nonceSize), nonceR(nonceSize);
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

void SealOpenChunk(benchmark::State& state, const char* method) {
  auto cipher = ss::PickCipher(method, {}, "bench")->Aead();
  std::vector<uint8_t> salt(cipher->SaltSize(), 1);
  auto enc = std::move(*cipher->Encrypter(salt));
  auto dec = std::move(*cipher->Decrypter(salt));
  SealOpenRounds(state, enc, dec, enc->NonceSize());
}

// The same chunk on our ChaCha core with its one pass (the platform's MAC),
// for the ChaCha20-Poly1305 stream's choice between the two.
void SealOpenChunkOurChaCha(benchmark::State& state) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  auto enc = ss::NewRoundsChachaAead(key, 20, false);
  auto dec = ss::NewRoundsChachaAead(key, 20, false);
  SealOpenRounds(state, enc, dec, 12);
}

// 256 KiB written through the stream's writer (16 full chunks) and read back
// through its reader, per round: handed as the caller's bytes (Write), or,
// with relay set, as the relay hands them: pooled 32 KiB buffers with the
// writer's headroom, sealed in place (WriteBuffer). The counter
// "allocs_per_chunk" (heap allocations and blocks the pool took from the
// heap) should be 0.
void WriteReadStream(benchmark::State& state, const char* method, bool relay) {
  auto cipher = ss::PickCipher(method, {}, "bench")->Aead();
  std::vector<uint8_t> salt(cipher->SaltSize(), 1);
  ss::AeadWriter writer(std::move(*cipher->Encrypter(salt)));
  ss::AeadReader reader(std::move(*cipher->Decrypter(salt)));
  benchlib::MemoryConn carrier;
  constexpr size_t kChunks = 16;
  std::vector<uint8_t> payload(kChunks * ss::kPayloadLimit, 7), in(65536);
  uint64_t allocs = 0, rounds = 0;
  auto write = [&]() -> core::network::awaitable<void> {
    if (!relay) {
      co_await writer.Write(carrier, payload);
      co_return;
    }
    for (size_t off = 0; off < payload.size(); off += core::buf::kBufferSize) {
      core::buf::Buffer b = core::buf::NewSize(ss::AeadWriter::kFrontHeadroom + core::buf::kBufferSize + ss::AeadWriter::kRearHeadroom);
      b.Resize(ss::AeadWriter::kFrontHeadroom, 0);
      b.Write(std::span(payload.data() + off, std::min(core::buf::kBufferSize, payload.size() - off)));
      if (core::Error e = co_await writer.WriteBuffer(carrier, std::move(b))) state.SkipWithError("write failed");
    }
  };
  core::runtime::RunSync([&]() -> core::network::awaitable<void> {
    // One round first, so the buffers every later round reuses exist.
    co_await write();
    for (size_t got = 0; got < payload.size();) got += (co_await reader.Read(carrier, in)).n;
    for (auto _ : state) {
      const uint64_t before = benchlib::gAllocs.load() + core::pool::FreshBlocks();
      co_await write();
      for (size_t got = 0; got < payload.size();) {
        auto r = co_await reader.Read(carrier, in);
        if (r.err) {
          state.SkipWithError("read failed");
          co_return;
        }
        got += r.n;
      }
      allocs += benchlib::gAllocs.load() + core::pool::FreshBlocks() - before;
      rounds++;
    }
  }());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
  state.counters["allocs_per_chunk"] = rounds ? static_cast<double>(allocs) / static_cast<double>(rounds * kChunks) : 0;
}

// One datagram sealed and the same opened, per round (items: datagrams
// through both ends).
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

// One end's work per datagram: a seal (the sender's) or an open (the
// receiver's, of a copy of one sealed datagram), in place as the client and
// the server do it; the counter "allocs_per_datagram" should be 0.
void Datagram(benchmark::State& state, const char* method, bool seal) {
  auto cipher = *ss::PickCipher(method, {}, "bench");
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(cipher.PacketFront() + n + cipher.PacketRear()), pkt(sealed.size());
  std::vector<uint8_t> payload(n, 7);
  (void)cipher.SealPacket(sealed, payload);
  const uint64_t before = benchlib::gAllocs.load() + core::pool::FreshBlocks();
  for (auto _ : state) {
    if (seal) {
      auto packed = cipher.SealPacket(pkt, std::span(pkt.data() + cipher.PacketFront(), n));
      benchmark::DoNotOptimize(packed->data());
    } else {
      std::memcpy(pkt.data(), sealed.data(), sealed.size());
      auto opened = cipher.OpenPacket(pkt);
      if (!opened) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened->data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs_per_datagram"] =
      static_cast<double>(benchlib::gAllocs.load() + core::pool::FreshBlocks() - before) /
      static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
void SealDatagram(benchmark::State& state, const char* method) { Datagram(state, method, true); }
void OpenDatagram(benchmark::State& state, const char* method) { Datagram(state, method, false); }

// HKDF-SHA1 of a datagram's subkey (16 and 32 bytes), as the codecs take it
// (on the SHA extensions where the CPU has them) and on the digest library alone.
void SubkeyWith(benchmark::State& state, void (*derive)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>)) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)), 3), salt(key.size(), 9), out(key.size());
  for (auto _ : state) {
    derive(key, salt, out);
    salt[0]++;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void Subkey(benchmark::State& state) { SubkeyWith(state, ss::SubkeyInto); }
void SubkeyPortable(benchmark::State& state) { SubkeyWith(state, ss::SubkeyIntoPortable); }

}  // namespace

BENCHMARK_CAPTURE(SealOpenChunk, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(SealOpenChunk, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(SealOpenChunk, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(SealOpenChunk, xchacha20_ietf_poly1305, "xchacha20-ietf-poly1305");
BENCHMARK(SealOpenChunkOurChaCha);
BENCHMARK_CAPTURE(WriteReadStream, aes_128_gcm, "aes-128-gcm", false);
BENCHMARK_CAPTURE(WriteReadStream, chacha20_ietf_poly1305, "chacha20-ietf-poly1305", false);
BENCHMARK_CAPTURE(WriteReadStream, aes_128_gcm_relay, "aes-128-gcm", true);
BENCHMARK_CAPTURE(WriteReadStream, chacha20_ietf_poly1305_relay, "chacha20-ietf-poly1305", true);
BENCHMARK_CAPTURE(PackUnpack, aes_128_gcm, "aes-128-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")->Arg(1200);
BENCHMARK_CAPTURE(PackUnpack, aes_128_ctr, "aes-128-ctr")->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, aes_128_gcm, "aes-128-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, aes_128_gcm, "aes-128-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, aes_256_gcm, "aes-256-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, aes_256_gcm, "aes-256-gcm")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")->Arg(64)->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, xchacha20_ietf_poly1305, "xchacha20-ietf-poly1305")->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, xchacha20_ietf_poly1305, "xchacha20-ietf-poly1305")->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, aes_128_ccm, "aes-128-ccm")->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, aes_128_ccm, "aes-128-ccm")->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, aes_128_ctr, "aes-128-ctr")->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, aes_128_ctr, "aes-128-ctr")->Arg(1200);
BENCHMARK_CAPTURE(SealDatagram, chacha20_ietf, "chacha20-ietf")->Arg(1200);
BENCHMARK_CAPTURE(OpenDatagram, chacha20_ietf, "chacha20-ietf")->Arg(1200);
BENCHMARK(Subkey)->Arg(16)->Arg(32);
BENCHMARK(SubkeyPortable)->Arg(16)->Arg(32);

BENCHMARK_MAIN();
