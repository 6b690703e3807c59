// QUIC packet protection of a 1252-byte packet for each suite: seal (with header
// protection), open (with its removal), and header protection alone.
#include <benchmark/benchmark.h>

#include "core/common/quic/packet.h"
#include "core/component/tls/engine/crypto.h"

namespace {
using namespace core::quic;
namespace engine = core::tls::engine;

constexpr size_t kPacket = 1252;

struct Fixture {
  std::unique_ptr<PacketKey> seal, open;
  Bytes header, payload;
  explicit Fixture(uint16_t suiteID) {
    const engine::Suite& suite = *engine::SuiteByID(suiteID);
    Bytes secret(suite.hash == EVP_sha384() ? 48 : 32, 0x5a);
    seal = std::move(*PacketKey::FromSecret(suite, secret));
    open = std::move(*PacketKey::FromSecret(suite, secret));
    ConnectionID dcid(Bytes(8, 1));
    ShortHeader(header, dcid, false, 2, 1);
    payload.assign(kPacket - header.size() - kAeadTagLen, 0xab);
  }
};

void BM_QuicSeal(benchmark::State& state) {
  Fixture f(static_cast<uint16_t>(state.range(0)));
  Bytes out;
  out.reserve(kPacket);
  uint64_t pn = 0;
  for (auto _ : state) {
    out.clear();
    if (Protect(out, f.header, 2, pn++ & 0xffff, f.payload, *f.seal)) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_QuicOpen(benchmark::State& state) {
  Fixture f(static_cast<uint16_t>(state.range(0)));
  Bytes sealed;
  (void)Protect(sealed, f.header, 2, 1, f.payload, *f.seal);
  Bytes pkt;
  auto h = *ParseHeader(sealed, 8);
  for (auto _ : state) {
    pkt = sealed;
    auto o = Unprotect(pkt, h, 0, *f.open);
    if (!o.ok()) state.SkipWithError("open");
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_QuicHeaderProtection(benchmark::State& state) {
  Fixture f(static_cast<uint16_t>(state.range(0)));
  uint8_t sample[16] = {1, 2, 3};
  for (auto _ : state) {
    auto m = f.seal->Mask(sample);
    sample[0] ^= m[0];
    benchmark::DoNotOptimize(m);
  }
}

void Suites(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite"});
  for (int s : {engine::kTLS_AES_128_GCM_SHA256, engine::kTLS_AES_256_GCM_SHA384, engine::kTLS_CHACHA20_POLY1305_SHA256}) {
    b->Arg(s);
  }
}

BENCHMARK(BM_QuicSeal)->Apply(Suites);
BENCHMARK(BM_QuicOpen)->Apply(Suites);
BENCHMARK(BM_QuicHeaderProtection)->Apply(Suites);

}  // namespace

BENCHMARK_MAIN();
