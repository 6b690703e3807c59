/*
 * Exercises the configured-user authenticator through its factory: an empty list gives no object,
 * and a list with a repeated name shows that password lookup and the name listing treat duplicates
 * differently. The shared accept-everything instance is checked at the end.
 */
#include "core/component/auth/authenticator.h"

#include <gtest/gtest.h>

namespace core::auth {
namespace {

TEST(Authenticator, EmptyListAsksNothing) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, LaterPasswordWinsAndNamesRepeat) {
  auto a = NewAuthenticator({{"alice", "1"}, {"bob", "secret"}, {"alice", "2"}});
  ASSERT_NE(a, nullptr);
  struct Case {
    std::string user, pass;
    bool want;
  };
  // The near misses on "secret" are one character short, one too long, or empty; "carol" and ""
  // are unknown names, which an empty password must not let in.
  for (const auto& c : std::vector<Case>{{"alice", "2", true},
                                         {"alice", "1", false},
                                         {"bob", "secret", true},
                                         {"bob", "secre", false},
                                         {"bob", "secret!", false},
                                         {"bob", "", false},
                                         {"carol", "", false},
                                         {"", "", false}}) {
    EXPECT_EQ(a->Verify(c.user, c.pass), c.want) << c.user << "/" << c.pass;
  }
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_TRUE(AlwaysValidAuthenticator().Verify("x", "y"));
  EXPECT_TRUE(AlwaysValidAuthenticator().Users().empty());
}

}  // namespace
}  // namespace core::auth
