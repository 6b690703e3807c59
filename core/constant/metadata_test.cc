/*
 * Pins down the record's JSON, its address texts, the ways of setting a destination, copying and
 * swapping, and the Go-style output. The JSON tests compare whole strings, so a renamed key or a
 * changed field order fails them. Many tests change one record step by step, and later
 * expectations depend on the fields left by earlier lines. FakeAddr lets the SetRemoteAddr() test
 * choose which source of the address is available. The formatting test at the end uses the same
 * IP() helper as the rest.
 */
#include "core/constant/metadata.h"

#include <gtest/gtest.h>

namespace core::constant {
namespace {

// Dereferences the parse result unchecked, so it must be given a valid address literal.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

TEST(MetadataJSONTest, ZeroRecord) {
  Metadata m;
  // Set only to show that a raw address leaves no trace in the JSON.
  m.RawSrcAddr = netip::NewTCPAddr(IP("1.2.3.4"), 1);
  // Even in an empty record every key is written: null for unfilled lists, "0" for ports and an
  // empty text for addresses.
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(MetadataJSONTest, FullRecord) {
  Metadata m;
  m.NetWork = UDP;
  m.Type = TUN;
  // JSON keeps the mapped form and, in the next address, the zone; nothing is unmapped on the way
  // out.
  m.SrcIP = IP("::ffff:192.168.1.2");
  m.DstIP = IP("fe80::1%eth0");
  m.SrcGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"CN", "<lan>"});
  // Present but empty, to be told apart from null: the expected output is [].
  m.DstGeoIP = std::make_shared<const std::vector<std::string>>();
  m.SrcIPASN = "AS1 Example & Co";
  m.DstIPASN = "AS2";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = IP("127.0.0.1");
  m.InPort = 7890;
  m.InName = "tun-in";
  m.InUser = "ann";
  m.Host = "example.com";
  m.DNSMode = DNSFakeIP;
  m.Uid = 1000;
  m.Process = "app";
  m.ProcessPath = "/usr/bin/app";
  m.SpecialProxy = "proxy";
  m.SpecialRules = "sub";
  m.RemoteDst = "[2001:db8::1]:443";
  m.DSCP = 46;
  m.SniffHost = "sni.example.com";
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"Tun","sourceIP":"::ffff:192.168.1.2","destinationIP":"fe80::1%eth0",)"
            R"("sourceGeoIP":["CN","\u003clan\u003e"],"destinationGeoIP":[],"sourceIPASN":"AS1 Example \u0026 Co",)"
            R"("destinationIPASN":"AS2","sourcePort":"50000","destinationPort":"443","inboundIP":"127.0.0.1",)"
            R"("inboundPort":"7890","inboundName":"tun-in","inboundUser":"ann","host":"example.com",)"
            R"("dnsMode":"fake-ip","uid":1000,"process":"app","processPath":"/usr/bin/app",)"
            R"("specialProxy":"proxy","specialRules":"sub","remoteDestination":"[2001:db8::1]:443","dscp":46,)"
            R"("sniffHost":"sni.example.com"})");
}

TEST(MetadataJSONTest, InvalidUTF8HostDoesNotThrow) {
  Metadata m;
  m.Host = "bad\xff\xfe.example\xc3";
  // These three bytes are valid UTF-8 for U+2028, which is written as an escape and not replaced.
  m.Process = "\xe2\x80\xa8";
  // This and the next two values lie outside their enumerations, so the JSON must carry the
  // fallback texts.
  m.NetWork = NetWork(7);
  m.Type = Type(99);
  m.DNSMode = DNSMode(8);
  const std::string j = m.MarshalJSON();
  EXPECT_NE(j.find(R"("host":"bad\ufffd\ufffd.example\ufffd")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("process":"\u2028")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("network":"invalid","type":"Unknown")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("dnsMode":"unknown")"), std::string::npos) << j;
  // The output is valid JSON.
  EXPECT_TRUE(json::Parse(j).ok());
}

TEST(MetadataTest, AddressTexts) {
  Metadata m;
  // With neither Host nor DstIP the placeholder takes the host's place and the port is still
  // appended.
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_EQ(m.AddrType(), AtypDomainName);
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.SourceValid());

  m.DstIP = IP("2001:db8::1");
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.AddrType(), AtypIPv6);
  EXPECT_TRUE(m.Resolved());
  m.DstIP = IP("::ffff:1.2.3.4");
  EXPECT_EQ(m.AddrType(), AtypIPv6);  // embedded IPv4 still counts as IPv6
  // AddrPort() unmaps, although AddrType() just above reported the same address as IPv6.
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:443");
  m.DstIP = IP("1.2.3.4");
  EXPECT_EQ(m.AddrType(), AtypIPv4);
  // From here on Host hides the DstIP that is still set. The colon in it makes RemoteAddress() add
  // brackets, as for an IPv6 address.
  m.Host = "a:b";
  EXPECT_EQ(m.RemoteAddress(), "[a:b]:443");
  EXPECT_EQ(m.AddrType(), AtypDomainName);
  EXPECT_EQ(m.String(), "a:b");

  m.SrcIP = IP("10.0.0.2");
  EXPECT_FALSE(m.SourceValid());  // port 0
  m.SrcPort = 5000;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000");
  m.Process = "app.exe";
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(app.exe)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(app.exe, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(uid=1000)");
  // The inner kind overrides everything: address, port and uid are still set but no longer shown.
  m.Type = INNER;
  EXPECT_EQ(m.SourceDetail(), "pendrel");

  EXPECT_EQ(m.RuleHost(), "a:b");
  m.SniffHost = "sniffed";
  EXPECT_EQ(m.RuleHost(), "sniffed");
  // An empty address stays empty when unmapped, so the pair equals a default one.
  EXPECT_EQ(Metadata().AddrPort(), netip::AddrPort());
}

TEST(MetadataTest, UDPAddr) {
  Metadata m;
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstPort = 53;
  EXPECT_EQ(m.UDPAddr(), nullptr);  // tcp
  m.NetWork = UDP;
  auto a = m.UDPAddr();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "1.2.3.4:53");
  EXPECT_EQ(a->Network(), "udp");
  // Four bytes prove that the address was unmapped; the mapped form would have sixteen.
  EXPECT_EQ(a->IP().AsSlice().size(), 4u);
  m.DstIP = IP("fe80::1%eth0");
  EXPECT_EQ(m.UDPAddr()->String(), "[fe80::1%eth0]:53");
  // A Host alone yields no UDP address, because UDPAddr() does no lookup.
  m.DstIP = netip::Addr();
  m.Host = "example.com";
  EXPECT_EQ(m.UDPAddr(), nullptr);
}

TEST(MetadataTest, SetRemoteAddress) {
  Metadata m;
  // An old name that must vanish when an address literal is set, as it would otherwise win in
  // String().
  m.Host = "old";
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:1.2.3.4]:80").IsNil());
  EXPECT_EQ(m.DstIP, IP("1.2.3.4"));
  EXPECT_TRUE(m.DstIP.Is4());
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstPort, 80);

  // The name keeps its letter case, the DstIP from the call before is cleared, and the unreadable
  // port becomes 0 without an error.
  ASSERT_TRUE(m.SetRemoteAddress("Example.COM:abc").IsNil());
  EXPECT_EQ(m.Host, "Example.COM");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 0);
  // One above the largest port; it becomes 0 and does not wrap around.
  ASSERT_TRUE(m.SetRemoteAddress("h:65536").IsNil());
  EXPECT_EQ(m.DstPort, 0);
  ASSERT_TRUE(m.SetRemoteAddress("h:+5").IsNil());
  EXPECT_EQ(m.DstPort, 0);

  // Gives the record a known non-zero port, so that the failed call below has something it could
  // damage.
  m.SetRemoteAddress("h:8080").IsNil();
  const Metadata before = m;
  Error e = m.SetRemoteAddress("1.2.3.4");
  EXPECT_EQ(e.Text(), "address 1.2.3.4: missing port in address");
  EXPECT_EQ(m.Host, before.Host);
  EXPECT_EQ(m.DstPort, before.DstPort);
}

// An address object offering all the facets, for SetRemoteAddr.
struct FakeAddr : netip::NetAddr {
  // Returned by String(), the last thing SetRemoteAddr() falls back to.
  std::string text;
  // Left unset, it makes SetRemoteAddr() skip both the address and the host-name step.
  std::optional<netip::AddrPort> ap;
  std::optional<std::string> host;
  netip::NetAddrPtr raw;
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return text; }
  netip::NetAddrPtr RawAddr() const override { return raw; }
  std::optional<netip::AddrPort> GetAddrPort() const override { return ap; }
  std::optional<std::string> AddrString() const override { return host; }
};

TEST(MetadataTest, SetRemoteAddr) {
  Metadata m;
  EXPECT_TRUE(m.SetRemoteAddr(nullptr).IsNil());
  EXPECT_FALSE(m.Valid());

  // An address with port: the address is stored unmapped and Host kept.
  m.Host = "keep";
  EXPECT_TRUE(m.SetRemoteAddr(netip::NewTCPAddr(IP("::ffff:9.9.9.9"), 99)).IsNil());
  EXPECT_EQ(m.DstIP.String(), "9.9.9.9");
  EXPECT_EQ(m.DstPort, 99);
  EXPECT_EQ(m.Host, "keep");

  // A host-name address takes its host text.
  auto named = std::make_shared<FakeAddr>();
  // If the text form were used, Host would become "ignored" and the port 1.
  named->text = "ignored:1";
  // A port without an address leads to the AddrString() step.
  named->ap = netip::AddrPort(netip::Addr(), 8443);
  named->host = "name.example";
  Metadata n;
  EXPECT_TRUE(n.SetRemoteAddr(named).IsNil());
  EXPECT_EQ(n.Host, "name.example");
  EXPECT_EQ(n.DstPort, 8443);

  // The inner raw address wins when it works.
  auto wrapper = std::make_shared<FakeAddr>();
  // This text has no port and would fail to split, so success can only come from the raw address.
  wrapper->text = "bad";
  wrapper->raw = netip::NewUDPAddr(IP("1.1.1.1"), 53);
  Metadata w;
  EXPECT_TRUE(w.SetRemoteAddr(wrapper).IsNil());
  EXPECT_EQ(w.RemoteAddress(), "1.1.1.1:53");

  // Port 0 falls back to the text form; a text that does not split is an error,
  // and a port stored earlier stays.
  auto text = std::make_shared<FakeAddr>();
  text->text = "host.example:81";
  text->ap = netip::AddrPort(IP("2.2.2.2"), 0);
  Metadata t;
  EXPECT_TRUE(t.SetRemoteAddr(text).IsNil());
  EXPECT_EQ(t.RemoteAddress(), "host.example:81");
  auto broken = std::make_shared<FakeAddr>();
  broken->text = "noport";
  // A usable port but neither address nor host name, so the code stores 7 and then goes on to the
  // text, which fails.
  broken->ap = netip::AddrPort(netip::Addr(), 7);
  Metadata b;
  EXPECT_FALSE(b.SetRemoteAddr(broken).IsNil());
  EXPECT_EQ(b.DstPort, 7);
}

TEST(MetadataTest, CloneSharesListsPureAndSwap) {
  auto m = std::make_shared<Metadata>();
  m->DNSMode = DNSMapping;
  m->Host = "h.example";
  m->DstIP = IP("5.6.7.8");
  m->SrcGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"US"});
  auto c = m->Clone();
  EXPECT_NE(c.get(), m.get());
  // The clone holds the same list object, which works because stages replace a list and do not
  // edit it.
  EXPECT_EQ(c->SrcGeoIP.get(), m->SrcGeoIP.get());

  auto p = Pure(m);
  EXPECT_NE(p.get(), m.get());
  EXPECT_EQ(p->Host, "");
  // Pure() must clear Host in its copy only; the shared record keeps the name.
  EXPECT_EQ(m->Host, "h.example");
  m->DNSMode = DNSHosts;
  EXPECT_NE(Pure(m).get(), m.get());
  m->DNSMode = DNSFakeIP;
  // For fake-ip the very same record comes back, with Host still in place.
  EXPECT_EQ(Pure(m).get(), m.get());
  m->DNSMode = DNSMapping;
  // Without an address to dial, dropping Host would leave no destination, so no copy is made.
  m->DstIP = netip::Addr();
  EXPECT_EQ(Pure(m).get(), m.get());

  Metadata s;
  s.SrcIP = IP("1.1.1.1");
  s.SrcPort = 1;
  // The ASN is set only on the source side and the geo list only on the destination side, so the
  // checks below also show empty values moving across.
  s.SrcIPASN = "src";
  s.DstIP = IP("2.2.2.2");
  s.DstPort = 2;
  s.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"JP"});
  s.Host = "host";
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP.String(), "2.2.2.2");
  EXPECT_EQ(s.DstIP.String(), "1.1.1.1");
  EXPECT_EQ(s.SrcPort, 2);
  EXPECT_EQ(s.DstPort, 1);
  EXPECT_EQ(s.DstIPASN, "src");
  EXPECT_EQ(s.SrcIPASN, "");
  ASSERT_NE(s.SrcGeoIP, nullptr);
  EXPECT_EQ((*s.SrcGeoIP)[0], "JP");
  EXPECT_EQ(s.DstGeoIP, nullptr);
  // Host belongs to neither side of the swap and stays.
  EXPECT_EQ(s.Host, "host");
}

}  // namespace
}  // namespace core::constant

namespace core::constant {
namespace {

TEST(MetadataFormatTest, GoSyntaxNamesEveryField) {
  Metadata m;
  m.NetWork = UDP;
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstPort = 443;
  // The embedded quote shows that %#v escapes texts.
  m.Host = "a\"b";
  m.SrcGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"CN"});
  const std::string s = Sprintf("[Metadata] not valid: %#v", m);
  // The first 52 characters are the 22 of the message, the 19 of "&constant.Metadata{" and the 11
  // of the first field; NetWork appears as the number 1, not as "udp".
  EXPECT_EQ(s.substr(0, 52), "[Metadata] not valid: &constant.Metadata{NetWork:1, ");
  // The mapped address is printed as stored, and port 443 is 0x1bb in hexadecimal. The brace after
  // SniffHost shows that it is the last field.
  for (std::string_view part : {"DstIP:netip.MustParseAddr(\"::ffff:1.2.3.4\")", "DstPort:0x1bb", "Host:\"a\\\"b\"",
                                "SrcGeoIP:[]string{\"CN\"}", "DstGeoIP:[]string(nil)", "RawDstAddr:net.Addr(nil)",
                                "SniffHost:\"\"}"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
  }
  EXPECT_EQ(Sprintf("%v", Metadata()).substr(0, 32), "&{tcp HTTP invalid IP invalid IP");
}

}  // namespace
}  // namespace core::constant
