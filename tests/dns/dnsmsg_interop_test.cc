// The codec against ldns: replies captured from dnsmasq and unbound, and messages
// we pack, decode to what drill shows for the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/common/dnsmsg/dnsmsg.h"
#include "tests/dns/peers.h"

namespace {
using namespace core::dnsmsg;
using dnstest::Server;

// Replies are decoded twice, by Msg::Unpack and by drill reading a hex dump of the same bytes, and
// the two lists of record lines must be equal. Presentation renders our records in drill's layout,
// with Base64 serving its ECH parameter. CheckAgainstDrill then packs the decoded message and has
// drill read that as well, which tests the encoder against the same lines. The client subnet test
// has no server: it packs a query itself and looks for the expected text in drill's output.
std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes; missing bytes count as zero and their
    // characters become '='. The single byte 0x66 gives v = 0x660000, indexes 25 and 32, and so
    // "Zg==".
    uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out.push_back(k[v >> 18 & 63]);
    out.push_back(k[v >> 12 & 63]);
    out.push_back(i + 1 < b.size() ? k[v >> 6 & 63] : '=');
    out.push_back(i + 2 < b.size() ? k[v & 63] : '=');
  }
  return out;
}

// What drill prints for a record, built from our decoded fields.
std::string Presentation(const RR& rr) {
  // Service binding records are laid out by hand here; other types go through RR::String below.
  if (const auto* s = std::get_if<RdataSVCB>(&rr.data)) {
    std::string out = rr.name + "\t" + std::to_string(rr.ttl) + "\t" + ClassToString(rr.klass) + "\t" +
                      TypeToString(rr.type) + "\t" + std::to_string(s->priority) + " " + s->target;
    for (const auto& kv : s->params) {
      out += " ";
      if (kv.key == SVCBAlpn) {
        out += "alpn=";
        auto list = ParseAlpn(kv.value);
        // A value that does not parse leaves a bare "alpn=", so the comparison fails with a
        // readable line and the bad result is not dereferenced.
        for (size_t i = 0; list.ok() && i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
      } else if (kv.key == SVCBIPv4Hint || kv.key == SVCBIPv6Hint) {
        out += kv.key == SVCBIPv4Hint ? "ipv4hint=" : "ipv6hint=";
        auto list = ParseIPHint(kv.value, kv.key == SVCBIPv6Hint);
        for (size_t i = 0; list.ok() && i < list->size(); ++i) out += (i ? "," : "") + (*list)[i].String();
      } else if (kv.key == SVCBECHConfig) {
        out += "ech=" + Base64(kv.value);
      } else {
        // Other keys show their number without the value: key 7 becomes "key7".
        out += "key" + std::to_string(kv.key);
      }
    }
    return out;
  }
  return rr.String();
}

// drill's decoding of a message: the header line and the record lines.
struct Shown {
  std::string header;
  std::vector<std::string> records;
  std::string all;
};

Shown Drill(const std::vector<uint8_t>& wire) {
  char tmpl[] = "/tmp/dnsmsg_drill.XXXXXX";
  // mkstemp is used for its unique name; the descriptor is closed and the file written through a
  // stream.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  {
    // The stream's scope ends before drill is started, which flushes the whole dump to disk.
    std::ofstream f(tmpl);
    for (uint8_t b : wire) {
      // Two hex digits, a space and the terminating zero fill the four bytes exactly.
      char h[4];
      std::snprintf(h, sizeof h, "%02x ", b);
      f << h;
    }
    f << "\n";
  }
  Shown s;
  s.all = dnstest::Capture(std::string("drill -i ") + tmpl + " 2>&1");
  std::remove(tmpl);
  std::istringstream in(s.all);
  std::string line;
  bool inRecords = false;
  while (std::getline(in, line)) {
    if (line.rfind(";; ->>HEADER<<-", 0) == 0) s.header = line;
    // Collection runs on past the authority and additional headings, which start with ';' and are
    // skipped. The lines thus come in message order: answer, authority, additional.
    if (line == ";; ANSWER SECTION:") inRecords = true;
    if (line.rfind(";; Query time", 0) == 0) inRecords = false;
    if (inRecords && !line.empty() && line[0] != ';') s.records.push_back(line);
  }
  return s;
}

std::vector<uint8_t> Query(const std::string& name, uint16_t type, bool edns) {
  Msg q;
  q.SetQuestion(name, type);
  // Announces room for 4096 bytes, so that an answer over 512 can come in one UDP datagram.
  if (edns) q.SetEdns0(4096, false);
  return *q.Pack();
}

void CheckAgainstDrill(Server& server, const std::string& name, uint16_t type, bool edns, size_t wantRecords) {
  SCOPED_TRACE(name + " " + TypeToString(type));
  auto reply = dnstest::UdpExchange(server.Port(), Query(name, type, edns), 5000);
  ASSERT_TRUE(reply.has_value());
  auto m = Msg::Unpack(*reply);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  Shown shown = Drill(*reply);
  std::vector<std::string> ours;
  for (const auto* sec : {&m->answer, &m->ns, &m->extra}) {
    for (const auto& rr : *sec) {
      // drill shows the OPT pseudo-record as a ';' line and not among the records, so it is left
      // out on our side too.
      if (rr.type != TypeOPT) ours.push_back(Presentation(rr));
    }
  }
  EXPECT_EQ(ours, shown.records) << shown.all;
  // Without a minimum, two empty lists would count as agreement.
  EXPECT_GE(ours.size(), wantRecords);
  EXPECT_NE(shown.header.find("rcode: " + RcodeToString(m->rcode) + ","), std::string::npos) << shown.header;
  EXPECT_NE(shown.header.find("id: " + std::to_string(m->id)), std::string::npos);
  // What we decoded packs back to bytes ldns reads the same way.
  m->compress = true;
  // The text is compared and not the bytes, since our name compression may differ from the
  // server's.
  EXPECT_EQ(Drill(*m->Pack()).records, shown.records);
}

class CodecVsDrill : public ::testing::TestWithParam<Server::Kind> {
 protected:
  void SetUp() override {
    if (!dnstest::Have("drill")) GTEST_SKIP() << "drill (ldnsutils) is not installed";
    if (!dnstest::Have(GetParam() == Server::Kind::kDnsmasq ? "dnsmasq" : "unbound")) GTEST_SKIP() << "no server";
  }
};

TEST_P(CodecVsDrill, RepliesDecodeAsLdnsShowsThem) {
  Server server(GetParam());
  ASSERT_TRUE(server.Ok());
  CheckAgainstDrill(server, "a.test.", TypeA, false, 1);
  CheckAgainstDrill(server, "a.test.", TypeAAAA, true, 1);
  CheckAgainstDrill(server, "m.test.", TypeMX, false, 1);
  CheckAgainstDrill(server, "t.test.", TypeTXT, false, 1);
  CheckAgainstDrill(server, "c.test.", TypeA, false, 1);
  // EDNS is needed here: 60 A records take at least 960 bytes and would be truncated at 512.
  CheckAgainstDrill(server, "big.test.", TypeA, true, 60);
  if (GetParam() == Server::Kind::kUnbound) {
    CheckAgainstDrill(server, "s.test.", TypeHTTPS, false, 1);
    CheckAgainstDrill(server, "nx.test.", TypeA, false, 1);  // NXDOMAIN with the SOA
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, CodecVsDrill, ::testing::Values(Server::Kind::kDnsmasq, Server::Kind::kUnbound),
                         [](const auto& info) { return info.param == Server::Kind::kDnsmasq ? "dnsmasq" : "unbound"; });

TEST(ClientSubnetVsDrill, OptionBytesDecodeAsLdnsShowsThem) {
  if (!dnstest::Have("drill")) GTEST_SKIP() << "drill (ldnsutils) is not installed";
  // The fields are family (1 for IPv4, 2 for IPv6), source prefix, scope prefix and address.
  // Address bits beyond the source prefix must be cleared: with /20 the third byte 255 keeps its
  // top four bits and becomes 240, and with /56 the group 02ff becomes 0200.
  struct Case {
    ClientSubnet ecs;
    std::string shown;
  } cases[] = {
      {{1, 24, 0, *core::netip::ParseAddr("192.0.2.77")}, "192.0.2.0/24 scope /0"},
      {{1, 32, 0, *core::netip::ParseAddr("192.0.2.1")}, "192.0.2.1/32 scope /0"},
      {{1, 20, 16, *core::netip::ParseAddr("198.51.255.1")}, "198.51.240.0/20 scope /16"},
      {{2, 56, 0, *core::netip::ParseAddr("2001:db8:1:2ff::1")}, "2001:db8:1:200::/56 scope /0"},
  };
  for (const auto& c : cases) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    q.SetEdns0(1232, false);
    // IsEdns0 yields the OPT record that SetEdns0 has just added, so the two calls cannot be
    // swapped.
    std::get<RdataOPT>(q.IsEdns0()->data).options.push_back({EDNS0SUBNET, *c.ecs.Pack()});
    Shown s = Drill(*q.Pack());
    // The newlines on both sides demand a whole line, so extra text around the subnet would fail.
    EXPECT_NE(s.all.find("\n" + c.shown + "\n"), std::string::npos) << s.all;
    EXPECT_NE(s.all.find("udp: 1232"), std::string::npos);
  }
}

}  // namespace
