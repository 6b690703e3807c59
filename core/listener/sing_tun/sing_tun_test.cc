/*
 * Runs Listener::New against a fake device, stack and interface monitor, so no test opens a real
 * TUN device, and checks what New asks of them and what it undoes on failure or Close. Fakes
 * builds the Platform passed to New and records its calls; Record supplies a valid configuration
 * that each test bends. The dialer's default finder, the resolver's DNS blacklist and the
 * interface source are shared by the whole process, so the tests that touch them have to put them
 * back. The address matching, interface finders, range parser and name picker are also called
 * directly.
 */
#include "core/listener/sing_tun/sing_tun.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/clock/clock.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "tests/support/log_capture.h"

namespace core::listener::sing_tun {
namespace {

using testsupport::CaptureLogs;

// Serves as the tunnel New has to be given. It closes each stream and drops each datagram, so
// neither is left open if one ever arrives.
class NullTunnel final : public constant::InboundHandler {
 public:
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    p->Drop();
    co_return;
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// Read fails at once, so a loop reading from this device gets an error instead of waiting. Writes
// succeed and are discarded.
class FakeDevice final : public tun::Device {
 public:
  network::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return Error::New("closed"); }
  Error Write(std::span<const uint8_t>) override { return {}; }
  Error Close() override {
    closed = true;
    return {};
  }
  std::string Name() const override { return "fake"; }
  int Index() const override { return 42; }
  bool closed = false;
};

class FakeStack final : public tun::Stack {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  void HandlePacket(std::span<uint8_t>) override {}
};

// Keeps the callback registered with it, so a test can report an interface change by calling it
// directly. `startErr` decides how Start ends, and `current` can be changed between two queries.
class FakeMonitor final : public tun::DefaultInterfaceMonitor {
 public:
  void RegisterCallback(Callback cb) override { callback = std::move(cb); }
  Error Start() override { return startErr; }
  Error Close() override { return {}; }
  std::string DefaultInterface() const override { return current; }
  Callback callback;
  Error startErr;
  std::string current = "eth0";
};

// A platform of fakes that records what New asked for; `failAt` makes one step fail.
struct Fakes {
  // Overwritten by each open, so after a retry it holds the options of the last attempt.
  tun::Options asked;
  std::string stackName;
  // Held here as well as by the listener, so `closed` can still be read after New has failed and
  // let go of its own reference.
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  // One of "monitor", "device" or "stack"; the lambdas in Make compare against it at call time, so
  // it may be set before or after Make.
  std::string failAt;
  int opens = 0;
  // Time one open appears to take; it has no effect unless `clock` is set too.
  clock::Duration openTakes{};
  clock::FakeClock* clock = nullptr;
  // The lambdas capture `this`, so the Fakes object must outlive whatever still calls the
  // platform. The tests declare it before the listener, which is therefore destroyed first.
  Platform Make() {
    Platform p;
    p.OpenDevice = [this](const tun::Options& o) -> Result<tun::DevicePtr> {
      // Counted before any outcome is chosen, so failed opens are included.
      ++opens;
      asked = o;
      // The clock moves before the call returns, so a caller timing the open with that clock
      // measures `openTakes`.
      if (clock) clock->Advance(openTakes);
      // A descriptor is refused whatever `failAt` says, which gives the descriptor test its
      // failure.
      if (o.FileDescriptor != 0) return Error::New("invalid argument");
      if (failAt == "device") return Error::New("device busy");
      return tun::DevicePtr(device);
    };
    p.NewStack = [this](const std::string& name, tun::StackOptions) -> Result<tun::StackPtr> {
      stackName = name;
      if (failAt == "stack") return Error::New("stack refused");
      return tun::StackPtr(std::make_shared<FakeStack>());
    };
    p.NewMonitor = [this](std::function<int()>) -> tun::DefaultInterfaceMonitorPtr {
      // Creating the monitor still succeeds; the error appears only when New calls Start on it.
      if (failAt == "monitor") monitor->startErr = Error::New("no netlink");
      return monitor;
    };
    return p;
  }
};

::core::config::Tun Record() {
  ::core::config::Tun t;
  t.Enable = true;
  t.Stack = constant::TunSystem;
  t.AutoRoute = true;
  // Off by default, so a listener claims the dialer's finder only in the tests that turn this on.
  t.AutoDetectInterface = false;
  t.Inet4Address = std::vector<netip::Prefix>{*netip::ParsePrefix("198.18.0.1/30")};
  return t;
}

class SingTun : public ::testing::Test {
 protected:
  // Both settings live outside the listener, so a claim left by a failed test would change the
  // result of the next one.
  void TearDown() override {
    dialer::SetDefaultInterfaceFinder(nullptr);
    resolver::RemoveSystemDnsBlacklist({"198.18.0.2"});
  }
  constant::InboundHandlerPtr tunnel = std::make_shared<NullTunnel>();
};

// Record sets no device name, MTU, GSO size or routing index, so the values expected below are
// filled in by New.
TEST_F(SingTun, NewFillsDefaultsAndDescribesItself) {
  Fakes f;
  auto l = Listener::New(Record(), tunnel, {}, f.Make());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Address(),
            "Quorl([198.18.0.1/30],[]), mtu: 9000, auto route: true, auto redir: false, ip stack: System");
  EXPECT_EQ((*l)->Config().Device, "Quorl");
  EXPECT_EQ((*l)->Config().GSOMaxSize, 65536u);
  EXPECT_EQ(f.asked.MTU, 9000u);
  EXPECT_EQ(f.asked.IPRoute2TableIndex, 2022u);
  EXPECT_EQ(f.asked.IPRoute2RuleIndex, 9000u);
  EXPECT_EQ(f.stackName, "system");
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  (*l)->Close();
  // The destructor calls Close again when `l` goes out of scope, so a second Close has to be
  // harmless.
  EXPECT_TRUE(f.device->closed);
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

TEST_F(SingTun, RoutesSplitByFamilyInOrder) {
  Fakes f;
  auto r = Record();
  r.RouteAddress = std::vector<netip::Prefix>{*netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("fd00::/8")};
  r.Inet4RouteAddress = std::vector<netip::Prefix>{*netip::ParsePrefix("1.0.0.0/8")};
  r.ExcludeUIDRange = std::vector<std::string>{"0x10:0x20"};
  auto l = Listener::New(r, tunnel, {}, f.Make());
  ASSERT_TRUE(l);
  ASSERT_EQ(f.asked.Inet4RouteAddress.size(), 2u);
  EXPECT_EQ(f.asked.Inet4RouteAddress[0].String(), "10.0.0.0/8");
  EXPECT_EQ(f.asked.Inet4RouteAddress[1].String(), "1.0.0.0/8");
  ASSERT_EQ(f.asked.Inet6RouteAddress.size(), 1u);
  // Hexadecimal bounds: 0x10 is 16 and 0x20 is 32.
  EXPECT_EQ(f.asked.ExcludeUID, (std::vector<std::pair<uint32_t, uint32_t>>{{16, 32}}));
}

// Each case spoils one field and expects an error that names the option. Ports are read as
// uint16_t, so 65536 is one past the largest value, 65535.
TEST_F(SingTun, RefusesBadRangesMacsAndHijacks) {
  struct Case {
    const char* name;
    std::function<void(::core::config::Tun&)> set;
    const char* error;
  } cases[] = {
      {"uid without colon", [](auto& t) { t.IncludeUIDRange = std::vector<std::string>{"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {"uid without start", [](auto& t) { t.IncludeUIDRange = std::vector<std::string>{":5"}; },
       "parse include_uid_range: missing range start: :5"},
      {"uid without end", [](auto& t) { t.ExcludeUIDRange = std::vector<std::string>{"5:"}; },
       "parse exclude_uid_range: missing range end: 5:"},
      {"uid not a number", [](auto& t) { t.IncludeUIDRange = std::vector<std::string>{"b:2"}; },
       "parse include_uid_range: parse range start: invalid syntax"},
      {"port above 65535", [](auto& t) { t.ExcludeDstPortRange = std::vector<std::string>{"1:65536"}; },
       "parse exclude_dst_port_range: parse range end: value out of range"},
      {"source port", [](auto& t) { t.ExcludeSrcPortRange = std::vector<std::string>{"x:1"}; },
       "parse exclude_src_port_range: parse range start: invalid syntax"},
      {"mac", [](auto& t) { t.IncludeMACAddress = std::vector<std::string>{"zz"}; },
       "parse include_mac_address: address zz: invalid MAC address"},
      {"hijack without port", [](auto& t) { t.DNSHijack = std::vector<std::string>{"8.8.8.8"}; }, nullptr},
  };
  for (const auto& c : cases) {
    Fakes f;
    auto r = Record();
    c.set(r);
    auto l = Listener::New(r, tunnel, {}, f.Make());
    ASSERT_FALSE(l) << c.name;
    // A null `error` means only the prefix is compared, as the rest of that message is not fixed
    // by this test.
    if (c.error) EXPECT_EQ(l.error().Text(), c.error) << c.name;
    else EXPECT_EQ(l.error().Text().rfind("parse dns-hijack url error: ", 0), 0u) << l.error().Text();
    // The configuration has to be refused before the device is opened, so a bad range leaves
    // nothing to close.
    EXPECT_EQ(f.opens, 0) << c.name;
  }
  // Good forms of every reader.
  auto ok = parseRange<uint32_t>({}, {"1000:2000", "0x10:0x20", "0o17:0b101", "010:1_000"});
  ASSERT_TRUE(ok);
  // 0o17 is 8 + 7 = 15, 0b101 is 5, a leading 0 makes 010 octal 8, and 1_000 is 1000. The pair
  // {15, 5} shows that a start above its end is kept as written, neither swapped nor refused.
  EXPECT_EQ(*ok, (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 2000}, {16, 32}, {15, 5}, {8, 1000}}));
}

TEST_F(SingTun, HijackListAndItsMatching) {
  Fakes f;
  auto r = Record();
  r.DNSHijack = std::vector<std::string>{"udp://any:53", "tcp://8.8.8.8:53", "[::]:5353"};
  auto l = Listener::New(r, tunnel, {}, f.Make());
  // Shows only that New accepts these spellings: with a scheme, with "any" as the host, and a bare
  // bracketed IPv6 address.
  ASSERT_TRUE(l);
  sing::ListenerConfig lc;
  // Built by hand because the listener does not expose its own handler. The bridge can be null,
  // since no stream or datagram passes through here.
  auto h = ListenerHandler(nullptr,
                           {*netip::ParseAddrPort("0.0.0.0:5353"), *netip::ParseAddrPort("8.8.8.8:53"),
                            *netip::ParseAddrPort("198.18.0.2:53")},
                           {*netip::ParsePrefix("198.18.0.1/30")}, {}, false);
  struct Case {
    const char* dst;
    bool hijacked;
  } cases[] = {
      {"1.1.1.1:53", true},  {"[2001:db8::1]:53", true}, {"1.1.1.1:5353", false},
      {"0.0.0.0:5353", true}, {"8.8.8.8:53", true},       {"198.18.0.2:53", true},
      {"198.18.0.2:54", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.ShouldHijackDns(*netip::ParseAddrPort(c.dst)), c.hijacked) << c.dst;
  // Without an unspecified entry, port 53 at an unlisted address is left alone, so the port by
  // itself is not enough.
  auto only = ListenerHandler(nullptr, {*netip::ParseAddrPort("8.8.8.8:53")}, {}, {}, false);
  EXPECT_FALSE(only.ShouldHijackDns(*netip::ParseAddrPort("8.8.4.4:53")));
  // Pings inside the device's subnet are answered locally.
  EXPECT_TRUE(h.skipPingForwardingByAddr(*netip::ParseAddr("198.18.0.3")));
  EXPECT_FALSE(h.skipPingForwardingByAddr(*netip::ParseAddr("10.9.0.2")));
}

TEST_F(SingTun, SecondAutoDetectListenerIsRefusedAndTheFirstKeepsItsFinder) {
  Fakes f1, f2;
  auto r = Record();
  r.AutoDetectInterface = true;
  auto first = Listener::New(r, tunnel, {}, f1.Make());
  ASSERT_TRUE(first);
  auto finder = dialer::GetDefaultInterfaceFinder();
  ASSERT_TRUE(finder);
  auto second = Listener::New(r, tunnel, {}, f2.Make());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
  // Compares pointers: the refused listener must neither replace nor clear the finder of the
  // first.
  EXPECT_EQ(dialer::GetDefaultInterfaceFinder(), finder);
  // The refusal comes before the open, so no second device has to be undone.
  EXPECT_EQ(f2.opens, 0);
  (*first)->Close();
  EXPECT_EQ(dialer::GetDefaultInterfaceFinder(), nullptr);
  (*first)->OnReload();  // closed: claims nothing again
  EXPECT_EQ(dialer::GetDefaultInterfaceFinder(), nullptr);
}

TEST_F(SingTun, AFailureAtAnyStepLeavesNoClaim) {
  for (const char* step : {"monitor", "device", "stack"}) {
    Fakes f;
    f.failAt = step;
    auto r = Record();
    r.AutoDetectInterface = true;
    auto l = Listener::New(r, tunnel, {}, f.Make());
    ASSERT_FALSE(l) << step;
    // With auto-detect on, New may already have installed its finder when a later step fails, and
    // it has to withdraw it before returning the error.
    EXPECT_EQ(dialer::GetDefaultInterfaceFinder(), nullptr) << step;
    EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"})) << step;
  }
  Fakes f;
  f.failAt = "stack";
  auto l = Listener::New(Record(), tunnel, {}, f.Make());
  EXPECT_EQ(l.error().Text(), "stack refused");
  // The device was opened before the stack was refused, so New itself must close it; the caller
  // gets no listener to close.
  EXPECT_TRUE(f.device->closed);
  Fakes g;
  // Record leaves auto-detect off, so this also shows that the monitor is started without it.
  g.failAt = "monitor";
  EXPECT_EQ(Listener::New(Record(), tunnel, {}, g.Make()).error().Text(), "start DefaultInterfaceMonitor: no netlink");
}

TEST_F(SingTun, FileDescriptorFailsAtOnceWithItsWarning) {
  Fakes f;
  auto r = Record();
  r.FileDescriptor = 3;
  // Starts as an error with its own text, so the check below fails if the lambda never assigns a
  // result.
  Result<ListenerPtr> l = Error::New("unset");
  auto logs = CaptureLogs([&] { l = Listener::New(r, tunnel, {}, f.Make()); });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "configure tun interface: invalid argument");
  EXPECT_EQ(f.opens, 1);
  int warnings = 0, retries = 0;
  for (const auto& line : logs) {
    // The whole line has to match. It ends in a space because the record gives no interface name
    // to print.
    if (line == "[TUN] get tun name failed for fd 3, fallback to use tun interface name ") ++warnings;
    if (line.rfind("Start Tun interface timeout", 0) == 0) ++retries;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(retries, 0);
}

// Whether New tries again depends on how long the failed open took: 1500 ms leads to three opens,
// 200 ms to one. The fake clock supplies these times without any waiting.
TEST_F(SingTun, SlowDeviceFailuresAreTriedThreeTimes) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  for (auto [takes, tries] : {std::pair{std::chrono::milliseconds(1500), 3}, std::pair{std::chrono::milliseconds(200), 1}}) {
    Fakes f;
    f.failAt = "device";
    f.clock = &fake;
    f.openTakes = takes;
    Result<ListenerPtr> l = Error::New("unset");
    auto logs = CaptureLogs([&] { l = Listener::New(Record(), tunnel, {}, f.Make()); });
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "configure tun interface: device busy");
    EXPECT_EQ(f.opens, tries);
    std::vector<std::string> retries;
    for (const auto& line : logs)
      if (line.rfind("Start Tun interface timeout", 0) == 0) retries.push_back(line);
    // Every slow failure logs a line, the last included, so "retrying 3/3" appears although no
    // fourth open follows.
    if (tries == 3) {
      EXPECT_EQ(retries, (std::vector<std::string>{"Start Tun interface timeout: device busy [retrying 1/3]",
                                                   "Start Tun interface timeout: device busy [retrying 2/3]",
                                                   "Start Tun interface timeout: device busy [retrying 3/3]"}));
    } else {
      EXPECT_TRUE(retries.empty());
    }
  }
}

TEST_F(SingTun, MonitorCallbackLogsBothLines) {
  Fakes f;
  auto l = Listener::New(Record(), tunnel, {}, f.Make());
  ASSERT_TRUE(l);
  auto logs = CaptureLogs([&] {
    // The callback runs on this thread inside the capture, so both lines are collected by the time
    // CaptureLogs returns.
    f.monitor->callback("eth1");
    f.monitor->callback("");
  });
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[TUN] default interface changed by monitor, => eth1"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[TUN] default interface lost by monitor"), logs.end());
}

TEST_F(SingTun, FinderNeverAnswersTheDevice) {
  auto m = std::make_shared<FakeMonitor>();
  m->current = "Quorl";
  cDialerInterfaceFinder f("Quorl", m);
  // The monitor reports the TUN device itself here. Binding the core's own sockets to it would
  // send their traffic back into the tunnel, so a name that is no real interface is returned
  // instead.
  EXPECT_EQ(f.FindInterfaceName(*netip::ParseAddr("203.0.113.9")), "<invalid>");
  m->current = "eth9";
  // The same finder gives the new name, so it asks the monitor on each call and keeps no copy.
  EXPECT_EQ(f.FindInterfaceName(*netip::ParseAddr("203.0.113.9")), "eth9");
}

// An interface list that gains "eth9" (index 9) after `appearAfter` listings.
class GrowingSource final : public iface::Source {
 public:
  explicit GrowingSource(int appearAfter) : appearAfter_(appearAfter) {}
  Result<std::vector<iface::RawInterface>> List() override {
    std::vector<iface::RawInterface> out{{.index = 1, .mtu = 65536, .name = "lo"}};
    // The count rises before the comparison: with `appearAfter_` 2, listings one and two lack
    // "eth9" and the third has it; with 0 the first already does.
    if (++lists > appearAfter_) out.push_back({.index = 9, .mtu = 1500, .name = "eth9"});
    return out;
  }
  int lists = 0;

 private:
  int appearAfter_;
};

TEST(DefaultInterfaceFinder, RefreshesAtMostThreeTimesForWhatTheSystemKnows) {
  struct Case {
    int appearAfter;
    bool systemKnows;
    bool found;
    int lists;  // the first build and one per refresh
  } cases[] = {
      {0, true, true, 1},     // in the table: no refresh
      {2, true, true, 3},     // two refreshes find it
      {100, true, false, 4},  // three refreshes, then "interface not found"
      {100, false, false, 1}, // unknown to the system: no refresh
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<GrowingSource>(c.appearAfter);
    iface::SetSource(source);
    defaultInterfaceFinder f;
    // Replaced so the result does not depend on the interfaces of the machine running the test.
    f.SystemHasName = [&](const std::string&) { return c.systemKnows; };
    auto i = f.ByName("eth9");
    EXPECT_EQ(bool(i), c.found) << c.appearAfter;
    if (!i) EXPECT_EQ(i.error().Text(), "interface not found");
    // For `appearAfter` 100 with a known name this is 1 build + 3 refreshes = 4; a higher count
    // would mean the limit was passed.
    EXPECT_EQ(source->lists, c.lists) << c.appearAfter;

    // A new source restarts the count, and the lookup by index has to build the table again
    // instead of using what the lookup by name left. The finder `f` can stay, as the table is
    // shared and not its own.
    source = std::make_shared<GrowingSource>(c.appearAfter);
    iface::SetSource(source);
    f.SystemHasIndex = [&](int) { return c.systemKnows; };
    auto j = f.ByIndex(9);
    EXPECT_EQ(bool(j), c.found) << c.appearAfter;
    if (j) EXPECT_EQ(j->Name, "eth9");
    EXPECT_EQ(source->lists, c.lists) << c.appearAfter;
  }
  // Drops the fake, so later tests do not resolve against its list.
  iface::SetSource(nullptr);
}

TEST(DefaultInterfaceFinder, ListsAndResolvesFromTheSharedTable) {
  auto source = std::make_shared<GrowingSource>(0);
  iface::SetSource(source);
  defaultInterfaceFinder f;
  EXPECT_EQ(f.Interfaces().size(), 2u);
  // An Error converts to true when it holds a failure, so false means the update succeeded.
  EXPECT_FALSE(f.Update());
  // Interfaces() caused the first listing and Update() the second, which shows that Update lists
  // again even when the table is already built.
  EXPECT_EQ(source->lists, 2);
  iface::SetSource(nullptr);
}

TEST(ListenerHandler, TypeMutationKeepsHijacksPrefixesAndIcmpSwitch) {
  auto bridge = std::make_shared<sing::ListenerHandler>(sing::ListenerConfig{.Type = constant::TUN});
  ListenerHandler h(bridge, {*netip::ParseAddrPort("198.18.0.2:53")}, {*netip::ParsePrefix("198.18.0.1/30")}, {},
                    true);
  auto m = h.TypeMutation(constant::HTTP);
  EXPECT_EQ(m->Bridge()->Type(), constant::HTTP);
  // The original keeps its type, so the mutation must change a copy of the bridge; writing to the
  // shared one would relabel this handler's traffic too.
  EXPECT_EQ(h.Bridge()->Type(), constant::TUN);
  EXPECT_TRUE(m->ShouldHijackDns(*netip::ParseAddrPort("198.18.0.2:53")));
  EXPECT_EQ(m->Inet4Address, h.Inet4Address);
  EXPECT_TRUE(m->DisableICMPForwarding);
}

TEST(CalculateInterfaceName, FirstFreeNumber) {
  // The gap is filled: tun0 and tun1 are taken, so tun2 is chosen although tun3 exists.
  EXPECT_EQ(CalculateInterfaceName("", {"lo", "tun0", "tun1", "tun3"}), "tun2");
  // "tunnel" and "tun-1" do not count as numbered names, so numbering still starts at 0.
  EXPECT_EQ(CalculateInterfaceName("", {"lo", "eth0", "tunnel", "tun-1"}), "tun0");
  EXPECT_EQ(CalculateInterfaceName("utun9", {"tun0"}), "utun9");
}

}  // namespace
}  // namespace core::listener::sing_tun
