// Packet sequences into a stack on a fake clock. The input is a list of
// records: a flag byte, a two-byte length, the packet. Flags: bit 0 fixes the
// checksums (so that the state machine, not the checksum, sees the bytes),
// bit 1 sets the acknowledgement number to the end of what the stack last
// sent (so that handshakes complete), bits 4-7 advance the clock (0-15 times
// 100 ms) before the packet. Accepted connections write a little and some
// close. Every packet the stack sends must parse; its memory stays bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/component/netstack/ip.h"
#include "core/component/netstack/stack.h"

namespace ns = core::netstack;

namespace {

class CheckLink final : public ns::Link {
 public:
  core::Error WritePacket(std::span<const uint8_t> p) override {
    auto h = ns::ParseIP(p);
    if (!h || h->totalLength != p.size() || p.size() > MTU()) std::abort();
    if (h->protocol == ns::kProtoTCP) {
      auto t = ns::ParseTCP(p.subspan(h->headerLength), h->src, h->dst);
      if (!t) std::abort();  // our own segments carry valid checksums and options
      lastEnd = t->seq + static_cast<uint32_t>(t->payload.size()) + ((t->flags & (ns::kSyn | ns::kFin)) ? 1 : 0);
    }
    return {};
  }
  uint32_t MTU() const override { return 1500; }
  uint32_t lastEnd = 0;
};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Fix(std::vector<uint8_t>& p, bool fixSums, bool fixAck, uint32_t ack) {
  auto h = ns::ParseIP(p);
  if (h && h->version == 4 && fixSums) {
    size_t ihl = h->headerLength;
    p[10] = p[11] = 0;
    Put16(&p[10], ns::Checksum(std::span<const uint8_t>(p).subspan(0, ihl)));
  }
  if (!h && fixSums && p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl >= 20 && ihl <= p.size()) {
      p[10] = p[11] = 0;
      Put16(&p[10], ns::Checksum(std::span<const uint8_t>(p).subspan(0, ihl)));
      h = ns::ParseIP(p);
    }
  }
  if (!h || h->fragment) return;
  size_t at = h->headerLength, len = h->totalLength - at;
  if (h->protocol == ns::kProtoTCP && len >= 20) {
    if (fixAck)
      for (int i = 0; i < 4; ++i) p[at + 8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    if (fixSums) {
      p[at + 16] = p[at + 17] = 0;
      Put16(&p[at + 16], ns::Checksum(std::span<const uint8_t>(p).subspan(at, len),
                                      ns::PseudoHeaderSum(h->src, h->dst, ns::kProtoTCP, len)));
    }
  } else if (h->protocol == ns::kProtoUDP && len >= 8 && fixSums) {
    p[at + 6] = p[at + 7] = 0;
    Put16(&p[at + 6], ns::Checksum(std::span<const uint8_t>(p).subspan(at, len),
                                   ns::PseudoHeaderSum(h->src, h->dst, ns::kProtoUDP, len)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static core::clock::FakeClock clk;
  static core::clock::ScopedClock scoped(&clk);
  // The option parser on its own: the whole input as an option list.
  ns::TCPOptions opts;
  (void)ns::ParseTCPOptions(std::span<const uint8_t>(data, std::min<size_t>(size, 40)), opts);
  if (opts.sackCount > 4 || opts.windowScale > 14) std::abort();

  auto link = std::make_shared<CheckLink>();
  std::vector<ns::EndpointPtr> accepted;
  ns::StackOptions o;
  o.Link = link;
  o.MaxHalfOpen = 8;
  o.MaxConnections = 16;
  o.ReceiveBuffer = 8192;
  o.SendBuffer = 8192;
  o.OnAccept = [&](ns::EndpointPtr ep) {
    static const uint8_t hello[3000] = {1};
    ep->Write(hello);
    if (accepted.size() % 2) ep->Close();
    accepted.push_back(std::move(ep));
  };
  auto stack = ns::Stack::New(o);
  int count = 0;
  while (size >= 3 && count++ < 64) {
    uint8_t flags = data[0];
    size_t n = std::min<size_t>((static_cast<size_t>(data[1]) << 8) | data[2], size - 3);
    std::vector<uint8_t> packet(data + 3, data + 3 + n);
    data += 3 + n;
    size -= 3 + n;
    if (flags >> 4) {
      clk.Advance(std::chrono::milliseconds(100) * (flags >> 4));
      stack->Tick();
    }
    Fix(packet, flags & 1, flags & 2, link->lastEnd);
    stack->Deliver(packet);
    for (auto& ep : accepted) {
      uint8_t buf[512];
      (void)ep->Read(buf);
    }
    auto s = stack->Stats();
    if (s.connections > o.MaxConnections + o.MaxTimeWait || s.halfOpen > o.MaxHalfOpen ||
        s.reassemblyBytes > ns::Reassembler::kMaxBytes)
      std::abort();
  }
  clk.Advance(std::chrono::seconds(120));
  stack->Tick();
  stack->Close();
  return 0;
}
