/*
 * Exercises the share-link converter end to end and through its internal helpers. Convert hands
 * text over as bytes; Canonical then makes two results comparable by sorting map keys and masking
 * the random user agent, and Show prints them when they differ. Most checks are tables of inputs
 * with the exact output wanted, while the random host test draws many samples and checks their
 * shape. The log subscription and the installed method lookup outlive a single call, so the tests
 * that use them undo them at their end.
 */
#include "core/common/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/common/observable/observable.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/log/log.h"

namespace core::convert {
namespace {

using structure::List;
using structure::Map;
using structure::Value;

// The span views the caller's memory without a copy, so the text must stay alive while the
// conversion runs.
Result<List> Convert(std::string_view text) {
  return ConvertsV2Ray(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string B64(std::string_view s) { return utils::EncodeBase64(s); }

// Maps with their keys sorted (the converter's order is not part of its output), and
// every random User-Agent, once checked against the built-in list, as "<ua>".
Value Canonical(const Value& v, bool* badAgent) {
  // Lists keep their order, because the order of the elements is part of what the tests compare;
  // only map keys get sorted.
  if (v.IsList()) {
    List out;
    for (const auto& e : v.AsList()) out.push_back(Canonical(e, badAgent));
    return Value(std::move(out));
  }
  if (!v.IsMap()) return v;
  Map out;
  for (const auto& [k, e] : v.AsMap()) {
    // The mask applies at any depth, since nested maps pass through this same loop. The flag is
    // only ever raised here, so a caller has to start it at false.
    if (k.IsString() && k.AsString() == "User-Agent" && e.IsString()) {
      auto list = internal::UserAgents();
      if (std::find(list.begin(), list.end(), e.AsString()) == list.end()) *badAgent = true;
      out.emplace_back(k, Value("<ua>"));
      continue;
    }
    out.emplace_back(k, Canonical(e, badAgent));
  }
  // Nested maps were already sorted by the recursive calls above. Comparing the text form of the
  // keys lets keys that are not strings take part as well.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.String() < b.first.String(); });
  return Value(std::move(out));
}

// A value with its kinds shown: texts quoted, floats with a point.
std::string Show(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.AsBool() ? "true" : "false";
    case Value::Type::Int: return std::to_string(v.AsInt());
    case Value::Type::Uint: return std::to_string(v.AsUint());
    case Value::Type::Float: {
      std::ostringstream s;
      // The stream writes 1.0 as "1", so the suffix is what tells the float "1f" from the integer
      // "1" in a failure message.
      s << v.AsFloat() << "f";
      return s.str();
    }
    case Value::Type::String: return "\"" + v.AsString() + "\"";
    case Value::Type::List: {
      std::string out = "[";
      // A size of 1 means only the opening bracket has been written, so the separator goes in
      // front of each element except the first.
      for (const auto& e : v.AsList()) out += (out.size() > 1 ? ", " : "") + Show(e);
      return out + "]";
    }
    case Value::Type::Map: {
      std::string out = "{";
      for (const auto& [k, e] : v.AsMap()) out += (out.size() > 1 ? ", " : "") + Show(k) + ": " + Show(e);
      return out + "}";
    }
  }
  return "?";
}

// In the fixture an "L " line holds a link and each "E " line after it holds one map that link
// must give, so a link may have several maps or none. Lines with another beginning are ignored.
// All links go through one conversion, which makes the order of the maps and the numbering of
// repeated names part of the check.
TEST(ConvertsV2Ray, Fixture) {
  std::ifstream in(CONVERT_FIXTURE);
  ASSERT_TRUE(in) << CONVERT_FIXTURE;
  std::string links;
  std::vector<std::pair<std::string, Value>> expected;  // the link and one map it gives
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("L ", 0) == 0) {
      last = line.substr(2);
      links += last + "\n";
    } else if (line.rfind("E ", 0) == 0) {
      auto v = structure::ParseYAML(line.substr(2));  // JSON, with YAML's integer and float kinds
      ASSERT_TRUE(v.ok() && v->IsMap()) << line;
      // The flag is thrown away for the expected side: the fixture may hold any agent text, and
      // only the converter's own choice is checked against the built-in list.
      bool bad = false;
      expected.emplace_back(last, Canonical(*v, &bad));
    }
  }
  // Without this floor a fixture cut short could still pass on the few pairs left in it.
  ASSERT_GE(expected.size(), 50u);
  auto got = Convert(links);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Running to the larger of the two sizes catches a missing map as well as an extra one. The two
  // size checks stop the test before either list is read past its end.
  for (size_t i = 0; i < std::max(got->size(), expected.size()); ++i) {
    ASSERT_LT(i, got->size()) << "missing the map of " << expected[i].first;
    ASSERT_LT(i, expected.size()) << "an extra map " << Show((*got)[i]);
    bool badAgent = false;
    const Value actual = Canonical((*got)[i], &badAgent);
    EXPECT_FALSE(badAgent) << expected[i].first;
    EXPECT_TRUE(actual == expected[i].second) << expected[i].first << "\n got:  " << Show(actual)
                                          << "\n want: " << Show(expected[i].second);
  }
}

TEST(ConvertsV2Ray, Base64BodyAndFailures) {
  const std::string body = B64(
      "trojan://a@t1.example:443#one\r\n"
      "trojan://b@t2.example:443#two\r\n"
      "\r\n"
      "trojan://c@t3.example:443#three\r\n");
  // A subscription wraps its base64 at 76 characters with CRLF.
  std::string wrapped;
  // The body is 97 bytes long, so its base64 takes more than 76 but fewer than 152 characters and
  // wraps into two lines. substr clips the last piece to what is left.
  for (size_t i = 0; i < body.size(); i += 76) wrapped += body.substr(i, 76) + "\r\n";
  // Both spellings must give the same three maps; the blank line inside the decoded body adds
  // none.
  for (const std::string& text : {body, wrapped}) {
    auto got = Convert(text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].Find("name")->AsString(), "one");
    EXPECT_EQ((*got)[1].Find("name")->AsString(), "two");
    EXPECT_EQ((*got)[2].Find("name")->AsString(), "three");
    EXPECT_EQ((*got)[2].Find("server")->AsString(), "t3.example");
  }
  // None of these texts has a line that yields a map, and each must end in the error rather than
  // in an empty list.
  for (std::string_view bad : {"", "foo://a\nmieru://b@c:1\nnot a link\n", "  trojan://a@b:1 leading space\n",
                               "trojan://a@b:1x#bad-port\nvless://x@[::1#bad-bracket\n", "\xff\xfe://\x01"}) {
    auto got = Convert(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConvertsV2Ray, SkippedVLinkWarnsWithoutUserInfo) {
  // The subscription has to exist before the conversion runs, or its warnings would have no
  // receiver here.
  auto sub = log::Subscribe();
  auto got = Convert("vless://secret-uuid:pw@v.example?type=ws#A\nvless://u@v.example:443?type=ws&ed=abc#B\n"
                     "vmess://other-secret@:443#C\nvless://se/cret@v.example?type=ws#D\ntrojan://x@y:1#keep\n");
  ASSERT_TRUE(got.ok());
  // Only the trojan link gives a map; the four lines before it are skipped with one warning each,
  // and the conversion as a whole still succeeds.
  EXPECT_EQ(got->size(), 1u);
  // This marker gives the loop below a known last line, so it need not know how many warnings were
  // logged. An event without a value ends the loop too.
  log::Infoln("capture done");
  std::vector<std::string> lines;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "capture done") break;
    lines.push_back(ev->Payload);
  }
  log::UnSubscribe(sub);
  const std::vector<std::string> want = {
      "error:url.Port() is empty line:vless://v.example?type=ws#A",
      "error:bad WebSocket max early data size: strconv.Atoi: parsing \"abc\": invalid syntax line:"
      "vless://v.example:443?type=ws&ed=abc#B",
      "error:url.Hostname() is empty line:vmess://:443#C",
      // The "/" ends the authority early: the text up to the "@" goes all the same.
      "error:url.Port() is empty line:vless://v.example?type=ws#D"};
  // Comparing the whole list also catches a surplus line and a changed order, not just wrong text.
  EXPECT_EQ(lines, want);
}

TEST(Base64, Forms) {
  struct Case {
    std::string in;
    bool ok;           // tryDecodeBase64
    std::string want;  // its bytes, kept on failure too
  };
  const std::vector<Case> cases = {
      {"aGVsbG8", true, "hello"},           // raw standard
      {"aGVsbG8=", true, "hello"},          // padded standard
      {"aGVs\r\nbG8=", true, "hello"},      // line breaks inside
      {"aGVsbG8+Pz8", true, "hello>??"},    // "+" is standard
      {"aGVsbG8-Pz8", false, "hel"},        // "-" is not: the complete groups before it stay
      {"aGVsbG8==", false, "hello"},        // too much fill: the filled group still counts
      {"aGVsbG8=x", false, "hello"},
      {"a", false, ""},                     // a lone digit
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // The bytes are checked on failure too. In "aGVsbG8-Pz8" the group "aGVs" gives "hel", then
    // the "-" spoils the second group, so "hel" is all that remains.
    internal::Decoded d = internal::tryDecodeBase64(c.in);
    EXPECT_EQ(d.ok, c.ok) << c.in;
    EXPECT_EQ(d.out, c.want) << c.in;
  }
  // URL-safe forms: TryDecodeBase64 chooses padded or raw by the length.
  EXPECT_EQ(*TryDecodeBase64("aGVsbG8-Pz8"), "hello>??");
  // The raw text above has 11 characters; the fill makes it 12, a multiple of 4, which selects the
  // padded forms. Standard base64 refuses the "-", so the URL-safe form gives the result.
  EXPECT_EQ(*TryDecodeBase64("aGVsbG8-Pz8="), "hello>??");
  EXPECT_EQ(*TryDecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(*TryDecodeBase64("aGVsbG8"), "hello");
  // Nine characters select the raw forms, and neither of them takes "=" as a digit.
  auto wrongFill = TryDecodeBase64("aGVsbG8=x");
  ASSERT_FALSE(wrongFill.ok());
  EXPECT_EQ(wrongFill.error().Text(), "invalid base64-encoded string");
  EXPECT_EQ(DecodeBase64("not base64!"), "not base64!");
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(internal::urlSafe("a+b/c+"), "a-b_c-");
  EXPECT_EQ(internal::decodeUrlSafe("aGVsbG8-Pz8"), "hello>??");
  // A "+" is outside the URL-safe alphabet, and here the failure gives an empty text, not the
  // "hel" decoded before it.
  EXPECT_EQ(internal::decodeUrlSafe("aGVsbG8+Pz8"), "");
}

TEST(UniqueName, CountsWithoutRegisteringSuffixes) {
  internal::NameRegistry names;
  std::vector<std::string> got;
  // The third input "a-01" comes back unchanged although the second call already returned that
  // text: only the names asked for are counted, not the suffixed results. Returned names can
  // therefore repeat. The next "a" continues its own count with "a-02".
  for (const char* n : {"a", "a", "a-01", "a", "", ""}) got.push_back(internal::uniqueName(names, n));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a-01", "a-01", "a-02", "", "-01"}));
}

// The head of a host is 17 characters: three random ones, "---", two random ones, "-" and eight
// random ones, as in "abc---de-fghijklm". A built-in suffix follows, which brings its own leading
// "-" or ".".
TEST(RandHost, Shape) {
  const auto suffixes = internal::HostSuffixes();
  ASSERT_EQ(suffixes.size(), 20u);
  EXPECT_EQ(suffixes[0].front(), '-');
  for (size_t i = 1; i < suffixes.size(); ++i) EXPECT_EQ(suffixes[i].front(), '.');
  std::set<std::string, std::less<>> seenSuffixes;
  std::set<std::string> hosts;
  for (int i = 0; i < 10000; ++i) {
    const std::string h = RandHost();
    // The length is checked first because the fixed positions below are read without further
    // tests.
    ASSERT_GT(h.size(), 17u) << h;
    const std::string head = h.substr(0, 17);
    const std::string_view suffix = std::string_view(h).substr(17);
    ASSERT_EQ(head.substr(3, 3), "---") << h;
    ASSERT_EQ(head[8], '-') << h;
    for (size_t k : {0, 1, 2, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
      const char c = head[k];
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << h;
    }
    ASSERT_NE(std::find(suffixes.begin(), suffixes.end(), suffix), suffixes.end()) << h;
    seenSuffixes.insert(std::string(suffix));
    hosts.insert(h);
  }
  // With 20 suffixes and 10000 draws each one should turn up about 500 times, so a suffix never
  // seen points to a faulty choice, not to bad luck.
  EXPECT_EQ(seenSuffixes.size(), suffixes.size());
  EXPECT_GT(hosts.size(), 9990u);
}

TEST(UserAgent, ListAndSetUserAgent) {
  const auto list = internal::UserAgents();
  ASSERT_EQ(list.size(), 250u);
  EXPECT_EQ(list.front(),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(list.back(),
            "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/68.0.3440.106 "
            "Safari/537.36");
  // A set drops duplicates, so an equal count proves that no agent text is listed twice.
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 250u);

  // The lower-case key shows that the header name is matched without regard to case: the value
  // stays and no second entry is added.
  httpclient::Header kept = {{"user-agent", "mine/1.0"}};
  SetUserAgent(kept);
  EXPECT_EQ(kept, (httpclient::Header{{"user-agent", "mine/1.0"}}));

  // An empty value counts as unset. It is filled in place, so the number of headers, their order
  // and the spelling of the key stay as they were.
  httpclient::Header empty = {{"Host", "h"}, {"User-Agent", ""}};
  SetUserAgent(empty);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].first, "Host");
  EXPECT_EQ(empty[1].first, "User-Agent");
  EXPECT_NE(std::find(list.begin(), list.end(), empty[1].second), list.end());
}

TEST(VerifyMethod, DefaultLists) {
  // The 2022 methods want base64 keys of a fixed decoded length, 16 bytes for aes-128 and 32 for
  // aes-256. Several keys may be joined with ":", and each must fit, so a trailing ":" fails on
  // the empty key after it.
  const std::string key16 = B64(std::string(16, 'k'));
  const std::string key32 = B64(std::string(32, 'k'));
  struct Case {
    std::string method, password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"aes-128-gcm", "x", true},
      {"AES-128-GCM", "x", false},  // the library's names are exact
      {"none", "", true},
      {"aes-256-cfb", "x", true},  // stream methods in any case
      {"RC4-MD5", "x", true},
      {"chacha20-poly1305", "x", false},
      {"2022-blake3-aes-128-gcm", key16, true},
      {"2022-blake3-aes-128-gcm", key32, false},
      {"2022-blake3-aes-256-gcm", key32 + ":" + key32, true},
      {"2022-blake3-aes-256-gcm", key32 + ":", false},
      {"2022-blake3-chacha20-poly1305", "plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyMethod(c.method, c.password), c.ok) << c.method << " " << c.password;
  // An installed lookup replaces the default instead of adding to it, so a method the default
  // accepts is now refused.
  SetMethodVerifier([](std::string_view m, std::string_view) { return m == "mine"; });
  EXPECT_TRUE(VerifyMethod("mine", ""));
  EXPECT_FALSE(VerifyMethod("aes-128-gcm", "x"));
  // A null lookup brings the default back. The checks above are EXPECT and not ASSERT, so this
  // line runs even when one fails and later tests do not inherit the stub.
  SetMethodVerifier(nullptr);
  EXPECT_TRUE(VerifyMethod("aes-128-gcm", "x"));
}

}  // namespace
}  // namespace core::convert
