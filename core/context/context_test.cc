/*
 * Checks that connection and DNS records get their own version-4 ids and pass through what they
 * were built on. The connection test compares pointers, so a copied record or a second wrapper
 * would fail. The DNS tests derive records from a parent context and watch its value, cancellation
 * and deadline through them.
 */
#include <gtest/gtest.h>

#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/context/conn.h"
#include "core/context/dns.h"

namespace core::context {
namespace {

TEST(ConnContextTest, FreshIdsAndPeekableConn) {
  auto [a, b] = deadline::Pipe();
  auto metadata = std::make_shared<constant::Metadata>();
  auto c1 = NewConnContext(a, metadata);
  // Same connection and same metadata as c1, so only the generated id can make the two differ.
  auto c2 = NewConnContext(a, metadata);
  EXPECT_NE(c1->ID(), c2->ID());
  EXPECT_EQ(c1->ID().Version(), 4);
  // The mask keeps the top two bits, which must be 10: bytes 0x80 to 0xBF pass.
  EXPECT_EQ(c1->ID().Bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
  EXPECT_EQ(c1->Metadata(), metadata);
  ASSERT_NE(c1->Conn(), nullptr);
  EXPECT_EQ(c1->Conn()->Inner(), a);
  // A connection that already is peekable is not wrapped a second time.
  auto c3 = NewConnContext(c1->Conn(), metadata);
  EXPECT_EQ(c3->Conn(), c1->Conn());
  // Usable through the interface of the vocabulary.
  std::shared_ptr<constant::ConnContext> iface = c1;
  EXPECT_EQ(iface->ID(), c1->ID());
}

TEST(DNSContextTest, PassesTheParentThrough) {
  static const ContextKey<std::string> kKey("dns-test");
  auto [parent, cancel] = WithCancel(WithValue(Background(), kKey, std::string("v")));
  DNSContext d1 = NewDNSContext(parent);
  DNSContext d2 = NewDNSContext(parent);
  EXPECT_NE(d1.ID(), d2.ID());
  EXPECT_EQ(d1.ID().Version(), 4);
  EXPECT_EQ(d1.Type(), "");
  d1.SetType(std::string(DNSTypeFakeIP));
  EXPECT_EQ(d1.Type(), "fakeip");
  ASSERT_NE(d1.Value(kKey), nullptr);
  EXPECT_EQ(*d1.Value(kKey), "v");
  EXPECT_TRUE(d1.Err().IsNil());
  EXPECT_TRUE(d1.CanEnd());
  cancel();
  // d1 was made before the cancel, so it has to follow the parent's live state, not a snapshot.
  EXPECT_TRUE(Is(d1.Err(), ErrCanceled));
  // A plain copy is the parent context.
  Context plain = d1;
  EXPECT_TRUE(Is(plain.Err(), ErrCanceled));
}

TEST(DNSContextTest, DeadlineOfTheParent) {
  auto [parent, cancel] = WithTimeout(Background(), std::chrono::hours(1));
  DNSContext d = NewDNSContext(parent);
  EXPECT_EQ(d.Deadline(), parent.Deadline());
  EXPECT_TRUE(d.Deadline().has_value());
  // Without a deadline on the parent the record has none, so it adds no default of its own.
  EXPECT_FALSE(NewDNSContext(Background()).Deadline().has_value());
  cancel();
}

}  // namespace
}  // namespace core::context
