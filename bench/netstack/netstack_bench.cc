// The user-space stack's cost per byte: the Internet checksum, the in-order
// receive path (segments of one connection in sequence, read out as they
// come), and a bulk transfer between two stacks over an in-memory link (both
// ends' work, every segment and ACK). Bytes per second are the payload's; CPU
// per MB is 1 / that rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/component/netstack/ip.h"
#include "core/component/netstack/stack.h"

namespace ns = core::netstack;
namespace netip = core::netip;

namespace {

// Three benchmarks run from the cheapest layer up. The first sums a constant buffer. The second
// plays the remote peer by hand: Segment builds raw packets, Deliver feeds them to one stack, and
// NullLink keeps the stack's latest reply so that the handshake can be finished from it. The third
// joins two real stacks by a pair of links whose packets move when Pump is called, so one thread
// drives both ends. Setup and handshakes come before the timed loops.
void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<size_t>(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(ns::Checksum(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(1460)->Arg(65536);

// Keeps just the latest packet, overwriting the one before, so a reply has to be parsed before the
// next Deliver can replace it. The MTU of 1500 leaves 1460 bytes of payload after 20 bytes each of
// IPv4 and TCP header.
class NullLink final : public ns::Link {
 public:
  core::Error WritePacket(std::span<const uint8_t> p) override {
    last.assign(p.begin(), p.end());
    return {};
  }
  uint32_t MTU() const override { return 1500; }
  std::vector<uint8_t> last;
};

// Builds a TCP segment with a 20-byte header and n filler bytes, then wraps it in IP. Multi-byte
// fields are big-endian: sequence number 999 is written as 00 00 03 e7.
std::vector<uint8_t> Segment(const netip::AddrPort& src, const netip::AddrPort& dst, uint32_t seq, uint32_t ack,
                             uint8_t flags, size_t n) {
  std::vector<uint8_t> t(20 + n, 0x42);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  t[0] = static_cast<uint8_t>(src.Port() >> 8), t[1] = static_cast<uint8_t>(src.Port());
  t[2] = static_cast<uint8_t>(dst.Port() >> 8), t[3] = static_cast<uint8_t>(dst.Port());
  put32(4, seq);
  put32(8, ack);
  // The header length counts 32-bit words in the upper four bits: 5 words are 20 bytes, so no
  // options follow.
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = t[15] = 0xff;
  // The checksum field must be zero while the sum is taken, since the sum covers the header
  // itself.
  t[16] = t[17] = 0;
  uint16_t c = ns::Checksum(t, ns::PseudoHeaderSum(src.GetAddr(), dst.GetAddr(), ns::kProtoTCP, t.size()));
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return ns::BuildIP(src.GetAddr(), dst.GetAddr(), ns::kProtoTCP, t);
}

void BM_InOrderReceive(benchmark::State& state) {
  auto link = std::make_shared<NullLink>();
  ns::EndpointPtr ep;
  ns::StackOptions o;
  o.Link = link;
  o.OnAccept = [&](ns::EndpointPtr e) { ep = std::move(e); };
  auto stack = ns::Stack::New(o);
  auto peer = *netip::ParseAddrPort("10.0.0.9:5555"), self = *netip::ParseAddrPort("10.0.0.2:80");
  stack->Deliver(Segment(peer, self, 999, 0, ns::kSyn, 0));
  auto synack = ns::ParseIP(link->last);
  auto t = ns::ParseTCP(std::span<const uint8_t>(link->last).subspan(synack->headerLength), synack->src, synack->dst);
  // A SYN takes up one sequence number on either side: the peer's SYN at 999 puts its first data
  // byte at 1000, and the acknowledgment is the stack's own number plus 1.
  uint32_t ack = t->seq + 1, seq = 1000;
  stack->Deliver(Segment(peer, self, seq, ack, ns::kAck, 0));
  const size_t n = 1460;
  std::vector<uint8_t> buf(65536);
  // Segments prepared ahead (the sequence numbers differ), so that building
  // them is not measured.
  std::vector<std::vector<uint8_t>> segs;
  // Segment i starts at 1000 + i * 1460, so the first three start at 1000, 2460 and 3920 with no
  // gap.
  for (int i = 0; i < 4096; ++i) segs.push_back(Segment(peer, self, seq + static_cast<uint32_t>(i * n), ack, ns::kAck, n));
  size_t i = 0;
  for (auto _ : state) {
    if (i == segs.size()) {
      state.PauseTiming();
      // Moves on by the 4096 * 1460 = 5980160 bytes already delivered, so the rebuilt segments
      // continue the stream instead of repeating it. Unsigned wraparound matches TCP's 32-bit
      // sequence space.
      seq += static_cast<uint32_t>(segs.size() * n);
      for (size_t k = 0; k < segs.size(); ++k)
        segs[k] = Segment(peer, self, seq + static_cast<uint32_t>(k * n), ack, ns::kAck, n);
      i = 0;
      state.ResumeTiming();
    }
    stack->Deliver(segs[i++]);
    // Reading after each delivery keeps unread data from piling up in the connection.
    benchmark::DoNotOptimize(ep->Read(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_InOrderReceive);

void BM_TransferBetweenStacks(benchmark::State& state) {
  auto [la, lb] = ns::MemoryLink::Pair(static_cast<uint32_t>(state.range(0)), false);
  std::vector<ns::EndpointPtr> accepted;
  ns::StackOptions oa, ob;
  oa.Link = la;
  ob.Link = lb;
  ob.OnAccept = [&](ns::EndpointPtr e) { accepted.push_back(std::move(e)); };
  auto a = ns::Stack::New(oa), b = ns::Stack::New(ob);
  la->SetReceiver([&](std::span<const uint8_t> p) { a->Deliver(p); });
  lb->SetReceiver([&](std::span<const uint8_t> p) { b->Deliver(p); });
  auto c = a->Connect(*netip::ParseAddrPort("10.0.0.1:1"), *netip::ParseAddrPort("10.0.0.2:2"));
  // Runs until a round moves nothing on either link, which completes the handshake; accepted.at(0)
  // below throws if no connection arrived.
  while (la->Pump() + lb->Pump() > 0) {
  }
  auto& server = *accepted.at(0);
  std::vector<uint8_t> chunk(1 << 20, 0x33), buf(1 << 16);
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    while (got < chunk.size()) {
      // Write may take less than it is offered, so the next round resumes at sent, after the pumps
      // and reads have made room.
      if (sent < chunk.size()) sent += (*c)->Write(std::span<const uint8_t>(chunk).subspan(sent));
      lb->Pump();
      la->Pump();
      for (size_t k; (k = server.Read(buf)) > 0;) got += k;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_TransferBetweenStacks)->Arg(1500)->Arg(9000);

}  // namespace
BENCHMARK_MAIN();
