/*
 * Checks the DNS message code by building messages, packing them to wire bytes and reading them
 * back, and by feeding hand-written byte arrays to the parser. Two small helpers turn literals
 * into addresses and byte vectors, and one shared sample reply drives the round trip. The other
 * tests build their own input, so they can run in any order. Equality is the defaulted member-wise
 * kind, so a field lost on the way shows up as a failed comparison. Expected sizes and offsets are
 * worked out by hand from the wire layout.
 */
#include "core/common/dnsmsg/dnsmsg.h"

#include <gtest/gtest.h>

namespace core::dnsmsg {
namespace {

// Dereferences the parse result unchecked, so pass only literals known to be valid addresses.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Taking ints lets character and number literals mix in one list without narrowing errors; the
// cast keeps the low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A reply that uses every typed record form.
Msg Sample() {
  Msg m;
  m.id = 0xBEEF;
  m.response = true;
  m.recursionDesired = true;
  m.recursionAvailable = true;
  m.authenticatedData = true;
  m.rcode = RcodeSuccess;
  m.question = {{"www.Example.org.", TypeA, ClassINET}};
  m.answer.push_back(NewName("www.Example.org.", TypeCNAME, 300, "edge.example.org."));
  m.answer.push_back(NewA("edge.example.org.", 60, IP("192.0.2.1")));
  m.answer.push_back(NewA("edge.example.org.", 60, IP("2001:db8::1")));
  RR mx;
  mx.name = "example.org.";
  mx.type = TypeMX;
  mx.ttl = 10;
  mx.data = RdataMX{10, "mail.example.org."};
  m.answer.push_back(mx);
  // The explicit length 4 keeps the NUL inside the second string, which would otherwise end at
  // "a". The empty third string must survive as a zero-length character-string of its own.
  m.answer.push_back(NewTXT("example.org.", 10, {"v=spf1 -all", std::string("a\0\"b", 4), ""}));
  m.answer.push_back(NewName("1.2.0.192.in-addr.arpa.", TypePTR, 5, "edge.example.org."));
  RR https;
  https.name = "example.org.";
  https.type = TypeHTTPS;
  https.ttl = 30;
  // The parameters are listed in ascending key order (1, 4, 5, 6), the order SVCB requires on the
  // wire.
  https.data = RdataSVCB{1, ".",
                         {{SVCBAlpn, PackAlpn({"h2", "h3"})},
                          {SVCBIPv4Hint, PackIPHint({IP("192.0.2.7")})},
                          {SVCBECHConfig, Bytes({0, 3, 1, 2, 3})},
                          {SVCBIPv6Hint, PackIPHint({IP("2001:db8::7")})}}};
  m.answer.push_back(https);
  m.ns.push_back(NewName("example.org.", TypeNS, 900, "ns1.example.org."));
  m.ns.push_back(NewSOA("example.org.", 900, {"ns1.example.org.", "hostmaster.example.org.", 7, 1, 2, 3, 4}));
  RR raw;
  raw.name = "_sip._udp.example.org.";
  raw.type = TypeSRV;
  raw.ttl = 1;
  // SRV has a mnemonic but no typed form, so its RDATA travels as raw bytes.
  raw.data = RdataRaw{Bytes({0, 1, 0, 2, 0x13, 0xc4, 0})};
  m.extra.push_back(raw);
  RR opt = NewOPT(1232);
  // Bit 0x8000 of the TTL is the DO flag that OptDo reads; the extended rcode and version in the
  // upper 16 bits stay zero.
  opt.ttl = 0x8000;
  ClientSubnet ecs{1, 24, 0, IP("192.0.2.0")};
  std::get<RdataOPT>(opt.data).options.push_back({EDNS0SUBNET, *ecs.Pack()});
  m.extra.push_back(opt);
  return m;
}

TEST(DnsMsg, RoundTripsEveryRecordFormWithAndWithoutCompression) {
  Msg m = Sample();
  for (bool compress : {false, true}) {
    m.compress = compress;
    auto wire = m.Pack();
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // compress is a packing choice with no bit in the header, yet the defaulted comparison
    // includes it. Without this line the compressed pass would compare false with true.
    back->compress = compress;
    EXPECT_EQ(*back, m);
  }
  m.compress = false;
  size_t plain = m.Pack()->size();
  m.compress = true;
  EXPECT_LT(m.Pack()->size(), plain);
}

TEST(DnsMsg, CompressionKeepsCaseAndNeverPointsIntoSvcbTarget) {
  Msg m;
  m.compress = true;
  m.question = {{"A.example.", TypeA, ClassINET}};
  // The owner differs from the question only in case. Pointing it at the question's name would
  // bring it back as "A.example.", so the first label has to be written again.
  m.answer.push_back(NewA("a.example.", 1, IP("192.0.2.1")));
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->question[0].name, "A.example.");
  EXPECT_EQ(back->answer[0].name, "a.example.");

  // The SVCB target is written in full even when the name appeared before.
  Msg s;
  s.compress = true;
  s.question = {{"svc.example.", TypeHTTPS, ClassINET}};
  RR rr;
  rr.name = "svc.example.";
  rr.type = TypeHTTPS;
  rr.data = RdataSVCB{1, "svc.example.", {}};
  s.answer.push_back(rr);
  auto wire = *s.Pack();
  // header 12 + question 13+4 + owner pointer 2 + fixed 10 + priority 2 + target 13
  EXPECT_EQ(wire.size(), 12u + 17 + 2 + 10 + 2 + 13);
}

TEST(DnsMsg, DecodesCompressedWireFixture) {
  // Reply for example.com A: one CNAME whose target points into the question, one A.
  auto wire = Bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                     7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1,
                     // CNAME: owner -> 12, target "www" + ptr 12
                     0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'w', 'w', 0xC0, 12,
                     // A: owner -> the CNAME target at 41
                     0xC0, 41, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 192, 0, 2, 10});
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->response && m->recursionDesired && m->recursionAvailable);
  ASSERT_EQ(m->answer.size(), 2u);
  EXPECT_EQ(m->answer[0].String(), "example.com.\t60\tIN\tCNAME\twww.example.com.");
  // Resolving this owner takes two jumps: to offset 41 for "www", then from there to offset 12 for
  // "example.com.". The TTL bytes 0, 0, 1, 0 are big-endian, hence 256.
  EXPECT_EQ(m->answer[1].String(), "www.example.com.\t256\tIN\tA\t192.0.2.10");
  EXPECT_EQ(m->question[0].String(), ";example.com.\tIN\t A");
}

TEST(DnsMsg, RejectsMalformedInput) {
  // Both headers are 12 bytes, so an appended body starts at offset 12. The first announces one
  // question, the second is a response announcing one answer.
  const std::vector<uint8_t> hdr1q = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> hdr1a = {0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto cat = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Several cases have enough bytes in the message and fail only at the RDATA boundary. In "name
  // leaves rdata" the length says 2 while the name takes 5 bytes, all of them present; in "rdata
  // longer than name" the root name uses 1 of 3 bytes and leaves 2 over. A pointer at offset 12
  // naming offset 12 checks that a target must lie strictly before the pointer, or decoding would
  // loop.
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"short header", Bytes({0, 1, 0, 0, 0})},
      {"question count beyond data", hdr1q},
      {"pointer to itself", cat(hdr1q, Bytes({0xC0, 12, 0, 1, 0, 1}))},
      {"forward pointer", cat(hdr1q, Bytes({0xC0, 14, 0, 0, 1, 0, 1}))},
      {"reserved label type", cat(hdr1q, Bytes({0x40, 0, 0, 1, 0, 1}))},
      {"label past end", cat(hdr1q, Bytes({5, 'a', 'b'}))},
      {"A with five bytes", cat(hdr1a, Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}))},
      {"rdlength past end", cat(hdr1a, Bytes({0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}))},
      {"name leaves rdata", cat(hdr1a, Bytes({0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0}))},
      {"rdata longer than name", cat(hdr1a, Bytes({0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0, 7, 7}))},
      {"OPT option past rdata", cat(hdr1a, Bytes({0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 6, 0, 8, 0, 9, 0, 1}))},
      {"TXT string past rdata", cat(hdr1a, Bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}))},
      {"SOA without numbers", cat(hdr1a, Bytes({0, 0, 6, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 1}))},
      {"HTTPS param past rdata", cat(hdr1a, Bytes({0, 0, 65, 0, 1, 0, 0, 0, 1, 0, 7, 0, 1, 0, 0, 1, 0, 9}))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Msg::Unpack(c.wire).ok()) << c.what;
  }
  // A name of 256 wire bytes: 4 labels of 63 plus one of 3.
  std::vector<uint8_t> longName = hdr1q;
  // Each pass adds a length byte and 63 characters, 64 in all, so four passes already reach 256
  // and exceed the 255 limit. No single label is too long, which leaves the total as the reason to
  // refuse.
  for (int i = 0; i < 4; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.insert(longName.end(), {3, 'a', 'b', 'c', 0, 0, 1, 0, 1});
  EXPECT_TRUE(Is(Msg::Unpack(longName).error(), ErrBadName));
}

TEST(DnsMsg, EmptyRdataOfTypedRecordIsKeptRaw) {
  auto wire = Bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0});
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m.ok());
  // std::get throws if the variant holds another alternative, so this also proves that the A
  // record did not become an RdataAddr.
  EXPECT_EQ(std::get<RdataRaw>(m->answer[0].data).data.size(), 0u);
  EXPECT_EQ(*m->Pack(), wire);
}

TEST(DnsMsg, NamesEscapeOddBytesAndCheckLimits) {
  Msg m;
  m.question = {{"a\\.b\\032c\\\\.example.", TypeA, ClassINET}};
  auto wire = *m.Pack();
  EXPECT_EQ(wire[12], 6);  // one label "a.b c\"
  auto back = *Msg::Unpack(wire);
  EXPECT_EQ(back.question[0].name, "a\\.b\\032c\\\\.example.");

  EXPECT_TRUE(IsDomainName("example.org"));
  EXPECT_TRUE(IsDomainName("."));
  EXPECT_FALSE(IsDomainName("a..b."));
  // Built with append: g++ 12 warns falsely about string + literal of a long temporary.
  std::string label64(64, 'a'), label63(63, 'a');
  label64 += '.';
  label63 += '.';
  EXPECT_FALSE(IsDomainName(label64));
  EXPECT_TRUE(IsDomainName(label63));
  // \DDD is decimal and must fit one byte, so 256 is refused. The next name ends in a backslash
  // with nothing left to escape.
  EXPECT_FALSE(IsDomainName("a\\256."));
  EXPECT_FALSE(IsDomainName("a\\"));
  EXPECT_EQ(Fqdn("example.org"), "example.org.");
  EXPECT_EQ(Fqdn("example.org."), "example.org.");
  // The last dot is escaped and belongs to the label, so the name is not yet qualified and gains a
  // real final dot.
  EXPECT_EQ(Fqdn("odd\\."), "odd\\..");
}

TEST(DnsMsg, RefusesDataThatDoesNotFitItsType) {
  Msg m;
  m.answer.push_back(NewA("x.", 1, IP("192.0.2.1")));
  // Only the type changes, so the record still holds a 4-byte address where AAAA needs 16.
  m.answer[0].type = TypeAAAA;
  EXPECT_FALSE(m.Pack().ok());
  // The length of a character-string is one byte, so 255 is the longest that can be written.
  m.answer[0] = NewTXT("x.", 1, {std::string(256, 'x')});
  EXPECT_FALSE(m.Pack().ok());
}

TEST(DnsMsg, ClientSubnetWireForm) {
  struct Case {
    ClientSubnet in;
    std::vector<uint8_t> wire;
  } cases[] = {
      {{1, 24, 0, IP("192.0.2.77")}, Bytes({0, 1, 24, 0, 192, 0, 2})},
      {{1, 32, 0, IP("192.0.2.1")}, Bytes({0, 1, 32, 0, 192, 0, 2, 1})},
      {{1, 0, 0, IP("192.0.2.1")}, Bytes({0, 1, 0, 0})},
      {{1, 20, 0, IP("192.0.255.1")}, Bytes({0, 1, 20, 0, 192, 0, 0xF0})},
      {{2, 56, 0, IP("2001:db8:1:2ff::1")}, Bytes({0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 1, 2})},
  };
  // A prefix of 20 bits needs 3 bytes, and the third keeps its top 4 bits, so 255 becomes 0xF0. A
  // prefix of 0 sends no address bytes at all.
  for (const auto& c : cases) {
    auto wire = c.in.Pack();
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(*wire, c.wire) << c.in.address.String();
    auto back = ClientSubnet::Parse(*wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->sourcePrefix, c.in.sourcePrefix);
    EXPECT_EQ(back->family, c.in.family);
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((ClientSubnet{1, 33, 0, IP("192.0.2.1")}.Pack().ok()));
  EXPECT_FALSE((ClientSubnet{1, 8, 0, IP("2001:db8::1")}.Pack().ok()));
  EXPECT_FALSE(ClientSubnet::Parse(Bytes({0, 3, 8, 0, 1})).ok());
  EXPECT_FALSE(ClientSubnet::Parse(Bytes({0, 1, 24, 0, 192, 0})).ok());
  // Five bytes is the right length for 33 bits, so only the check of the prefix against IPv4's 32
  // bits can refuse this.
  EXPECT_FALSE(ClientSubnet::Parse(Bytes({0, 1, 33, 0, 1, 2, 3, 4, 5})).ok());
}

TEST(DnsMsg, SvcbParameterForms) {
  auto alpn = ParseAlpn(PackAlpn({"h2", "h3"}));
  ASSERT_TRUE(alpn.ok());
  EXPECT_EQ(*alpn, (std::vector<std::string>{"h2", "h3"}));
  EXPECT_FALSE(ParseAlpn(Bytes({3, 'h', '2'})).ok());
  // A zero length byte would mean an empty protocol name, which is refused.
  EXPECT_FALSE(ParseAlpn(Bytes({0})).ok());
  auto v6 = ParseIPHint(PackIPHint({IP("2001:db8::1"), IP("2001:db8::2")}), true);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)[1], IP("2001:db8::2"));
  EXPECT_FALSE(ParseIPHint(Bytes({1, 2, 3}), false).ok());
  // An empty hint is an error, although zero is a multiple of the address size.
  EXPECT_FALSE(ParseIPHint({}, false).ok());
}

TEST(DnsMsg, SetReplyTakesIdFlagsAndFirstQuestion) {
  Msg q;
  q.id = 77;
  q.recursionDesired = true;
  q.checkingDisabled = true;
  q.question = {{"a.example.", TypeA, ClassINET}, {"b.example.", TypeAAAA, ClassINET}};
  Msg r;
  // A leftover rcode is set first so the test can see SetReply reset it.
  r.rcode = RcodeRefused;
  r.SetReply(q);
  EXPECT_EQ(r.id, 77);
  EXPECT_TRUE(r.response && r.recursionDesired && r.checkingDisabled);
  EXPECT_EQ(r.rcode, RcodeSuccess);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.example.");

  q.opcode = 5;  // update: RD and CD are not copied
  // A fresh message is needed, since r already has RD set from the first reply.
  Msg u;
  u.SetReply(q);
  EXPECT_FALSE(u.recursionDesired);
  EXPECT_EQ(u.opcode, 5);
}

TEST(DnsMsg, TruncateKeepsOptAndSetsTc) {
  Msg m;
  m.SetQuestion("big.example.", TypeA);
  m.response = true;
  for (int i = 0; i < 200; ++i) {
    m.answer.push_back(NewA("big.example.", 60, netip::Addr::From4({10, 0, static_cast<uint8_t>(i / 256),
                                                                    static_cast<uint8_t>(i)})));
  }
  m.ns.push_back(NewName("example.", TypeNS, 60, "ns.example."));
  m.SetEdns0(4096, false);
  Msg t = m.Copy();
  // Header and question take 29 bytes, the OPT record 11, and each A record 16 with its owner as a
  // pointer. That leaves room for 29 answers: 40 + 29 * 16 = 504, and one more makes 520.
  t.Truncate(512);
  EXPECT_TRUE(t.truncated);
  EXPECT_TRUE(t.compress);
  EXPECT_LE(t.Pack()->size(), 512u);
  EXPECT_GT(t.answer.size(), 20u);
  EXPECT_TRUE(t.ns.empty());
  ASSERT_EQ(t.extra.size(), 1u);
  EXPECT_EQ(t.extra[0].type, TypeOPT);
  // One more record would not have fit.
  Msg more = t.Copy();
  // Answers are dropped from the end, so the kept ones are a prefix and this index is the first
  // one dropped.
  more.answer.push_back(m.answer[t.answer.size()]);
  EXPECT_GT(more.Pack()->size(), 512u);
  // The original is untouched by the copy's truncation.
  EXPECT_EQ(m.answer.size(), 200u);
  EXPECT_FALSE(m.truncated);

  Msg small;
  small.SetQuestion("s.example.", TypeA);
  // Set beforehand so the test can see Truncate clear it for a message that fits.
  small.compress = true;
  small.Truncate(100);  // below 512 counts as 512
  EXPECT_FALSE(small.truncated);
  EXPECT_FALSE(small.compress);
}

TEST(DnsMsg, Mnemonics) {
  EXPECT_EQ(TypeToString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeToString(TypeAAAA), "AAAA");
  EXPECT_EQ(TypeToString(999), "TYPE999");
  EXPECT_EQ(RcodeToString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeToString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeToString(15), "RCODE15");
  EXPECT_EQ(ClassToString(ClassCHAOS), "CH");
  EXPECT_EQ(ClassToString(9), "CLASS9");
  EXPECT_TRUE(IsKnownType(65));
  EXPECT_FALSE(IsKnownType(11));
  EXPECT_EQ(StringToType("MX"), TypeMX);
  EXPECT_EQ(StringToType("TYPE70"), 70);
  // 70000 exceeds the 16-bit type range and must yield no value rather than wrap to 4464.
  EXPECT_EQ(StringToType("TYPE70000"), std::nullopt);
  EXPECT_EQ((Question{"x.", TypeHTTPS, ClassINET}.String()), ";x.\tIN\t HTTPS");
}

}  // namespace
}  // namespace core::dnsmsg
