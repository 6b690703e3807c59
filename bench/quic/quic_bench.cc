// QUIC packet protection of a 1252-byte packet for each suite: seal (with header
// protection), open (with its removal), and header protection alone; and the heap
// allocations of a busy connection per packet sent and acknowledged.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/common/quic/connection.h"
#include "core/common/quic/packet.h"
#include "core/common/quic/wire.h"
#include "core/component/tls/engine/crypto.h"

// Every allocation of the process is counted.
std::atomic<uint64_t> gAllocations{0};
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

// A connection past its handshake sends two packets of stream data and takes the ACK
// of everything sent, round after round: the heap allocations per packet.
void BM_QuicAllocationsPerPacket(benchmark::State& state) {
  TransportParameters peer;
  peer.InitialMaxData = uint64_t{1} << 60;
  peer.InitialMaxStreamDataBidiRemote = uint64_t{1} << 60;
  peer.InitialMaxStreamsBidi = 10;
  MonoTime now = 1'000'000'000;
  Config config;
  config.DisablePathMTUDiscovery = true;
  auto c = Connection::Established(config, false, peer, now);
  auto id = c->OpenStream(true);
  Bytes chunk(64 * 1024, 0x61);
  uint64_t packets = 0;
  Bytes ack, datagrams[2];  // reused, as the endpoint reuses its train's buffers
  Frame f;
  f.Type = FrameType::kAck;
  auto round = [&] {
    if (c->Unacknowledged(*id) < 2 * chunk.size()) (void)c->Write(*id, chunk);
    for (int i = 0; i < 2; ++i) {
      uint8_t ecn = 0;
      if (c->SendInto(now, ecn, datagrams[i])) packets++;  // one 1-RTT packet each
    }
    now += kMillisecond;
    if (packets == 0) return;
    f.Ranges.assign(1, AckRange{0, packets - 1});
    ack.clear();
    AppendFrame(ack, f);
    c->ReceiveFrames(ack, now);
  };
  for (int i = 0; i < 100; ++i) round();  // warm-up
  uint64_t before = gAllocations.load(), sentBefore = packets;
  for (auto _ : state) round();
  double sent = static_cast<double>(packets - sentBefore);
  state.counters["packets"] = sent;
  state.counters["allocs_per_packet"] = static_cast<double>(gAllocations.load() - before) / std::max(sent, 1.0);
}
BENCHMARK(BM_QuicAllocationsPerPacket)->Iterations(2000);

BENCHMARK_MAIN();
