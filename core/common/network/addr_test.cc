#include "core/common/network/addr.h"

#include <gtest/gtest.h>

namespace core::network {
namespace {

TEST(AddrTest, HostPortTexts) {
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("example.com", 80), "example.com:80");
  EXPECT_EQ(JoinHostPort("", 53), ":53");
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"}, {"[::1]:443", true, "::1", "443"}, {":53", true, "", "53"},
      {"::1:443", false, "", ""},           {"nocolon", false, "", ""},         {"[::1:443", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

TEST(AddrTest, MappedAddressesPrintAsIPv4) {
  auto mapped = boost::asio::ip::make_address("::ffff:10.0.0.1");
  EXPECT_EQ(IPString(mapped), "10.0.0.1");
  UDPAddr a(mapped, 53);
  EXPECT_EQ(a.String(), "10.0.0.1:53");
  UDPAddr zoned(boost::asio::ip::make_address("fe80::1"), 5, "3");
  EXPECT_EQ(zoned.String(), "[fe80::1%3]:5");
  UDPAddr none(std::nullopt, 53);
  EXPECT_EQ(none.String(), ":53");
}

}  // namespace
}  // namespace core::network
