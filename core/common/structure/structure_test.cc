/*
 * Checks how option records are filled from parsed YAML and JSON, by comparing field values and
 * exact error texts. A text becomes a Value tree, a Decoder walks it, and the record's
 * DescribeFields tells which key fills which member under the proxy or group tag. Many cases
 * append a few lines to a common base document, and some use a decoder without weak typing to show
 * the difference. Several tests decode repeatedly into one record, so values from earlier calls
 * remain unless a later document overwrites them.
 */
#include "core/common/structure/structure.h"
#include "core/common/structure/testing.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace core::structure {
namespace {

// A type that reads itself from a text.
struct Prefer {
  static constexpr std::string_view kTypeName = "dns.DNSPrefer";
  int value = 0;
  Error UnmarshalText(std::string_view s) {
    // The match is exact and case-sensitive, and value stays as it was when the text is refused.
    // An empty Error means success.
    if (s == "ipv4") value = 4;
    else if (s == "ipv6") value = 6;
    else return Error::New("invalid prefer");
    return {};
  }
};

struct BasicOption {
  std::string Interface;
  int RoutingMark = 0;
  static void DescribeFields(FieldList<BasicOption>& f) {
    f.Add("Interface", R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")", &BasicOption::Interface);
    f.Add("RoutingMark", R"(proxy:"routing-mark,omitempty")", &BasicOption::RoutingMark);
  }
};

using testing::WSOptions;

struct ProxyOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string SNI;
  // A non-empty default lets the tests see that a decoded list replaces the old one, while the
  // default in Headers shows that maps are merged.
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  std::map<std::string, std::string> Headers = {{"User-Agent", "x"}};
  std::optional<WSOptions> WSOpts;
  std::vector<uint8_t> Key;
  Value Extra;
  std::string Hidden = "keep";
  std::string Ignored = "keep";
  double Ratio = 0;
  uint16_t Mark = 0;
  std::string Text;
  std::optional<Prefer> PreferOpt;
  std::unique_ptr<int> MaxConn;
  static void DescribeFields(FieldList<ProxyOption>& f) {
    // The embedded record's keys sit at the same level as the proxy's own, so interface-name fills
    // Basic.Interface without a nested map.
    f.Embed("BasicOption", &ProxyOption::Basic);
    f.Add("Name", R"(proxy:"name" group:"name")", &ProxyOption::Name);
    f.Add("Server", R"(proxy:"server")", &ProxyOption::Server);
    f.Add("Port", R"(proxy:"port")", &ProxyOption::Port);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &ProxyOption::UDP);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")",
          &ProxyOption::SkipCertVerify);
    f.Add("SNI", R"(proxy:"sni,omitempty")", &ProxyOption::SNI);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &ProxyOption::ALPN);
    f.Add("Headers", R"(proxy:"headers,omitempty")", &ProxyOption::Headers);
    f.Add("WSOpts", R"(proxy:"ws-opts,omitempty")", &ProxyOption::WSOpts);
    f.Add("Key", R"(proxy:"key,omitempty")", &ProxyOption::Key);
    f.Add("Extra", R"(proxy:"extra,omitempty")", &ProxyOption::Extra);
    // Hidden has a usable key but is registered as private, and Ignored has the key "-"; the
    // decoder must leave both at "keep" even when the document holds those keys.
    f.Private("Hidden", R"(proxy:"hidden,omitempty")", &ProxyOption::Hidden);
    f.Add("Ignored", R"(proxy:"-")", &ProxyOption::Ignored);
    f.Add("Ratio", R"(proxy:"ratio,omitempty")", &ProxyOption::Ratio);
    f.Add("Mark", R"(proxy:"mark,omitempty")", &ProxyOption::Mark);
    f.Add("Text", R"(proxy:"text,omitempty")", &ProxyOption::Text);
    f.Add("PreferOpt", R"(proxy:"prefer,omitempty")", &ProxyOption::PreferOpt);
    f.Add("MaxConn", R"(proxy:"max-conn,omitempty")", &ProxyOption::MaxConn);
  }
};

Value Yaml(std::string_view text) {
  auto v = ParseYAML(text);
  // EXPECT_TRUE does not end the test, so a text that fails to parse goes on as a null Value
  // instead of dereferencing a failed Result.
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return v.ok() ? *v : Value();
}

// These are the three keys ProxyOption requires. Text appended to them must not repeat one,
// because ParseYAML refuses duplicate keys.
const std::string kBase = "name: a\nserver: s\nport: 1\n";

Error DecodeProxy(std::string_view extra, ProxyOption& out, const Decoder& d = ProxyDecoder()) {
  return d.Decode(Yaml(kBase + std::string(extra)), &out);
}

TEST(DecoderTest, PortTextsParseWithTheirBase) {
  // Quoted scalars arrive as texts and are parsed by prefix: 0x1bb is 256 + 176 + 11 = 443 and 010
  // is octal 8. The unquoted 4.9 is a float and loses its fraction.
  const std::pair<const char*, int> cases[] = {{"'443'", 443}, {"'0x1bb'", 443}, {"'010'", 8}, {"443", 443}, {"4.9", 4}};
  for (const auto& [text, want] : cases) {
    ProxyOption o;
    Error e = ProxyDecoder().Decode(Yaml(Sprintf("name: a\nserver: s\nport: %s\n", text)), &o);
    EXPECT_TRUE(e.IsNil()) << text << ": " << e.Text();
    EXPECT_EQ(o.Port, want) << text;
  }
  ProxyOption o;
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("name: a\nserver: s\nport: 'abc'\n"), &o).Text(),
            "cannot parse 'port' as int: invalid syntax");
}

TEST(DecoderTest, BooleansTakeNumbersButNeverTexts) {
  ProxyOption o;
  EXPECT_TRUE(DecodeProxy("udp: 1\n", o).IsNil());
  EXPECT_TRUE(o.UDP);
  for (bool weak : {true, false}) {
    ProxyOption p;
    Decoder d({"proxy", weak, DashKeys});
    EXPECT_EQ(DecodeProxy("udp: 'true'\n", p, d).Text(), "'udp' expected type 'bool', got unconvertible type 'string'");
  }
  // Not even a number without weak typing.
  Decoder strict({"proxy", false, DashKeys});
  EXPECT_EQ(DecodeProxy("udp: 1\n", o, strict).Text(), "'udp' expected type 'bool', got unconvertible type 'int'");
}

TEST(DecoderTest, JSONNumbers) {
  // ParseJSON makes every number a double, so 443.0 and 2 both arrive as floats. The port is cut
  // to an integer and the text field receives the float's exponent form.
  auto json = ParseJSON(R"({"name":"a","server":"s","port":443.0,"text":1.5,"ratio":2})");
  ASSERT_TRUE(json.ok());
  ProxyOption o;
  ASSERT_TRUE(ProxyDecoder().Decode(*json, &o).IsNil());
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.Text, "1.5E+00");
  auto frac = ParseJSON(R"({"name":"a","server":"s","port":1.5})");
  ASSERT_TRUE(ProxyDecoder().Decode(*frac, &o).IsNil());
  EXPECT_EQ(o.Port, 1);
}

TEST(DecoderTest, FloatTargetsNeedWeakTypingForSignedIntegersOnly) {
  Decoder strict({"proxy", false, DashKeys});
  ProxyOption o;
  EXPECT_EQ(strict.Decode(Yaml(kBase + "ratio: 2\n"), &o).Text(),
            "'ratio' expected type 'float64', got unconvertible type 'int'");
  // 18446744073709551615 is 2^64-1, too large for a signed integer, so the reader yields an
  // unsigned Value. Strict decoding accepts that for a double although it refuses the signed 2.
  EXPECT_TRUE(strict.Decode(Yaml(kBase + "ratio: 18446744073709551615\n"), &o).IsNil());
  EXPECT_TRUE(ProxyDecoder().Decode(Yaml(kBase + "ratio: 2\n"), &o).IsNil());
  EXPECT_EQ(o.Ratio, 2.0);
}

TEST(DecoderTest, MissingRequiredKeysAreSortedAndNullCountsAsPresent) {
  ProxyOption o;
  // The record's own name is empty at the top level, hence the '' in front. Missing keys are
  // listed alphabetically, not in field order, where server comes before port.
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("name: a\n"), &o).Text(), "'' has unset fields: port, server");
  ProxyOption p;
  p.Port = 7;
  EXPECT_TRUE(ProxyDecoder().Decode(Yaml("name: a\nserver: s\nport: ~\n"), &p).IsNil());
  EXPECT_EQ(p.Port, 7);
}

struct GroupOption {
  std::string Name;
  bool SkipCertVerify = false;
  static void DescribeFields(FieldList<GroupOption>& f) {
    f.Add("Name", R"(group:"name")", &GroupOption::Name);
    f.Add("SkipCertVerify", R"(group:"skip_or-dash,omitempty" proxy:"x")", &GroupOption::SkipCertVerify);
  }
};

TEST(DecoderTest, KeyRewriteAndLetterCase) {
  ProxyOption o;
  ASSERT_TRUE(DecodeProxy("skip_cert_verify: true\nSNI: example\n", o).IsNil());
  EXPECT_TRUE(o.SkipCertVerify);
  EXPECT_EQ(o.SNI, "example");

  // Groups: no underscore rewrite, but letter case still matches.
  GroupOption g;
  ASSERT_TRUE(GroupDecoder().Decode(Yaml("name: a\nskip-or-dash: true\n"), &g).IsNil());
  // skip-or-dash differs from skip_or-dash by one character, so it matches nothing; omitempty
  // keeps the missing key from being an error.
  EXPECT_FALSE(g.SkipCertVerify);
  ASSERT_TRUE(GroupDecoder().Decode(Yaml("NAME: b\nSkip_Or-Dash: true\n"), &g).IsNil());
  EXPECT_EQ(g.Name, "b");
  EXPECT_TRUE(g.SkipCertVerify);
}

TEST(DecoderTest, ListsReplaceAndMapsMerge) {
  ProxyOption o;
  ASSERT_TRUE(DecodeProxy("alpn: [h3]\nheaders: {Host: h}\n", o).IsNil());
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(o.Headers.size(), 2u);
  EXPECT_EQ(o.Headers["Host"], "h");
  EXPECT_EQ(o.Headers["User-Agent"], "x");
  EXPECT_EQ(DecodeProxy("alpn: h3\n", o).Text(), "'alpn' is not a slice");
  EXPECT_EQ(DecodeProxy("headers: [a]\n", o).Text(), "'headers' expected a map, got 'slice'");
}

TEST(DecoderTest, NullElementsAndEntries) {
  Decoder strict({"proxy", false, DashKeys});
  ProxyOption o;
  // Strict mode refuses a null element and names its index, while weak mode turns it into an empty
  // string. A null map entry is refused even in weak mode.
  EXPECT_EQ(DecodeProxy("alpn: [h2, null]\n", o, strict).Text(), "'alpn[1]' can not be null");
  ASSERT_TRUE(DecodeProxy("alpn: [h2, null]\n", o).IsNil());
  EXPECT_EQ(o.ALPN, (std::vector<std::string>{"h2", ""}));
  EXPECT_EQ(DecodeProxy("headers: {Host: null}\n", o).Text(), "filed headers[Host] invalid");
}

TEST(DecoderTest, NestedRecordNamesAndJoinedErrors) {
  ProxyOption o;
  ASSERT_TRUE(DecodeProxy("ws-opts: {path: /ws, headers: {Host: h}}\n", o).IsNil());
  ASSERT_TRUE(o.WSOpts.has_value());
  EXPECT_EQ(o.WSOpts->Path, "/ws");
  EXPECT_EQ(o.WSOpts->Headers["Host"], "h");
  EXPECT_EQ(DecodeProxy("ws-opts: {path: [x]}\n", o).Text(),
            "'ws-opts.path' expected type 'string', got unconvertible type '[]interface {}'");
  EXPECT_EQ(DecodeProxy("ws-opts: 5\n", o).Text(), "'ws-opts' expected a map, got 'int'");
  // Two failing fields: one error, both texts joined by ",".
  ProxyOption p;
  EXPECT_EQ(DecodeProxy("udp: x\nmark: 'y'\n", p).Text(),
            "'udp' expected type 'bool', got unconvertible type 'string',cannot parse 'mark' as int: invalid syntax");
  EXPECT_EQ(p.Name, "a");  // fields before the failure keep their values
}

TEST(DecoderTest, BytesFromBase64) {
  ProxyOption o;
  ASSERT_TRUE(DecodeProxy("key: aGVsbG8=\n", o).IsNil());
  EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), "hello");
  ASSERT_TRUE(DecodeProxy("key: [1, 2]\n", o).IsNil());
  EXPECT_EQ(o.Key, (std::vector<uint8_t>{1, 2}));
  // Byte 1 is the '*', counted from zero. The text abc below has three characters where padded
  // base64 needs groups of four, and that is reported at byte 0.
  EXPECT_EQ(DecodeProxy("key: 'a*=='\n", o).Text(),
            "try decode 'key' by base64 error: illegal base64 data at input byte 1");
  EXPECT_EQ(DecodeProxy("key: abc\n", o).Text(), "try decode 'key' by base64 error: illegal base64 data at input byte 0");
}

TEST(DecoderTest, EmbeddedPrivateSkippedAndAnyValues) {
  ProxyOption o;
  // routing_mark also shows that the underscore rewrite reaches embedded fields. The keys hidden
  // and '-' are present but fill nothing, and that is no error.
  ASSERT_TRUE(DecodeProxy("interface-name: eth0\nrouting_mark: 3\nhidden: x\n'-': y\nextra: {a: [1]}\n", o).IsNil());
  EXPECT_EQ(o.Basic.Interface, "eth0");
  EXPECT_EQ(o.Basic.RoutingMark, 3);
  EXPECT_EQ(o.Hidden, "keep");
  EXPECT_EQ(o.Ignored, "keep");
  ASSERT_TRUE(o.Extra.IsMap());
  EXPECT_EQ(o.Extra.Find("a")->AsList()[0], Value(1));
}

TEST(DecoderTest, TextUnmarshalersAndPointers) {
  ProxyOption o;
  // Both targets start empty, so the decoder has to create the optional and the pointed-to int
  // before filling them. The quoted '12' is parsed as a number like a quoted port.
  ASSERT_TRUE(DecodeProxy("prefer: ipv6\nmax-conn: '12'\n", o).IsNil());
  ASSERT_TRUE(o.PreferOpt.has_value());
  EXPECT_EQ(o.PreferOpt->value, 6);
  ASSERT_NE(o.MaxConn, nullptr);
  EXPECT_EQ(*o.MaxConn, 12);
  EXPECT_EQ(DecodeProxy("prefer: ipv5\n", o).Text(), "cannot parse 'prefer' as dns.DNSPrefer: invalid prefer");
  // A null leaves a null pointer null.
  ProxyOption p;
  ASSERT_TRUE(DecodeProxy("max-conn: ~\n", p).IsNil());
  EXPECT_EQ(p.MaxConn, nullptr);
}

TEST(DecoderTest, IntegersWrapToTheirWidth) {
  ProxyOption o;
  // A document number is reduced modulo 2^16 for a uint16_t: 65537 becomes 1 and -1 becomes 65535.
  // The same number given as a text is range-checked instead and fails.
  ASSERT_TRUE(DecodeProxy("mark: 65537\n", o).IsNil());
  EXPECT_EQ(o.Mark, 1);
  EXPECT_EQ(DecodeProxy("mark: '65537'\n", o).Text(), "cannot parse 'mark' as int: value out of range");
  ASSERT_TRUE(DecodeProxy("mark: -1\n", o).IsNil());
  EXPECT_EQ(o.Mark, 65535);
  EXPECT_EQ(DecodeProxy("mark: true\n", o).Text(), "'mark' expected type 'uint16', got unconvertible type 'bool'");
}

struct Remainder {
  std::string Name;
  std::map<std::string, Value> Rest;
  int Bad = 0;
  static void DescribeFields(FieldList<Remainder>& f) {
    f.Add("Name", R"(group:"name")", &Remainder::Name);
    f.Add("Rest", R"(group:",remain")", &Remainder::Rest);
  }
};

struct BadSquash {
  int Number = 0;
  // squash merges a nested record's keys into the parent, which an int cannot offer; the decoder
  // must answer with an error that names the field.
  static void DescribeFields(FieldList<BadSquash>& f) { f.Add("Number", R"(group:",squash")", &BadSquash::Number); }
};

TEST(DecoderTest, RemainAndSquashRules) {
  Remainder r;
  ASSERT_TRUE(GroupDecoder().Decode(Yaml("name: g\nurl: u\ninterval: 3\n"), &r).IsNil());
  EXPECT_EQ(r.Name, "g");
  ASSERT_EQ(r.Rest.size(), 2u);
  EXPECT_EQ(r.Rest["interval"], Value(3));
  BadSquash b;
  EXPECT_EQ(GroupDecoder().Decode(Yaml("x: 1\n"), &b).Text(), "Number: unsupported type for squash: int");
  EXPECT_EQ(GroupDecoder().Decode<BadSquash>(Yaml("x: 1\n"), nullptr).Text(), "decode must recive a ptr struct");
}

TEST(DecoderTest, ConcurrentUseOfOneDecoder) {
  // A decoder holds no state: many threads may share it.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const Value src = Yaml(kBase + "alpn: [h2]\nws-opts: {path: /p}\n");
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ProxyOption o;
        // An Error converts to true on failure, and the short circuit then skips WSOpts, which may
        // be unset.
        if (ProxyDecoder().Decode(src, &o) || o.WSOpts->Path != "/p") failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace core::structure
