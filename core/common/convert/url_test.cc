/*
 * Pins down how URL text is split, decoded, refused and written back. The first two tests are
 * tables, one of links with the parts wanted and one of faulty links with the exact error text.
 * The last follows a query through parsing, deletion and encoding, then puts it back into a
 * reference.
 */
#include "core/common/convert/url.h"

#include <gtest/gtest.h>

namespace core::convert {
namespace {

// userInfo is compared apart from user and password because encoding again need not restore the
// written form: "a%21b(c)" decodes to "a!b(c)" and comes back as "a%21b%28c%29".
TEST(ParseLink, Parts) {
  struct Case {
    std::string in;
    std::string scheme, user, password, userInfo, host, port, fragment, rawQuery;
    bool hasPassword;
  };
  const std::vector<Case> cases = {
      {"ss://me:p%40ss%3Aw@example.com:8388/?a=1#HK%20%E9%A6%99", "ss", "me", "p@ss:w", "me:p%40ss%3Aw",
       "example.com", "8388", "HK \xe9\xa6\x99", "a=1", true},
      {"TROJAN://pw@[2001:db8::1]:443#v6", "TROJAN", "pw", "", "pw", "2001:db8::1", "443", "v6", "", false},
      {"hy2://[::1]", "hy2", "", "", "", "::1", "", "", "", false},
      {"x://a:@h:1", "x", "a", "", "a:", "h", "1", "", "", true},
      {"x://a%21b(c)@h:", "x", "a!b(c)", "", "a%21b%28c%29", "h", "", "", "", false},
      {"x://h:1?q=a+b#f+g", "x", "", "", "", "h", "1", "f+g", "q=a+b", false},
      {"x://u@v@h:1", "x", "u@v", "", "u%40v", "h", "1", "", "", false},  // the last "@" ends the user part
      {"x://1.2.3.4:5:6", "x", "", "", "", "1.2.3.4:5", "6", "", "", false},  // the port follows the last ":"
  };
  for (const auto& c : cases) {
    auto l = ParseLink(c.in);
    ASSERT_TRUE(l.ok()) << c.in << ": " << l.error().Text();
    EXPECT_EQ(l->scheme, c.scheme) << c.in;
    EXPECT_EQ(l->user, c.user) << c.in;
    EXPECT_EQ(l->password, c.password) << c.in;
    EXPECT_EQ(l->hasPassword, c.hasPassword) << c.in;
    EXPECT_EQ(l->UserInfo(), c.userInfo) << c.in;
    EXPECT_EQ(l->host, c.host) << c.in;
    EXPECT_EQ(l->port, c.port) << c.in;
    EXPECT_EQ(l->fragment, c.fragment) << c.in;
    EXPECT_EQ(l->rawQuery, c.rawQuery) << c.in;
  }
}

TEST(ParseLink, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x://secret:pw@h:1\n", "net/url: invalid control character in URL"},
      {"x://secret:%zz@h:1", "invalid URL escape \"%zz\""},
      {"x://secret:pw@h:1a", "invalid port \":1a\" after host"},
      {"x://secret:pw@[::1:1", "missing ']' in host"},
      {"x://[::1]x:1", "invalid port \"x:1\" after host"},
      {"x://sec ret@h:1", "net/url: invalid userinfo"},
      {"x://h:1#%zz", "invalid URL escape \"%zz\""},
      {"x://h:1/%4", "invalid URL escape \"%4\""},
      {"x://h{x}:1", "invalid character \"{\" in host name"},
  };
  for (const auto& [in, want] : cases) {
    auto l = ParseLink(in);
    ASSERT_FALSE(l.ok()) << in;
    EXPECT_EQ(l.error().Text(), want) << in;
    // Several inputs carry "secret" in their user part; a message may quote only the faulty piece,
    // such as "%zz" or ":1a".
    EXPECT_EQ(std::string(l.error().Text()).find("secret"), std::string::npos);
  }
}

TEST(ParseQuery, ValuesAndEncoding) {
  // Two pairs are faulty, "b=%zz" and "c;d=1". Both are dropped, the pairs around them survive,
  // and the error is that of the first.
  ParsedQuery q = ParseQuery("port=1&port=2&a=x%20y+z&empty&b=%zz&c;d=1&=v");
  EXPECT_EQ(q.values.Get("port"), "1");
  EXPECT_EQ(q.values.All("port"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("a"), "x y z");
  EXPECT_TRUE(q.values.Has("empty"));
  EXPECT_FALSE(q.values.Has("b"));  // a bad escape drops its pair
  EXPECT_FALSE(q.values.Has("c;d"));
  ASSERT_FALSE(q.err.IsNil());
  EXPECT_EQ(q.err.Text(), "invalid URL escape \"%zz\"");
  q.values.Del("port");
  // The empty key sorts first, the decoded spaces are written as "+", and "empty" gains a "=" it
  // did not have.
  EXPECT_EQ(q.values.Encode(), "=v&a=x+y+z&empty=");

  // Without "://" there is no authority, so the text starts directly with the path.
  auto ref = ParseLink("/ray%20x?z=1&ed=2048&a=b%2Fc#frag");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->path, "/ray x");
  Values v = ref->Query();
  v.Del("ed");
  // Query() parses a fresh copy, so the deletion takes effect only once the encoded text is stored
  // back. Encoding also moves "a" before "z".
  ref->rawQuery = v.Encode();
  EXPECT_EQ(ReferenceString(*ref), "/ray%20x?a=b%2Fc&z=1#frag");
}

}  // namespace
}  // namespace core::convert
