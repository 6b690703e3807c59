#include "core/component/process/process.h"

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

namespace core::process {
namespace {

netip::Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return netip::Addr::From4({a, b, c, d}); }
netip::Addr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return netip::Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(FindProcessModeTest, TextForms) {
  FindProcessMode m;
  EXPECT_TRUE(m.Set("ALWAYS").IsNil());
  EXPECT_EQ(m, FindProcessAlways);
  EXPECT_TRUE(m.UnmarshalText("Off").IsNil());
  EXPECT_EQ(m, FindProcessOff);
  EXPECT_EQ(m.Set("never").Text(), "invalid find process mode");
  EXPECT_EQ(m, FindProcessOff);  // unchanged
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
  EXPECT_EQ(FindProcessMode(1).MarshalText(), "always");
  EXPECT_EQ(Sprintf("%v", FindProcessStrict), "strict");
}

TEST(SearchRowsTest, PicksTheConnectionsRow) {
  const std::vector<SocketRow> rows = {
      {V4(127, 0, 0, 1), 4000, 2, 1, 10},          // TCP still in SYN_SENT
      {V4(10, 0, 0, 1), 5000, 7, 1, 11},           // UDP bound to another address
      {V4(0, 0, 0, 0), 5000, 7, 2, 12},            // UDP bound to the unspecified address
      {V4(127, 0, 0, 1), 6000, kTCPEstablished, 3, 13},
      {netip::Addr::IPv6Unspecified(), 7000, 7, 4, 14},
  };
  struct Case {
    bool udp;
    netip::Addr src;
    uint16_t port;
    uint64_t want;  // inode, 0 for none
  };
  const Case cases[] = {
      {false, V4(127, 0, 0, 1), 4000, 0},   // not established
      {true, V4(192, 168, 1, 9), 5000, 12}, // the unspecified row, whatever the source
      {true, V4(10, 0, 0, 1), 5000, 11},
      {false, V4(127, 0, 0, 1), 6000, 13},
      {false, Mapped(127, 0, 0, 1), 6000, 13},
      {false, V4(127, 0, 0, 2), 6000, 0},   // TCP needs the same address
      {false, V4(0, 0, 0, 0), 5000, 0},     // and an established row
      {true, netip::Addr::IPv6Loopback(), 7000, 14},
      {true, V4(127, 0, 0, 1), 7001, 0},
  };
  for (const auto& c : cases) {
    const SocketRow* row = SearchRows(rows, c.udp, c.src, c.port);
    EXPECT_EQ(row ? row->inode : 0, c.want) << (c.udp ? "udp " : "tcp ") << c.src.String() << ":" << c.port;
  }
}

class FakeSystem : public System {
 public:
  Error initErr;
  int inits = 0;
  std::vector<std::pair<bool, bool>> asked;  // (udp, ipv6)
  std::vector<SocketRow> rows;
  Result<int32_t> pid = 4242;

  Error Init() override {
    ++inits;
    return initErr;
  }
  Result<std::vector<SocketRow>> Sockets(bool udp, bool ipv6) override {
    asked.emplace_back(udp, ipv6);
    return rows;
  }
  Result<int32_t> FindPid(uint64_t inode) override {
    if (inode != 99) return ErrNotFound;
    return pid;
  }
  Result<std::string> ExecPath(int32_t p) override { return "/opt/bin/app-" + std::to_string(p); }
};

TEST(FinderTest, LooksUpTheRightTableAndReportsTheOwner) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  sys->rows = {{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1000, 99}};
  Finder finder(std::move(fake));
  auto got = finder.Find("tcp", V4(127, 0, 0, 1), 5555);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->uid, 1000u);
  EXPECT_EQ(got->pid, 4242);
  EXPECT_EQ(got->path, "/opt/bin/app-4242");
  EXPECT_EQ(finder.Find("tcp", V4(127, 0, 0, 1), 5556).error(), ErrNotFound);
  EXPECT_EQ(finder.Find("all", V4(127, 0, 0, 1), 5555).error(), ErrInvalidNetwork);
  EXPECT_EQ(finder.Find("invalid", V4(127, 0, 0, 1), 5555).error(), ErrInvalidNetwork);
  (void)finder.Find("udp", Mapped(127, 0, 0, 1), 1);
  (void)finder.Find("udp", netip::Addr::IPv6Loopback(), 1);
  (void)finder.Find("tcp", netip::Addr(), 1);
  const std::vector<std::pair<bool, bool>> want = {
      {false, false}, {false, false}, {true, false}, {true, true}, {false, false}};
  EXPECT_EQ(sys->asked, want);
  EXPECT_EQ(sys->inits, 1);
}

TEST(FinderTest, FailedStartIsFinalAndNeverRetried) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  const Error boom = Error::New("open NETLINK_SOCK_DIAG socket: protocol not supported");
  sys->initErr = boom;
  Finder finder(std::move(fake));
  auto sub = log::Subscribe();
  EXPECT_EQ(finder.Find("tcp", V4(127, 0, 0, 1), 1).error(), boom);
  EXPECT_EQ(finder.Find("udp", V4(127, 0, 0, 1), 1).error(), boom);
  EXPECT_EQ(sys->inits, 1);
  EXPECT_TRUE(sys->asked.empty());
  // Logged once, at the first lookup.
  auto read = [sub]() -> runtime::Task<std::vector<log::Event>> {
    std::vector<log::Event> got;
    while (got.size() < 2) {
      auto ev = co_await sub->Receive();
      if (!ev) break;
      got.push_back(std::move(*ev));
    }
    co_return got;
  };
  const auto events = runtime::RunSync(read);
  log::UnSubscribe(sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].LogLevel, log::LogLevel::Error);
  EXPECT_EQ(events[0].Payload, "Initialize PROCESS-NAME failed: open NETLINK_SOCK_DIAG socket: protocol not supported");
  EXPECT_EQ(events[1].LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(events[1].Payload, "All PROCESS-NAMES rules will be skipped");
}

TEST(FinderTest, PackageNameIsNotSupported) {
  EXPECT_EQ(FindPackageName(constant::Metadata()).error(), ErrPlatformNotSupport);
}

}  // namespace
}  // namespace core::process
