/*
 * Checks the metadata builders and the LAN lists without opening a socket. Fake connections and
 * packets return fixed addresses, hand-made SOCKS byte strings serve as targets, and each test
 * compares the fields of the resulting record. The list test works on process-wide state: it fills
 * the three lists, runs a table of clients against them and empties them again.
 */
#include "core/adapter/inbound/inbound.h"

#include <gtest/gtest.h>


namespace core::inbound {
namespace {

using constant::Metadata;

// The text must be a valid IP literal, since the parse result is dereferenced unchecked.
network::AddrPtr TCP(std::string ip, uint16_t port) {
  return netip::NewTCPAddr(*netip::ParseAddr(ip), port);
}

// A connection with fixed addresses; nothing is read or written.
class AddrConn final : public network::Conn {
 public:
  AddrConn(network::AddrPtr local, network::AddrPtr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{0, ErrEOF}; }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t>) override { co_return network::IOResult{}; }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }

 private:
  network::AddrPtr local_, remote_;
};

// Encodes a SOCKS name target: type 3, a length byte, the name, then the port high byte first.
// "a.com" with port 80 becomes 3, 5, the five letters, 0, 80. The length is one byte, so a name
// may have at most 255.
socks5::Addr Name(std::string name, uint16_t port) {
  std::vector<uint8_t> b{3, static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return socks5::Addr(b);
}

TEST(Builders, SocksTargets) {
  struct Case {
    std::string name;
    socks5::Addr target;
    std::string wantHost, wantIP;
    uint16_t wantPort;
  };
  std::vector<uint8_t> mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80};
  // Port 0x1234 has two different bytes, so a swapped order would show as 0x3412. A 255-byte name
  // is the longest its length byte can state. The last two rows hold an unknown type and a cut-off
  // address, which must leave host, IP and port unset.
  std::vector<Case> cases = {
      {"name with a trailing dot", Name("example.com.", 443), "example.com", "", 443},
      {"253-byte name", Name(std::string(253, 'a'), 0x1234), std::string(253, 'a'), "", 0x1234},
      {"255-byte name", Name(std::string(255, 'b'), 65535), std::string(255, 'b'), "", 65535},
      {"ipv4", socks5::Addr(std::vector<uint8_t>{1, 10, 0, 0, 1, 1, 0xbb}), "", "10.0.0.1", 443},
      {"mapped ipv6 becomes ipv4", socks5::Addr(mapped), "", "10.0.0.1", 80},
      {"unknown type", socks5::Addr(std::vector<uint8_t>{9, 1, 2}), "", "", 0},
      {"short ipv4", socks5::Addr(std::vector<uint8_t>{1, 10, 0}), "", "", 0},
  };
  // One connection serves every row, because NewSocket only reads its addresses and hands the
  // pointer back.
  auto conn = std::make_shared<AddrConn>(TCP("127.0.0.1", 7890), TCP("192.168.1.2", 50123));
  for (const auto& c : cases) {
    auto [out, m] = NewSocket(c.target, conn, constant::SOCKS5);
    EXPECT_EQ(out, conn);
    EXPECT_EQ(m->Host, c.wantHost) << c.name;
    EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.wantIP) << c.name;
    EXPECT_EQ(m->DstPort, c.wantPort) << c.name;
    EXPECT_EQ(m->NetWork, constant::TCP);
    EXPECT_EQ(m->Type, constant::SOCKS5);
    EXPECT_EQ(m->SrcIP.String(), "192.168.1.2");
    EXPECT_EQ(m->SrcPort, 50123);
    EXPECT_EQ(m->InIP.String(), "127.0.0.1");
    EXPECT_EQ(m->InPort, 7890);
    // NewSocket leaves the raw addresses alone, unlike the HTTP, HTTPS and packet builders.
    EXPECT_EQ(m->RawSrcAddr, nullptr);
  }
}

TEST(Builders, AdditionsRunLastInOrder) {
  auto conn = std::make_shared<AddrConn>(TCP("127.0.0.1", 7890), TCP("192.168.1.2", 50123));
  auto [out, m] = NewSocket(Name("a.com", 80), conn, constant::SOCKS5,
                            {WithSrcAddr(TCP("10.1.1.1", 9)), WithInName("in1"), WithInName("in2"),
                             WithSpecialRules("sub"), WithSpecialProxy("px"), WithInUser("alice"), Placeholder,
                             WithSrcAddr(nullptr)});
  EXPECT_EQ(m->SrcIP.String(), "10.1.1.1");
  EXPECT_EQ(m->SrcPort, 9);
  EXPECT_EQ(m->InName, "in2");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->SpecialProxy, "px");
  EXPECT_EQ(m->InUser, "alice");
}

TEST(Builders, HTTPAndHTTPS) {
  auto client = std::make_shared<AddrConn>(TCP("127.0.0.1", 7890), TCP("127.0.0.9", 4000));
  // Its addresses are null, so the addresses checked below can only have come from client.
  auto handed = std::make_shared<AddrConn>(nullptr, nullptr);
  auto [out, m] = NewHTTP(Name("a.com", 80), client, handed);
  EXPECT_EQ(out, handed);
  EXPECT_EQ(m->Type, constant::HTTP);
  EXPECT_EQ(m->RawSrcAddr->String(), "127.0.0.9:4000");
  EXPECT_EQ(m->RawDstAddr->String(), "127.0.0.1:7890");
  EXPECT_EQ(m->SrcPort, 4000);

  struct Case {
    std::string host, wantHost, wantIP;
    uint16_t wantPort;
  };
  // The rows cover a bracketed IPv6 host with and without a port, a name without a port, a
  // trailing dot that is only exposed once ":443" is cut off, and a colon with nothing after it,
  // which falls back to port 80.
  for (const auto& c : std::vector<Case>{{"[2001:db8::1]:8443", "", "2001:db8::1", 8443},
                                         {"example.org", "example.org", "", 80},
                                         {"example.org.:443", "example.org", "", 443},
                                         {"10.0.0.1:", "", "10.0.0.1", 80},
                                         {"[::1]", "", "::1", 80}}) {
    auto [o, h] = NewHTTPS(c.host, client);
    EXPECT_EQ(h->Type, constant::HTTPS);
    EXPECT_EQ(h->Host, c.wantHost) << c.host;
    EXPECT_EQ(h->DstIP.IsValid() ? h->DstIP.String() : "", c.wantIP) << c.host;
    EXPECT_EQ(h->DstPort, c.wantPort) << c.host;
  }
}

// Derives from UDPPacket alone, so NewPacket finds no inbound address in it.
class Packet : public constant::UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  network::AddrPtr LocalAddr() const override { return netip::NewUDPAddr(*netip::ParseAddr("192.168.1.5"), 5353); }
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t>, network::AddrPtr) override {
    co_return network::IOResult{};
  }
};
// The same packet with an inbound address, which takes the other branch of the cast in NewPacket.
class PacketIn final : public constant::UDPPacketInAddr {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  network::AddrPtr LocalAddr() const override { return netip::NewUDPAddr(*netip::ParseAddr("192.168.1.5"), 5353); }
  network::AddrPtr InAddr() const override { return netip::NewUDPAddr(*netip::ParseAddr("127.0.0.1"), 7891); }
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t>, network::AddrPtr) override {
    co_return network::IOResult{};
  }
};

TEST(Builders, Packets) {
  auto [p, m] = NewPacket(Name("a.com", 53), std::make_shared<Packet>(), constant::SOCKS5);
  EXPECT_EQ(m->NetWork, constant::UDP);
  EXPECT_EQ(m->RawDstAddr, nullptr);  // a name has no UDP address
  EXPECT_EQ(m->RawSrcAddr->String(), "192.168.1.5:5353");
  // Without an inbound address both fields keep their initial values.
  EXPECT_FALSE(m->InIP.IsValid());
  EXPECT_EQ(m->InPort, 0);
  auto [p2, m2] = NewPacket(socks5::Addr(std::vector<uint8_t>{1, 8, 8, 4, 4, 0, 53}), std::make_shared<PacketIn>(),
                            constant::TUN);
  EXPECT_EQ(m2->RawDstAddr->String(), "8.8.4.4:53");
  EXPECT_EQ(m2->InIP.String(), "127.0.0.1");
  EXPECT_EQ(m2->InPort, 7891);
  EXPECT_EQ(m2->SrcPort, 5353);
}

// Each text must be a valid prefix; the parse result is dereferenced unchecked.
std::vector<netip::Prefix> Prefixes(std::vector<std::string> texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts) out.push_back(*netip::ParsePrefix(t));
  return out;
}

TEST(LanLists, AdmissionAndSkipAuth) {
  // Everybody is allowed at first, in both address families, so a refusal below comes from the
  // disallowed list or from an address that cannot be read.
  SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs(Prefixes({"192.168.1.0/24"}));
  SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8"}));
  struct Case {
    network::AddrPtr addr;
    bool admitted, skipAuth;
  };
  std::vector<Case> cases = {
      {TCP("192.168.2.5", 1), true, false},
      {TCP("192.168.1.7", 1), false, false},
      {TCP("::ffff:192.168.1.7", 1), false, false},
      {TCP("127.0.0.1", 1), true, true},
      {TCP("::ffff:127.0.0.1", 1), true, true},
      {TCP("fe80::1%eth0", 1), true, false},
      // Port 0: read through the remote-address text instead, with the same answer.
      {TCP("192.168.1.7", 0), false, false},
      {TCP("127.0.0.1", 0), true, true},
      {nullptr, false, false},
  };
  // Failures print the row number, since the last row has no address to print.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(IsRemoteAddrDisAllowed(cases[i].addr), cases[i].admitted) << i;
    EXPECT_EQ(SkipAuthRemoteAddr(cases[i].addr), cases[i].skipAuth) << i;
  }
  // An empty allowed list refuses everybody.
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(TCP("192.168.2.5", 1)));
  // Puts the lists back to their initial empty state, so later tests in the process do not inherit
  // them. The loopback client that skipped authentication above must now be refused that.
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(TCP("127.0.0.1", 1)));
}

}  // namespace
}  // namespace core::inbound
