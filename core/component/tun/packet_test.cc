/*
 * Checks parsing, building and rewriting on packets made in memory, with no device involved. Most
 * cases build a packet with BuildUDP, BuildICMP or the TCP helper, change it, then parse it again
 * and compare fields. ChecksumsHold verifies the result over a pseudo header laid out byte by byte
 * here, so it does not lean on the summing of addresses in the code under test, though both share
 * Checksum.
 */
#include "core/component/tun/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

namespace core::tun {
namespace {

// The text must parse, as the result is dereferenced unchecked.
netip::AddrPort AP(const char* text) { return *netip::ParseAddrPort(text); }

// A TCP segment with a 20-byte header (flags given) and `payload`.
std::vector<uint8_t> TCP(const char* src, const char* dst, uint8_t flags, std::vector<uint8_t> payload = {}) {
  auto s = AP(src), d = AP(dst);
  // BuildUDP adds 8 header bytes of its own, and 8 + 12 makes the 20 of a TCP header. The ports
  // sit in the same place in both protocols.
  auto pkt = BuildUDP(s, d, std::vector<uint8_t>(12 + payload.size()));  // room for a TCP header
  bool v4 = s.GetAddr().Is4();
  size_t ip = v4 ? 20 : 40;
  if (v4) pkt[9] = kProtoTCP;
  else pkt[6] = kProtoTCP;
  // Five 4-byte words of header; with zero here Parse would refuse the segment.
  pkt[ip + 12] = 5 << 4;
  pkt[ip + 13] = flags;
  std::copy(payload.begin(), payload.end(), pkt.begin() + static_cast<ptrdiff_t>(ip + 20));
  // Parse does not verify checksums, so it accepts the packet while those left by BuildUDP are
  // stale.
  auto p = Parse(pkt);
  EXPECT_TRUE(p);
  if (p) SetChecksums(pkt, *p);
  return pkt;
}

// The pseudo header the transport checksum covers (none for ICMP).
std::vector<uint8_t> PseudoHeader(const Packet& p) {
  std::vector<uint8_t> pseudo;
  if (p.protocol == kProtoICMP) return pseudo;
  for (const auto& a : {p.src, p.dst}) {
    auto b = a.AsSlice();
    pseudo.insert(pseudo.end(), b.begin(), b.end());
  }
  size_t l4len = p.length - p.l4Offset;
  if (p.version == 4) {
    // Zero, protocol and a 16-bit length for IPv4; IPv6 has a 32-bit length, three zeros and then
    // the protocol.
    pseudo.insert(pseudo.end(), {0, p.protocol, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  } else {
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, 0, 0,
                                 p.protocol});
  }
  return pseudo;
}

// True when the IPv4 header checksum and the transport checksum verify.
bool ChecksumsHold(const std::vector<uint8_t>& pkt) {
  auto p = Parse(pkt);
  if (!p) return false;
  // Summed with its checksum in place, an intact header gives 0.
  if (p->version == 4 && Checksum(std::span(pkt).subspan(0, p->l4Offset)) != 0) return false;
  // Verify the transport checksum by summing the pseudo header and the segment.
  std::vector<uint8_t> pseudo = PseudoHeader(*p);
  // The pseudo header has 12 or 40 bytes, or none, so the segment's 16-bit words stay aligned
  // behind it. Padding past the length is left out.
  pseudo.insert(pseudo.end(), pkt.begin() + static_cast<ptrdiff_t>(p->l4Offset),
                pkt.begin() + static_cast<ptrdiff_t>(p->length));
  return Checksum(pseudo) == 0;
}

TEST(Packet, UDPBuiltParsesBackWithValidChecksums) {
  for (auto [src, dst] : {std::pair{"198.18.0.1:40000", "198.18.0.2:53"},
                          std::pair{"[fdfe:dcba:9876::1]:5353", "[2001:db8::9]:53"}}) {
    // An odd number of bytes, so the last one is summed as half a word.
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    auto pkt = BuildUDP(AP(src), AP(dst), payload);
    auto p = Parse(pkt);
    ASSERT_TRUE(p) << src;
    EXPECT_EQ(p->protocol, kProtoUDP);
    EXPECT_EQ(p->Source(), AP(src));
    EXPECT_EQ(p->Destination(), AP(dst));
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + static_cast<ptrdiff_t>(p->payloadOffset), pkt.end()), payload);
    EXPECT_TRUE(ChecksumsHold(pkt)) << src;
  }
}

TEST(Packet, RewriteKeepsFlagsAndPayloadAndFixesChecksums) {
  auto pkt = TCP("198.18.0.1:40000", "10.9.0.2:80", kTCPSyn, {'G', 'E', 'T'});
  auto p = Parse(pkt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tcpFlags, kTCPSyn);
  ASSERT_TRUE(Rewrite(pkt, *p, AP("198.18.0.2:20001"), AP("198.18.0.1:34567")));
  auto q = Parse(pkt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Source(), AP("198.18.0.2:20001"));
  EXPECT_EQ(q->Destination(), AP("198.18.0.1:34567"));
  EXPECT_EQ(q->tcpFlags, kTCPSyn);
  EXPECT_EQ(pkt[q->payloadOffset], 'G');
  EXPECT_TRUE(ChecksumsHold(pkt));
  // A family that does not fit the packet is refused and changes nothing.
  auto before = pkt;
  EXPECT_FALSE(Rewrite(pkt, *q, AP("[::1]:1"), AP("198.18.0.1:1")));
  EXPECT_EQ(pkt, before);

  // IPv6 has no header checksum, so here the transport checksum alone is at stake.
  auto six = TCP("[fdfe::1]:40000", "[fd00::2]:443", kTCPSyn | kTCPAck);
  auto s = Parse(six);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Rewrite(six, *s, AP("[fdfe::2]:20000"), AP("[fdfe::1]:1234")));
  EXPECT_TRUE(ChecksumsHold(six));
}

TEST(Packet, RewriteUpdatesOnlyWhatChanged) {
  // A UDP datagram sent without a checksum keeps none; a bad checksum stays bad.
  auto udp = BuildUDP(AP("10.0.0.1:1"), AP("10.0.0.2:2"), std::vector<uint8_t>{1, 2, 3});
  // The UDP checksum: 20 bytes of IPv4 header plus 6.
  udp[26] = udp[27] = 0;
  ASSERT_TRUE(Rewrite(udp, *Parse(udp), AP("10.0.0.9:9"), AP("10.0.0.8:8")));
  EXPECT_EQ(udp[26] | udp[27], 0);
  // The IPv4 header checksum is still updated, though the UDP one is left at zero.
  EXPECT_EQ(Checksum(std::span(udp).subspan(0, 20)), 0);
  auto bad = TCP("198.18.0.1:1", "10.9.0.2:80", kTCPAck, {1, 2, 3, 4, 5});
  // Spoils the payload after its checksum was set.
  bad[bad.size() - 1] ^= 0xff;
  ASSERT_FALSE(ChecksumsHold(bad));
  ASSERT_TRUE(Rewrite(bad, *Parse(bad), AP("198.18.0.2:2"), AP("198.18.0.1:3")));
  EXPECT_FALSE(ChecksumsHold(bad));
}

TEST(Packet, RewriteOfAnOffloadedSegmentKeepsItsPartialChecksumCompletable) {
  // An offloading device hands over TCP with the pseudo header's sum in the checksum
  // field; after the rewrite, completing it the way the kernel does must verify.
  for (auto [src, dst, nsrc, ndst] :
       {std::tuple{"198.18.0.1:40000", "10.9.0.2:80", "198.18.0.2:20001", "198.18.0.1:34567"},
        std::tuple{"[fdfe::1]:40000", "[fd00::2]:443", "[fdfe::2]:20000", "[fdfe::1]:1234"}}) {
    auto pkt = TCP(src, dst, kTCPAck, std::vector<uint8_t>(1000, 7));
    auto p = Parse(pkt);
    ASSERT_TRUE(p);
    // The checksum lies 16 bytes into the TCP header.
    const size_t c = p->l4Offset + 16;
    auto put = [&](uint16_t v) {
      pkt[c] = static_cast<uint8_t>(v >> 8);
      pkt[c + 1] = static_cast<uint8_t>(v);
    };
    // Checksum returns the complement, so inverting it gives the plain folded sum such a field
    // holds.
    put(static_cast<uint16_t>(~Checksum(PseudoHeader(*p))));
    ASSERT_TRUE(Rewrite(pkt, *p, AP(nsrc), AP(ndst), true));
    auto q = Parse(pkt);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Source(), AP(nsrc));
    EXPECT_EQ(Checksum(std::span(pkt).subspan(0, 20)) == 0 || q->version == 6, true);
    // Completes the checksum: the segment is summed with the partial sum still in its field, and
    // the complement goes in its place. A port delta wrongly added by Rewrite would count the
    // ports twice and fail below.
    put(Checksum(std::span(pkt).subspan(q->l4Offset, q->length - q->l4Offset)));
    EXPECT_TRUE(ChecksumsHold(pkt)) << src;
  }
}

TEST(Packet, EchoReplySwapsAddressesAndVerifies) {
  // Type 8, code 0, an empty checksum, identifier 0x1234, sequence number 1 and four bytes of
  // data.
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  auto pkt = BuildICMP(*netip::ParseAddr("198.18.0.1"), *netip::ParseAddr("198.18.0.2"), echo);
  auto p = Parse(pkt);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsEchoRequest());
  EXPECT_EQ(p->icmpID, 0x1234);
  ASSERT_TRUE(MakeEchoReply(pkt, *p));
  auto r = Parse(pkt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->icmpType, 0);
  EXPECT_EQ(r->src.String(), "198.18.0.2");
  EXPECT_EQ(r->dst.String(), "198.18.0.1");
  EXPECT_TRUE(ChecksumsHold(pkt));

  // The same message as an ICMPv6 echo request.
  echo[0] = 128;
  auto six = BuildICMP(*netip::ParseAddr("fdfe::1"), *netip::ParseAddr("fdfe::2"), echo);
  auto q = Parse(six);
  ASSERT_TRUE(q);
  ASSERT_TRUE(MakeEchoReply(six, *q));
  EXPECT_EQ(Parse(six)->icmpType, 129);
  EXPECT_TRUE(ChecksumsHold(six));
  // Parsed again because the packet is a reply by now; SetEchoID takes replies too.
  ASSERT_TRUE(SetEchoID(six, *Parse(six), 7));
  EXPECT_EQ(Parse(six)->icmpID, 7);
  EXPECT_TRUE(ChecksumsHold(six));
}

TEST(Packet, RefusesWhatItCannotRead) {
  // 20 + 8 + 4 = 32 bytes. The cases below spoil single bytes: 3 is the low byte of the total
  // length (32), 25 that of the UDP length (12), and 6 and 7 hold the fragment bits.
  auto udp = BuildUDP(AP("10.0.0.1:1"), AP("10.0.0.2:2"), std::vector<uint8_t>(4));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"version 5", [](auto& b) { b[0] = 0x55; }},
      {"header length below 20", [](auto& b) { b[0] = 0x44; }},
      {"total length past the end", [](auto& b) { b[3] = 200; }},
      {"total length below the header", [](auto& b) { b[3] = 10; }},
      {"a fragment", [](auto& b) { b[6] = 0x20; }},
      {"a later fragment", [](auto& b) { b[7] = 0x01; }},
      {"UDP length past the datagram", [](auto& b) { b[25] = 40; }},
      {"UDP length below 8", [](auto& b) { b[25] = 4; }},
      {"ICMPv6 in IPv4", [](auto& b) { b[9] = kProtoICMPv6; }},
      {"another protocol", [](auto& b) { b[9] = 47; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one fault at a time is tested.
    auto b = udp;
    c.spoil(b);
    EXPECT_FALSE(Parse(b)) << c.name;
  }
  // Every cut of valid packets fails cleanly; bytes after the datagram are padding.
  auto tcp = TCP("[fdfe::1]:1", "[fd00::2]:2", kTCPSyn);
  for (const auto& whole : {udp, tcp}) {
    // A cut packet is shorter than its header says, or too short for a header at all; n = 0 is the
    // empty span.
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(Parse(std::span(whole).subspan(0, n))) << n;
    auto padded = whole;
    // Six filler bytes that the IP length does not cover.
    padded.resize(whole.size() + 6, 0xee);
    auto p = Parse(padded);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, whole.size());
  }
  // 70000 bytes do not fit the 16-bit length fields, so nothing is built.
  EXPECT_TRUE(BuildUDP(AP("10.0.0.1:1"), AP("10.0.0.2:2"), std::vector<uint8_t>(70000)).empty());
}

}  // namespace
}  // namespace core::tun
