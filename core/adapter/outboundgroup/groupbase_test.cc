/*
 * Drives GroupBase through fake providers that count how often they are read, touched and checked,
 * so a test can tell a cached member list from a fresh one. The first tests cover gathering:
 * filters, exclusions, the version cache and the fallback for an empty list. The later ones call
 * countDialFailure and healthCheck directly and wait for them to finish, under a fake clock where
 * the failure window matters. The last covers the delay test of all members.
 */
#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/groupbase.h"
#include "core/adapter/outboundgroup/testing.h"
#include "core/common/clock/clock.h"
#include "core/tunnel/testing.h"

namespace core::outboundgroup::groupbase_test {

using testing::FakeProvider;
using testing::Member;
using testing::Members;
using testing::Names;

// TestTimeout and MaxFailedTimes stay 0, so groups built here use the defaults of 5000 ms and five
// failures that the counting tests rely on. The name G shows up in the expected log lines.
// Patterns must compile, because the result is dereferenced whatever the expectation says.
std::shared_ptr<GroupBase> Make(std::vector<ProxyProviderPtr> providers, std::string filter = "",
                                std::string exclude = "", std::string excludeType = "") {
  GroupBaseSettings s;
  s.Name = "G";
  s.Type = constant::Selector;
  s.Filter = std::move(filter);
  s.ExcludeFilter = std::move(exclude);
  s.ExcludeType = std::move(excludeType);
  s.EmptyFallback = Member("COMPATIBLE", constant::Compatible);
  s.Providers = std::move(providers);
  auto g = GroupBase::New(std::move(s));
  EXPECT_TRUE(g.ok()) << g.error().Text();
  return *g;
}

std::shared_ptr<FakeProvider> File(std::string name, const std::vector<std::string>& members) {
  return std::make_shared<FakeProvider>(std::move(name), Members(members));
}
// Differs from File only in the provider kind, which decides whether the name filter applies to
// its members.
std::shared_ptr<FakeProvider> Compat(std::string name, const std::vector<std::string>& members) {
  return std::make_shared<FakeProvider>(std::move(name), Members(members), provider::Compatible);
}

TEST(GroupBase, MemberGatheringOrders) {
  struct Case {
    const char* what;
    std::vector<ProxyProviderPtr> providers;
    std::string filter, exclude;
    std::vector<std::string> want;
  };
  // With several patterns the merged list is regrouped pattern by pattern, across providers. In
  // the second case X matches neither HK nor JP, yet it stays because its provider is of the
  // Compatible kind, and it moves behind the matched names. Regrouping also drops repeated names,
  // which is why HK1 from two providers appears twice under one pattern but once under two.
  std::vector<Case> cases = {
      {"grouped by pattern", {File("f", {"JP1", "HK1", "JP2", "HK2"})}, "HK`JP", "", {"HK1", "HK2", "JP1", "JP2"}},
      {"regrouped over providers",
       {Compat("c", {"X", "HK9"}), File("f", {"JP1", "HK1"})},
       "HK`JP",
       "",
       {"HK9", "HK1", "JP1", "X"}},
      {"one pattern keeps a repeated name", {File("a", {"HK1"}), File("b", {"HK1"})}, "HK", "", {"HK1", "HK1"}},
      {"two patterns list it once", {File("a", {"HK1"}), File("b", {"HK1"})}, "HK`JP", "", {"HK1"}},
      {"trailing backquote matches all", {File("f", {"JP1", "US1"})}, "JP`", "", {"JP1", "US1"}},
      {"no filter", {File("a", {"B", "A"}), File("b", {"C"})}, "", "", {"B", "A", "C"}},
      {"exclude filter", {File("f", {"HK1", "HK-IPLC", "JP1"})}, "", "IPLC`JP", {"HK1"}},
      {"look-ahead", {File("f", {"HK1", "HK2"})}, "HK(?!2)", "", {"HK1"}},
  };
  for (auto& c : cases) {
    auto g = Make(c.providers, c.filter, c.exclude);
    EXPECT_EQ(Names(g->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBase, ExcludeTypeIgnoresCaseButNotBlanks) {
  std::vector<constant::ProxyPtr> list = {Member("ss", constant::Shadowsocks), Member("vm", constant::Vmess),
                                          Member("tr", constant::Trojan)};
  auto p = std::make_shared<FakeProvider>("f", list);
  EXPECT_EQ(Names(Make({p}, "", "", "shadowsocks|VMESS")->GetProxies(false)), std::vector<std::string>{"tr"});
  // The leading blank is part of the compared text, so " Vmess" equals no type name and all three
  // members stay.
  EXPECT_EQ(Names(Make({p}, "", "", " Vmess")->GetProxies(false)).size(), 3u);
}

TEST(GroupBase, CacheFollowsProviderVersions) {
  auto p = File("f", {"A", "B"});
  auto g = Make({p});
  auto first = g->GetProxies(false);
  auto second = g->GetProxies(true);
  // Comparing pointers shows that the very same list came back: the provider's version had not
  // changed, so it was read once, while the second call still touched it.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(p->reads.load(), 1);
  EXPECT_EQ(p->touches.load(), 1);
  p->Replace(Members({"C"}));
  EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"C"});
  EXPECT_EQ(p->reads.load(), 2);
}

// The filter ZZ matches nothing, so the group answers with its fallback member. That answer is not
// cached: two calls read the provider twice, even though its version stayed the same.
TEST(GroupBase, EmptyListGivesTheFallbackAndGathersAgain) {
  auto p = File("f", {"A", "B"});
  auto g = Make({p}, "ZZ");
  EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(p->reads.load(), 2);
}

TEST(GroupBase, BadPatternIsAnError) {
  GroupBaseSettings s;
  s.Name = "G";
  // The first part compiles and the second does not, so the error has to name the part that
  // failed. Make is not used because it expects success.
  s.Filter = "ok`(unclosed";
  s.EmptyFallback = Member("COMPATIBLE");
  auto g = GroupBase::New(std::move(s));
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().Text().find("(unclosed"), std::string_view::npos) << g.error().Text();
}

// A group over one provider, with a health-check action that counts its runs. The provider is
// declared before the group because the group's initializer uses it. The action keeps a pointer to
// this struct, which must therefore outlive it.
struct Counting {
  std::shared_ptr<FakeProvider> p = File("f", {"A"});
  std::shared_ptr<GroupBase> g = Make({p});
  std::atomic<int> actions{0};
  HealthCheckAction Action() {
    auto self = g;
    return [this, self]() -> runtime::awaitable<void> {
      actions.fetch_add(1);
      co_await self->healthCheck();
    };
  }
  void Fail(const std::string& text, constant::AdapterType kind = constant::Shadowsocks) {
    // Runs the counting itself instead of onDialFailed, so it has ended by the time Fail returns
    // and the counters can be read without waiting.
    runtime::RunSync(g->countDialFailure(kind, Error::New(text), Action()));
  }
};

TEST(GroupBase, FiveFailuresInTheWindowStartOneCheck) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Counting c;
  std::vector<log::Event> evs = tunnel::testing::CaptureLog([&] {
    // The failures fall at 0, 900, 1800, 2700 and 3600 ms, all inside the 5000 ms window. The
    // fifth reaches the limit, starts the one check and leaves the count at 0 again.
    for (int i = 0; i < 5; ++i) {
      c.Fail("i/o timeout");
      fake.Advance(std::chrono::milliseconds(900));
    }
  });
  auto warns = tunnel::testing::Lines(evs, log::LogLevel::Warning);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "because G failed multiple times, activate health check");
  EXPECT_EQ(c.actions.load(), 1);
  EXPECT_EQ(c.p->checks.load(), 1);
  EXPECT_EQ(c.g->FailedTimes(), 0);
  EXPECT_FALSE(c.g->FailedTesting());
}

TEST(GroupBase, AGapLongerThanTheWindowResets) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Counting c;
  std::vector<log::Event> evs = tunnel::testing::CaptureLog([&] {
    c.Fail("timeout");
    // Six seconds exceed the 5 s window, so the second failure only resets the count to 0 and is
    // not counted itself. The third then opens a new window, which gives two "first failed" lines
    // and a count of 1.
    fake.Advance(std::chrono::seconds(6));
    c.Fail("timeout");
    EXPECT_EQ(c.g->FailedTimes(), 0);
    c.Fail("timeout");
  });
  auto debug = tunnel::testing::Lines(evs, log::LogLevel::Debug);
  int firsts = 0;
  for (const auto& l : debug) firsts += l == "ProxyGroup: G first failed";
  EXPECT_EQ(firsts, 2);
  EXPECT_EQ(c.g->FailedTimes(), 1);
  EXPECT_EQ(c.actions.load(), 0);
}

TEST(GroupBase, WhatIsNotCounted) {
  Counting c;
  c.Fail("dial tcp: connection refused");
  EXPECT_EQ(c.actions.load(), 1);  // at once, on the first failure
  EXPECT_EQ(c.g->FailedTimes(), 0);
  // Failures of these built-in kinds leave the count alone, and so does an unsupported operation,
  // even when its error is wrapped. PassRule is not among the exempt kinds and does count.
  for (auto kind : {constant::Direct, constant::Reject, constant::RejectDrop, constant::Compatible, constant::Pass}) {
    c.Fail("timeout", kind);
  }
  runtime::RunSync(c.g->countDialFailure(constant::Shadowsocks, Errorf("wrapped: %w", outbound::ErrNoSupport),
                                         c.Action()));
  EXPECT_EQ(c.g->FailedTimes(), 0);
  c.Fail("timeout", constant::PassRule);
  EXPECT_EQ(c.g->FailedTimes(), 1);
  // One successful dial clears the failures gathered so far.
  c.g->onDialSuccess();
  EXPECT_EQ(c.g->FailedTimes(), 0);
}

TEST(GroupBase, HealthCheckRunsOnceAtATime) {
  auto p = File("f", {"A"});
  auto g = Make({p});
  // The closed gate holds the first check open inside the provider. If the second healthCheck did
  // not return early, it would wait at the same gate and the test would hang.
  auto gate = std::make_shared<runtime::Event>();
  p->onCheck = [gate]() -> runtime::awaitable<void> { co_await gate->Wait(); };
  auto first = runtime::SpawnFuture(g->healthCheck());
  while (p->checks.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(g->FailedTesting());
  runtime::RunSync(g->healthCheck());  // returns at once
  EXPECT_EQ(p->checks.load(), 1);
  gate->Set();
  // Waits for the first check to end, since the testing flag is cleared only as it finishes.
  first.get();
  EXPECT_FALSE(g->FailedTesting());
}

TEST(GroupBase, DelayTestOfAllMembers) {
  auto a = Member("A");
  auto b = Member("B");
  // Only A gets a test function. B's delay test fails, so B is left out of the map without failing
  // the whole call.
  a->test = [](Context, std::string) -> runtime::awaitable<Result<uint16_t>> { co_return uint16_t{120}; };
  auto g = Make({std::make_shared<FakeProvider>("f", std::vector<constant::ProxyPtr>{a, b})});
  auto r = runtime::RunSync(g->URLTest(Background(), "http://t", {}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (DelayMap{{"A", 120}}));

  // With B alone no member yields a delay, and the empty result becomes an error.
  auto none = Make({std::make_shared<FakeProvider>("f", std::vector<constant::ProxyPtr>{b})});
  auto r2 = runtime::RunSync(none->URLTest(Background(), "http://t", {}));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Text(), "get delay: all proxies timeout");
}

}  // namespace core::outboundgroup::groupbase_test
