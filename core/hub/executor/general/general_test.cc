/*
 * Checks that a General record written by updateGeneral comes back from GetGeneral, with loader
 * and matcher names normalised on the way, and that a temporary update and a parse both put the
 * earlier values back. The settings live in owners shared by the whole process, so values carry
 * over from one test to the next, and tests that compare settings apply a record of their own
 * first. The parse tests depend on Install, which makes the parse driver swap the settings around
 * each parse.
 */
#include "core/hub/executor/general/general.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/config/builders.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace general_test {

using core::config::General;
using core::general::GetGeneral;
using core::general::updateGeneral;

// The payloads of the events logged while fn runs.
template <class F>
std::vector<std::string> CaptureLogs(F fn) {
  // Subscribed before fn runs and drained only afterwards, so the events wait in the subscription
  // until the loop below reads them.
  auto sub = core::log::Subscribe();
  fn();
  // The marker gives the loop a known last line to stop at; it is not part of the result.
  core::log::Infoln("capture done");
  std::vector<std::string> out;
  for (;;) {
    auto ev = core::runtime::RunSync(sub->Receive());
    if (!ev) break;
    if (ev->Payload == "capture done") break;
    out.push_back(ev->Payload);
  }
  core::log::UnSubscribe(sub);
  return out;
}

// Each test changes just the fields it is about. Applying a plain Base() again also clears what a
// test set, such as the interface name.
General Base() {
  General g;
  g.IPv6 = true;
  g.GeodataLoader = "memconservative";
  g.GlobalUA = "ua/1";
  g.ETagSupport = true;
  return g;
}

// Short or alternative names are read back as the name of the choice they select: "memc" comes
// back as "memconservative" and "hybrid" as "mph".
TEST(General, GeoSelections) {
  struct Case {
    const char* loader;
    const char* wantLoader;
    const char* matcher;
    const char* wantMatcher;
  };
  // Matcher names are compared with their case: "hybrid" selects mph, while "Hybrid" is not
  // recognised and gives succinct.
  const Case cases[] = {
      {"memc", "memconservative", "hybrid", "mph"},
      {"standard", "standard", "Hybrid", "succinct"},
      {"memconservative", "memconservative", "mph", "mph"},
      {"", "", "", "succinct"},
  };
  // The rows share the live settings, so a value that was ignored would show up as the one from
  // the row before: an ignored "Hybrid" would still read "mph".
  for (const Case& c : cases) {
    General g = Base();
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    updateGeneral(g, false);
    const General live = GetGeneral();
    EXPECT_EQ(live.GeodataLoader, c.wantLoader) << c.loader;
    EXPECT_EQ(live.GeositeMatcher, c.wantMatcher) << c.matcher;
  }
}

// A line is expected only for a setting that is on, with the concurrent line first. Mark 255
// prints as 0xff, mark 0 prints nothing, and logLines false silences both.
TEST(General, LogLines) {
  struct Case {
    int mark;
    bool concurrent;
    bool logLines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, false, true, {}},
      {255, false, true, {"Use routing mark: 0xff"}},
      {255, true, true, {"Use tcp concurrent", "Use routing mark: 0xff"}},
      {255, true, false, {}},
  };
  for (const Case& c : cases) {
    General g = Base();
    g.RoutingMark = c.mark;
    g.TCPConcurrent = c.concurrent;
    auto lines = CaptureLogs([&] { updateGeneral(g, c.logLines); });
    // The whole list is compared, so an extra line or a changed order fails as well as a lost one.
    EXPECT_EQ(lines, c.want) << c.mark << " " << c.logLines;
  }
  // The last row leaves mark 255 and the concurrent switch set; they must not reach later tests.
  updateGeneral(Base(), false);
}

// The values differ from those of Base, for example IPv6 false against true and "ua/2" against
// "ua/1", so a field that updateGeneral skipped would be noticed.
TEST(General, ReadBack) {
  General g = Base();
  g.KeepAliveIdle = 15;
  g.KeepAliveInterval = 30;
  g.DisableKeepAlive = true;
  g.Interface = "eth9";
  g.RoutingMark = 7;
  g.Mode = core::tunnel::Global;
  g.FindProcessMode = core::process::FindProcessOff;
  g.IPv6 = false;
  g.UnifiedDelay = true;
  g.Inbound.InboundTfo = true;
  g.GlobalUA = "ua/2";
  g.ETagSupport = false;
  g.GeoXUrl.GeoIp = "http://127.0.0.1/geoip.dat";
  updateGeneral(g, false);
  const General live = GetGeneral();
  EXPECT_EQ(live.KeepAliveIdle, 15);
  EXPECT_EQ(live.KeepAliveInterval, 30);
  EXPECT_TRUE(live.DisableKeepAlive);
  EXPECT_EQ(live.Interface, "eth9");
  EXPECT_EQ(live.RoutingMark, 7);
  EXPECT_EQ(live.Mode, core::tunnel::Global);
  EXPECT_EQ(live.FindProcessMode, core::process::FindProcessOff);
  EXPECT_FALSE(live.IPv6);
  EXPECT_TRUE(live.UnifiedDelay);
  EXPECT_TRUE(live.Inbound.InboundTfo);
  EXPECT_EQ(live.GlobalUA, "ua/2");
  EXPECT_FALSE(live.ETagSupport);
  EXPECT_EQ(live.GeoXUrl.GeoIp, "http://127.0.0.1/geoip.dat");
  EXPECT_EQ(live.Inbound.BindAddress, "*");

  // Never set: the empty text.
  updateGeneral(Base(), false);
  EXPECT_EQ(GetGeneral().Interface, "");
}

// "sniffing" is read back from the tunnel's switch.
class OnSniffer final : public core::tunnel::SniffDispatcher {
 public:
  // Being enabled is all the test needs from this dispatcher, as no connection is sent through it.
  bool Enable() const override { return true; }
  core::network::awaitable<core::tunnel::SniffResult> TCPSniff(std::shared_ptr<core::net::BufferedConn>,
                                                               core::constant::MetadataPtr) override {
    co_return core::tunnel::SniffResult{};
  }
};

// Uses the default tunnel, the one GetGeneral reads. Installing an enabled dispatcher turns the
// switch on by itself, without a call to SetSniffing.
TEST(General, SniffingIsTheTunnelsSwitch) {
  const auto& t = core::tunnel::Default();
  EXPECT_FALSE(GetGeneral().Sniffing);
  core::runtime::RunSync(t->UpdateSniffer(std::make_shared<OnSniffer>()));
  EXPECT_TRUE(GetGeneral().Sniffing);
  core::runtime::RunSync(t->SetSniffing(false));
  EXPECT_FALSE(GetGeneral().Sniffing);
  // This also takes OnSniffer out of the shared tunnel, so that it does not stay installed for
  // later tests.
  core::runtime::RunSync(t->UpdateSniffer(nullptr));
  EXPECT_FALSE(GetGeneral().Sniffing);
}

TEST(General, TemporaryUpdateRestores) {
  General before = Base();
  before.Interface = "old0";
  before.RoutingMark = 1;
  updateGeneral(before, false);
  General next = Base();
  next.Interface = "new0";
  next.RoutingMark = 2;
  // From here until restore() runs the new values are live for the whole process, so the returned
  // function must be kept and called.
  auto restore = core::general::temporaryUpdateGeneral(next);
  EXPECT_EQ(GetGeneral().Interface, "new0");
  EXPECT_EQ(GetGeneral().RoutingMark, 2);
  restore();
  EXPECT_EQ(GetGeneral().Interface, "old0");
  EXPECT_EQ(GetGeneral().RoutingMark, 1);
}

// The swap must be undone on the error path too. The stub parser refuses the only proxy while
// new1, 22 and 9 are live; afterwards old1, 11 and 5 must be back.
TEST(General, FailedParseLeavesTheOldSettings) {
  core::general::Install();
  General before = Base();
  before.Interface = "old1";
  before.RoutingMark = 11;
  before.KeepAliveIdle = 5;
  updateGeneral(before, false);

  // While the parse runs the new settings are live; a proxy parser sees them.
  std::string seenInside;
  core::config::GetBuilders().ParseProxy = [&](const core::structure::Value&)
      -> core::Result<core::constant::ProxyAdapterPtr> {
    seenInside = core::dialer::GetDefaultInterface();
    return core::Error::New("unsupport proxy type: none");
  };
  auto r = core::config::Parse(
      "interface-name: new1\nrouting-mark: 22\nkeep-alive-idle: 9\nproxies:\n  - {name: a, type: none}\n");
  // The stub refers to seenInside on this stack frame, so it is removed before the ASSERT below,
  // which can leave the test early.
  core::config::GetBuilders().ParseProxy = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy 0: unsupport proxy type: none");
  EXPECT_EQ(seenInside, "new1");
  const General live = GetGeneral();
  EXPECT_EQ(live.Interface, "old1");
  EXPECT_EQ(live.RoutingMark, 11);
  EXPECT_EQ(live.KeepAliveIdle, 5);

  // A good parse also puts them back: the apply step sets them for good.
  auto ok = core::config::Parse("interface-name: new2\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(GetGeneral().Interface, "old1");
  // The new name is in the parsed record only; the live setting is still old1.
  EXPECT_EQ((*ok)->General.Interface, "new2");
}

// If each overlapping parse took its own snapshot, one that began during another would save that
// one's temporary name, and the last to finish could leave "parse2" live. With 4 threads of 20
// parses each, 80 parses compete for the settings.
TEST(General, OverlappingParsesRestoreTheFirstSnapshot) {
  core::general::Install();
  General before = Base();
  before.Interface = "stable";
  updateGeneral(before, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 20; ++k) {
        // The rule's target is defined nowhere in the document, so the parse fails and the
        // settings go back by the error path.
        auto r = core::config::Parse("interface-name: parse" + std::to_string(i) + "\nrules: [ 'MATCH,nowhere' ]\n");
        EXPECT_FALSE(r);
      }
    });
  }
  // The old value is only certain to be live once no parse is running, so the check waits for all
  // threads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetGeneral().Interface, "stable");
}

}  // namespace general_test
