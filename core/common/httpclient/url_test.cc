#include "core/common/httpclient/url.h"

#include <gtest/gtest.h>

namespace core::httpclient {
namespace {

TEST(URLTest, Parse) {
  auto u = ParseURL("HTTPS://User:p%40ss@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->Target(), "/a/b?q=1");
  EXPECT_EQ(u->HostHeader(), "example.com:8443");
  EXPECT_EQ(u->Redacted(), "https://example.com:8443/a/b");

  auto v6 = ParseURL("http://[::1]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 80);
  EXPECT_EQ(v6->HostPort(), "[::1]:80");
  EXPECT_EQ(v6->HostHeader(), "[::1]");
  EXPECT_EQ(ParseURL("http://h")->Target(), "/");
  EXPECT_EQ(ParseURL("http://h?x=1")->Target(), "/?x=1");
}

TEST(URLTest, ErrorsNeverShowCredentialsOrQuery) {
  const char* bad[] = {"ftp://u:secret@h/x?token=secret", "http://u:secret@h:99999/x?token=secret",
                       "http://u:secret@/x?token=secret", "u:secret@h/x?token=secret",
                       "http://u:secret@h/x y?token=secret", "http://[::1/x?token=secret"};
  for (const char* text : bad) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().Text().find("secret"), std::string_view::npos) << u.error().Text();
  }
  EXPECT_EQ(ParseURL("ftp://h/").error().Text(), "unsupported protocol scheme \"ftp\"");
}

TEST(URLTest, Resolve) {
  auto base = *ParseURL("http://h:81/a/b/c?x=1");
  const std::pair<const char*, const char*> cases[] = {
      {"/d", "http://h:81/d"},
      {"d", "http://h:81/a/b/d"},
      {"../d?y=2", "http://h:81/a/d?y=2"},
      {"../../../../d", "http://h:81/d"},
      {"./", "http://h:81/a/b/"},
      {"?z=3", "http://h:81/a/b/c?z=3"},
      {"//other/p", "http://other/p"},
      {"https://s/p", "https://s/p"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = base.Resolve(ref);
    ASSERT_TRUE(r.ok()) << ref;
    EXPECT_EQ(r->String(), want) << ref;
  }
}

}  // namespace
}  // namespace core::httpclient
