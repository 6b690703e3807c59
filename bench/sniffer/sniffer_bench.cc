// Cost of sniffing one connection's first bytes: the HTTP Host header, a real
// OpenSSL ClientHello, and one QUIC client Initial (key derivation, header
// protection, AES-GCM, frames and the ClientHello), with heap allocations per
// operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/lib/alloc_count.h"
#include "core/component/sniffer/quic.h"
#include "core/component/sniffer/sniffer.h"
#include "core/component/sniffer/testing.h"
#include "core/component/sniffer/testing_quic.h"

namespace core::sniffer {
namespace {
using benchlib::gAllocs;

// Take `before` after the inputs are built and just ahead of the loop, or their allocations are
// counted too. kAvgIterations divides the difference by the iteration count: 3000 allocations over
// 1000 iterations show as 3.
void CountAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_SniffHTTP(benchmark::State& state) {
  const std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nHost: www.example.com:8080\r\n\r\n";
  // A view into `req`, which therefore has to live until the loop ends.
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  const uint64_t before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(SniffHTTP(b));
  CountAllocs(state, before);
}
BENCHMARK(BM_SniffHTTP);

void BM_SniffTLS(benchmark::State& state) {
  const auto flight = testing::OpenSSLClientFlight("www.example.com");
  const uint64_t before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(SniffTLS(flight));
  CountAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flight.size()));
}
BENCHMARK(BM_SniffTLS);

void BM_QuicInitial(benchmark::State& state) {
  const auto hello = testing::BuildClientHello({.sni = "www.example.com"});
  // Sealed once, outside the loop, so the cost of encrypting the packet is not in the result; the
  // hello starts at offset 0 of the CRYPTO stream.
  const auto datagram = testing::Seal(testing::Frames().Crypto(0, hello));
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    // The sender holds what it read until SniffResult is asked, so each iteration takes a new one;
    // making and destroying it is part of the measured cost.
    quicPacketSender sender(nullptr, nullptr);
    benchmark::DoNotOptimize(sender.ReadQuicData(datagram));
    // Reports a datagram that gives no name as an error instead of as a timing.
    if (!sender.SniffResult()) state.SkipWithError("no name");
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_QuicInitial);

}  // namespace
}  // namespace core::sniffer

BENCHMARK_MAIN();
