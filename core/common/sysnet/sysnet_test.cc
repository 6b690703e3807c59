#include "core/common/sysnet/sysnet.h"

#include <gtest/gtest.h>

namespace core::sysnet {
namespace {

TEST(ParseTarget, FamiliesAndMismatches) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // network with digit, or "error"
  } cases[] = {
      {"tcp", "127.0.0.1:80", "tcp4"},   {"tcp", "[::1]:80", "tcp6"},
      {"udp", "[::ffff:1.2.3.4]:53", "udp4"}, {"tcp6", "[::ffff:1.2.3.4]:53", "tcp6"},
      {"tcp4", "[::1]:80", "error"},     {"tcp6", "1.2.3.4:80", "error"},
      {"tcp", ":7890", "tcp6"},          {"udp4", ":0", "udp4"},
      {"ip", "1.2.3.4:1", "error"},      {"tcp", "1.2.3.4:65536", "error"},
      {"tcp", "host.test:80", "error"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.network, c.address);
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(t.ok()) << c.network << " " << c.address;
    } else {
      ASSERT_TRUE(t.ok()) << c.network << " " << c.address << ": " << t.error().Text();
      EXPECT_EQ(t->network, c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace core::sysnet
