/*
 * Checks the wrapper's counts and times under a fake clock, the snapshot reads of WalkStats
 * against its live reads, and the RFC 3339 conversion in both directions. The WalkStats test joins
 * its writer threads before it reads anything, since the comparison needs counters at rest. The
 * last test changes the time zone of the whole process and unsets TZ when it is done.
 */
#include "core/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/rules/common/domain.h"
#include "core/rules/common/match_test_util.h"

namespace core::rules::wrapper {
namespace {

using namespace std::chrono_literals;
using testutil::RunMatch;

// Only the host is set; the other fields keep their defaults.
constant::Metadata Host(std::string h) {
  constant::Metadata m;
  m.Host = std::move(h);
  return m;
}

TEST(RuleWrapperTest, CountsHitsAndMissesWithTheirTimes) {
  clock::FakeClock fake;
  // Match takes its time from clock::Now(), so a clock that moves only by Advance lets the times
  // be compared exactly.
  clock::ScopedClock use(&fake);
  auto inner = std::make_shared<common::DomainSuffix>("a.com", "Proxy");
  auto w = std::make_shared<RuleWrapper>(inner);
  EXPECT_EQ(w->HitAt(), clock::WallTime());  // 1970-01-01T00:00:00Z
  EXPECT_EQ(w->Unwrap(), inner);
  EXPECT_EQ(w->Payload(), "a.com");
  EXPECT_EQ(w->RuleType(), constant::DomainSuffix);

  // The evaluations fall at t0, t0 + 1s and t0 + 2s as hit, miss, hit, so each last time differs
  // from the other's.
  const auto t0 = fake.Now();
  auto m = RunMatch(w, Host("x.a.com"));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.adapter, "Proxy");
  fake.Advance(1s);
  EXPECT_FALSE(RunMatch(w, Host("b.com")).matched);
  fake.Advance(1s);
  EXPECT_TRUE(RunMatch(w, Host("a.com")).matched);
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->MissCount(), 1u);
  EXPECT_EQ(w->HitAt(), t0 + 2s);
  EXPECT_EQ(w->MissAt(), t0 + 1s);
  EXPECT_GT(w->HitAt(), w->MissAt());
}

TEST(RuleWrapperTest, DisabledRuleNeitherMatchesNorCounts) {
  auto w = std::make_shared<RuleWrapper>(std::make_shared<common::DomainSuffix>("a.com", "Proxy"));
  EXPECT_TRUE(RunMatch(w, Host("a.com")).matched);
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  // If the rule were on, the first host would count a hit and the second a miss, so both counters
  // are put to the test.
  EXPECT_FALSE(RunMatch(w, Host("a.com")).matched);
  EXPECT_FALSE(RunMatch(w, Host("b.com")).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 0u);
  w->SetDisabled(false);
  EXPECT_TRUE(RunMatch(w, Host("a.com")).matched);
  EXPECT_EQ(w->HitCount(), 2u);
}

// Reads under a batch give the same figures as reads one by one, on lists that
// cross block boundaries, from walks on several threads.
TEST(WalkStatsTest, BatchReadsMatchSingleReads) {
  // The sizes surround the block length of 64: 63 fills one block with its 64 slots, 64 puts the
  // no-match slot into a second, and 200 spreads over four.
  for (size_t size : {1, 63, 64, 65, 200}) {
    WalkStats stats(size);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&stats, size, t] {
        // The threads step by 1, 2 and 3, so slots get different counts, and i == size records
        // walks without a match. Times grow by 7 per slot and t adds at most 2, so a later slot
        // has a later time whichever thread wrote it.
        for (size_t i = 0; i <= size; i += 1 + t) stats.RecordFromStart(i, static_cast<int64_t>(1000 + i * 7 + t));
      });
    }
    for (auto& th : threads) th.join();
    std::vector<uint64_t> stopped, passed;
    std::vector<int64_t> stoppedAt, passedAt;
    // These reads must come before the batch exists; afterwards the same calls would answer from
    // the snapshot.
    for (size_t p = 0; p <= size; ++p) {
      stopped.push_back(stats.StoppedAt(p));
      passed.push_back(stats.PassedBeyond(p));
      stoppedAt.push_back(stats.StoppedAtTime(p));
      passedAt.push_back(stats.PassedBeyondTime(p));
    }
    WalkStats::BatchReads batch;
    // The inner batch shares the outer one's table and is destroyed first, which leaves the table
    // in place.
    WalkStats::BatchReads nested;
    for (size_t p = 0; p <= size; ++p) {
      EXPECT_EQ(stats.StoppedAt(p), stopped[p]) << size << " " << p;
      EXPECT_EQ(stats.PassedBeyond(p), passed[p]) << size << " " << p;
      EXPECT_EQ(stats.StoppedAtTime(p), stoppedAt[p]) << size << " " << p;
      EXPECT_EQ(stats.PassedBeyondTime(p), passedAt[p]) << size << " " << p;
    }
  }
}

TEST(AtomicTimeTest, TextForms) {
  const auto t = clock::WallTime(std::chrono::seconds(1700000000));  // 2023-11-14T22:13:20Z
  struct Case {
    clock::WallTime t;
    int64_t offset;
    std::string want;
  };
  // Covers trailing zeros dropped, leading zeros kept, offsets that move the time to another day
  // or hour, and a second before 1970, which needs division that rounds down.
  const Case cases[] = {
      {t, 0, "2023-11-14T22:13:20Z"},
      {t + 500ms, 0, "2023-11-14T22:13:20.5Z"},
      {t + 123456789ns, 0, "2023-11-14T22:13:20.123456789Z"},
      {t + 1000ns, 0, "2023-11-14T22:13:20.000001Z"},
      {t, 2 * 3600, "2023-11-15T00:13:20+02:00"},
      {t, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {clock::WallTime(), 0, "1970-01-01T00:00:00Z"},
      {clock::WallTime(-1s), 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto text = FormatRFC3339(c.t, c.offset);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back.ok()) << *text;
    EXPECT_EQ(*back, c.t) << *text;
  }
  // Among the faults are a missing zone, a space for the T, a 29 February outside a leap year,
  // hour 24, a point without digits, an offset without its colon and text after the zone.
  for (const char* bad : {"2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-02-29T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
                          "2023-11-14T22:13:20Zjunk", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").ok());
}

TEST(AtomicTimeTest, OperationsAndLocalZone) {
  // MarshalText uses the local zone, so the expected text holds only with TZ fixed; tzset makes
  // the C library take up the change.
  setenv("TZ", "UTC0", 1);
  tzset();
  atomicTime a;
  EXPECT_EQ(*a.MarshalText(), "1970-01-01T00:00:00Z");
  const auto t1 = clock::WallTime(std::chrono::seconds(1700000000));
  const auto t2 = t1 + 1s;
  EXPECT_EQ(a.Swap(t1), clock::WallTime());
  // The value is t1, so expecting t2 must fail and leave it in place for the next call.
  EXPECT_FALSE(a.CompareAndSwap(t2, t2));
  EXPECT_TRUE(a.CompareAndSwap(t1, t2));
  EXPECT_EQ(a.Load(), t2);
  EXPECT_TRUE(a.UnmarshalText("2023-11-14T22:13:20.25+01:00").IsNil());
  // 22:13:20.25 at one hour east is 21:13:20.25Z, an hour before t1 plus the fraction.
  EXPECT_EQ(a.Load(), t1 - 1h + 250ms);
  EXPECT_FALSE(a.UnmarshalText("2023-11-14T22:13:20").IsNil());
  EXPECT_EQ(a.Load(), t1 - 1h + 250ms);  // unchanged
  // POSIX counts offsets west of UTC as positive, hence the minus sign. 21:13:20.25Z then reads
  // 00:13:20.25 on the next day.
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
  tzset();
  EXPECT_EQ(*a.MarshalText(), "2023-11-15T00:13:20.25+03:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace core::rules::wrapper
