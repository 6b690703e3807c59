/*
 * Checks the texts, JSON forms and date arithmetic of the constant types, then the datagram
 * wrapper, using a fake datagram that records the calls reaching it. The formatter test passes
 * fixed zone offsets and compares with literal texts, while the JSON test runs in the local zone
 * and builds its expected text with the same formatter. Static assertions at the end check the
 * interfaces at compile time.
 */
#include "core/constant/adapters.h"

#include <gtest/gtest.h>

#include "core/common/network/testing.h"
#include "core/constant/context.h"
#include "core/constant/listener.h"
#include "core/constant/rule.h"

namespace core::constant {
namespace {

TEST(AdapterTypeTest, Texts) {
  struct Case {
    AdapterType t;
    std::string_view want;
  };
  // The last three rows probe the ends of the name table: 32 is its last index, 33 the first value
  // beyond it, and -1 lies below it. A name missing from the middle would shift the later rows and
  // fail here.
  const Case cases[] = {{Direct, "Direct"},     {Reject, "Reject"},     {RejectDrop, "RejectDrop"},
                        {PassRule, "PassRule"}, {Dns, "Dns"},           {URLTest, "URLTest"},
                        {LoadBalance, "LoadBalance"}, {ShadowsocksR, "ShadowsocksR"}, {Socks5, "Socks5"},
                        {Http, "Http"},         {Hysteria2, "Hysteria2"}, {WireGuard, "WireGuard"},
                        {Tuic, "Tuic"},         {AnyTLS, "AnyTLS"},     {TrustTunnel, "TrustTunnel"},
                        {OpenVPN, "OpenVPN"},   {Tailscale, "Tailscale"}, {GostRelay, "GostRelay"},
                        {AdapterType(32), "GostRelay"}, {AdapterType(33), "Unknown"},
                        {AdapterType(-1), "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.want) << c.t.Value();
  EXPECT_EQ(Sprintf("%v/%d", Selector, Selector), "Selector/8");
  EXPECT_EQ(json::Marshal(Vless), "\"Vless\"");
}

TEST(ChainTest, StringAndLast) {
  struct Case {
    Chain chain;
    std::string str, last;
  };
  // Three elements tell the ends from the middle: G1 must not show, and Last gives element 0, the
  // innermost name.
  const Case cases[] = {
      {{}, "", ""},
      {{"A"}, "A", "A"},
      {{"A", "G"}, "G[A]", "A"},
      {{"A", "G1", "G2"}, "G2[A]", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.str);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
  EXPECT_EQ(Sprintf("%v", Chain{"A", "G"}), "G[A]");
  // JSON keeps every element, unlike String, which shows only the two ends.
  EXPECT_EQ(json::Marshal(Chain{"A", "G"}), R"(["A","G"])");
}

// The nanoseconds count forward from the second, so a moment before the epoch takes a negative
// second and a positive rest: At(-1, 999999999) is -1 ns.
clock::WallTime At(int64_t unixSeconds, int64_t nanos) {
  return clock::WallTime(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

TEST(DelayHistoryTest, RFC3339Texts) {
  struct Case {
    clock::WallTime t;
    int offset;
    std::string want;
  };
  // The fraction rows cover trimming (.5), nine full digits, and leading zeros that must stay. An
  // offset shifts the clock fields as well as the suffix: 10:00 at -19800 seconds reads
  // 04:30:00-05:30. The row one nanosecond before the epoch needs both borrows, from seconds and
  // from days. The largest time is 9223372036854775807 ns, whose last nine digits are the
  // fraction.
  const Case cases[] = {
      {At(0, 0), 0, "1970-01-01T00:00:00Z"},
      {At(1714557600, 500000000), 0, "2024-05-01T10:00:00.5Z"},
      {At(1714557600, 123456789), 0, "2024-05-01T10:00:00.123456789Z"},
      {At(1714557600, 1), 0, "2024-05-01T10:00:00.000000001Z"},
      {At(1714557600, 120000000), 7200, "2024-05-01T12:00:00.12+02:00"},
      {At(1714557600, 0), -(5 * 3600 + 30 * 60), "2024-05-01T04:30:00-05:30"},
      {At(951782400, 0), 0, "2000-02-29T00:00:00Z"},      // leap day
      {At(-1, 999999999), 0, "1969-12-31T23:59:59.999999999Z"},  // before the epoch
      {At(-2208988800, 0), 0, "1900-01-01T00:00:00Z"},
      {clock::WallTime::max(), 0, "2262-04-11T23:47:16.854775807Z"},  // the last representable time
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
}

TEST(DelayHistoryTest, JSON) {
  // The zone is the process's; the test checks the shape with the local text.
  clock::WallTime t = At(1714557600, 250000000);
  DelayHistory h{t, 123};
  EXPECT_EQ(json::Marshal(h), R"({"time":")" + FormatRFC3339Nano(t) + R"(","delay":123})");
  ProxyState state{true, {h, DelayHistory{t, 0}}};
  EXPECT_EQ(json::Marshal(state), R"({"alive":true,"history":[)" + json::Marshal(h) + R"(,{"time":")" +
                                      FormatRFC3339Nano(t) + R"(","delay":0}]})");
  // A state without history gives an empty list, not null or a missing member.
  EXPECT_EQ(json::Marshal(ProxyState{}), R"({"alive":false,"history":[]})");
}

// A datagram that records what was done with it.
class FakePacket final : public UDPPacket {
 public:
  FakePacket(std::string data, network::AddrPtr from) : data_(std::move(data)), from_(std::move(from)) {}
  std::span<const uint8_t> Data() const override {
    // A view into data_, valid while the packet lives; Drop here only counts and frees nothing.
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override { drops++; }
  network::AddrPtr LocalAddr() const override { return from_; }
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    // Copies the bytes, since the span belongs to the caller and the test reads them after the
    // call.
    written.assign(reinterpret_cast<const char*>(b.data()), b.size());
    writtenTo = addr;
    co_return network::IOResult{b.size(), {}};
  }
  int drops = 0;
  std::string written;
  network::AddrPtr writtenTo;

 private:
  std::string data_;
  network::AddrPtr from_;
};

TEST(PacketAdapterTest, PassesThroughToTheDatagram) {
  auto from = netip::NewUDPAddr(*netip::ParseAddr("192.168.1.5"), 53000);
  auto packet = std::make_shared<FakePacket>("query", from);
  auto metadata = std::make_shared<Metadata>();
  PacketAdapterPtr pa = NewPacketAdapter(packet, metadata);
  EXPECT_EQ(pa->Key(), "192.168.1.5:53000");
  // Compares pointers: the adapter must hold this very record, not a copy.
  EXPECT_EQ(pa->Metadata(), metadata);
  EXPECT_EQ(pa->LocalAddr(), from);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pa->Data().data()), pa->Data().size()), "query");

  network::testing::IoThreads io(1);
  auto reply = netip::NewUDPAddr(*netip::ParseAddr("8.8.8.8"), 53);
  static const uint8_t kAnswer[] = {'a', 'n', 's'};
  // WriteBack is a coroutine, so it has to be run to completion before the checks below read what
  // the packet recorded.
  network::IOResult r = io.Run(pa->WriteBack(kAnswer, reply));
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.IsNil());
  EXPECT_EQ(packet->written, "ans");
  EXPECT_EQ(packet->writtenTo, reply);

  pa->Drop();
  // The adapter passes each Drop on without a guard of its own, so one call must reach the
  // datagram exactly once.
  EXPECT_EQ(packet->drops, 1);
}

TEST(PacketAdapterTest, KeyOfIPv6AndMissingSource) {
  auto from = netip::NewUDPAddr(*netip::ParseAddr("fe80::1%eth0"), 5353);
  // The null record is accepted because the adapter only stores it. The brackets keep the colons
  // of the address apart from the port.
  EXPECT_EQ(NewPacketAdapter(std::make_shared<FakePacket>("", from), nullptr)->Key(), "[fe80::1%eth0]:5353");
  // A null source address gives an empty key instead of being dereferenced.
  EXPECT_EQ(NewPacketAdapter(std::make_shared<FakePacket>("", nullptr), nullptr)->Key(), "");
}

// The interfaces are abstract and fit together as the subsystems use them.
static_assert(std::is_abstract_v<ProxyAdapter> && std::is_abstract_v<Proxy>);
static_assert(std::is_base_of_v<ProxyAdapter, Proxy>);
static_assert(std::is_base_of_v<network::Conn, Conn> && std::is_base_of_v<Connection, Conn>);
static_assert(std::is_base_of_v<network::PacketConn, PacketConn> && std::is_base_of_v<Connection, PacketConn>);
// The two links chain: a PacketAdapter is a UDPPacket and through it a WriteBack.
static_assert(std::is_base_of_v<WriteBack, UDPPacket> && std::is_base_of_v<UDPPacket, PacketAdapter>);
static_assert(std::is_base_of_v<UDPPacket, UDPPacketInAddr> && std::is_base_of_v<WriteBack, WriteBackProxy>);
static_assert(std::is_abstract_v<NatTable> && std::is_abstract_v<PacketSender> && std::is_abstract_v<Dialer>);
static_assert(std::is_abstract_v<InboundHandler> && std::is_abstract_v<InboundListener> && std::is_abstract_v<InboundConfig>);
static_assert(std::is_abstract_v<MultiAddrListener> && std::is_abstract_v<ConnContext>);
static_assert(std::is_base_of_v<Rule, RuleGroup> && std::is_base_of_v<Rule, RuleWrapper>);
static_assert(std::is_abstract_v<DomainMatcher> && std::is_abstract_v<IpMatcher>);

}  // namespace
}  // namespace core::constant
