/*
 * Checks the texts of a Socksaddr holding a name or an IP, and that a name gives no UDP address.
 */
#include "core/common/network/addr.h"

#include <gtest/gtest.h>

namespace core::network {
namespace {

TEST(SocksaddrTest, Texts) {
  Socksaddr name{{}, "example.com", 443};
  EXPECT_TRUE(name.IsFqdn());
  EXPECT_EQ(name.String(), "example.com:443");
  EXPECT_EQ(name.UDPAddr(), nullptr);
  Socksaddr ip{*netip::ParseAddr("::1"), {}, 53};
  EXPECT_EQ(ip.String(), "[::1]:53");
  EXPECT_EQ(ip.UDPAddr()->String(), "[::1]:53");
  SocksaddrAddr a(name);
  // AddrString gives the bare name, without the port.
  EXPECT_EQ(a.AddrString().value_or(""), "example.com");
}

}  // namespace
}  // namespace core::network
