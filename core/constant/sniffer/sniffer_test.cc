/*
 * Checks the sniffer kinds' texts, their JSON form and that the interfaces are abstract.
 */
#include "core/constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace core::sniffer {
namespace {

TEST(SnifferTypeTest, Texts) {
  EXPECT_EQ(TLS.String(), "TLS");
  EXPECT_EQ(HTTP.String(), "HTTP");
  EXPECT_EQ(QUIC.String(), "QUIC");
  EXPECT_EQ(Type(3).String(), "Unknown");
  EXPECT_EQ(Type(-1).String(), "Unknown");
  // Kinds marshal as texts, not numbers, and List keeps the numeric order.
  EXPECT_EQ(json::Marshal(std::vector<Type>(std::begin(List), std::end(List))), R"(["TLS","HTTP","QUIC"])");
}

static_assert(std::is_abstract_v<Sniffer> && std::is_abstract_v<MultiPacketSniffer>);

}  // namespace
}  // namespace core::sniffer
