/*
 * Counts how often and when a rule matched or was passed over, and turns those times into RFC 3339
 * text and back. An evaluation through RuleWrapper::Match adds to the wrapper's own atomics, while
 * WalkStats records a whole walk as a single stop, from which readers derive the hit at that
 * position and the misses before it. A wrapper tied to a table by Bind adds both sources together
 * when it is read. switchMu_ guards the binding and the figures frozen while a rule is off, so
 * that reads and SetDisabled see them change as one.
 */
#include "core/rules/wrapper/wrapper.h"

#include <time.h>

#include <algorithm>
#include <thread>
#include <unordered_map>


namespace core::rules::wrapper {
namespace {

using clock::WallTime;

WallTime FromNs(int64_t ns) { return WallTime(clock::Duration(ns)); }
int64_t ToNs(WallTime t) { return t.time_since_epoch().count(); }

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Shifts day 0 to count from 0000-03-01. With years starting in March the leap day comes last,
  // so month lengths follow one formula. Day 0 gives era 4, year of era 369 and day of year 306,
  // which is mp 10, day 1: January 1970 once the year is moved on below.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February belong to the previous March-based year, the reverse of the step that
  // ends CivilFromDays.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Rounds towards minus infinity for a positive b, where plain division rounds towards zero: -1 /
// 86400 gives -1, so an instant before 1970 falls on the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t LocalOffset(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // The offset is the one in force at the given instant, so summer time follows the date being
  // printed. A failed conversion falls back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Expects v in 0..99; a larger value would not yield two digits.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length check lets callers probe positions past the end. On failure out may hold a partial
  // number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<std::string> FormatRFC3339(WallTime t, int64_t offsetSeconds) {
  const int64_t ns = ToNs(t);
  const int64_t secs = FloorDiv(ns, 1000000000) + offsetSeconds;
  // Stays within 0..999999999 before 1970 too: -1 ns is second -1 plus 999999999 ns.
  const int64_t frac = ns - FloorDiv(ns, 1000000000) * 1000000000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t rem = secs - days * 86400;
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // The text has exactly four year digits, so other years cannot be written.
  if (y < 0 || y > 9999) return Error::New("Time.MarshalText: year outside of range [0,9999]");
  std::string out;
  out += std::to_string(y / 1000) + std::to_string(y / 100 % 10) + std::to_string(y / 10 % 10) +
         std::to_string(y % 10);
  out.push_back('-');
  Append2(out, m);
  out.push_back('-');
  Append2(out, d);
  out.push_back('T');
  Append2(out, static_cast<int>(rem / 3600));
  out.push_back(':');
  Append2(out, static_cast<int>(rem / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<int>(rem % 60));
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros carry the scale: 1000 ns becomes 000001000 and then, with the trailing zeros
    // dropped, .000001. As frac is not zero, the trimming stops at a digit.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const int64_t off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out.push_back(offsetSeconds < 0 ? '-' : '+');
    Append2(out, static_cast<int>(off / 3600));
    out.push_back(':');
    Append2(out, static_cast<int>(off / 60 % 60));
  }
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  const auto bad = [&] { return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(s)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size check comes before the first direct index. Twenty characters are the nineteen of date
  // and time plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Settles the month before it indexes kDays below. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  if (day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer fractions are cut to whole
      // nanoseconds, not rounded.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales short fractions to nanoseconds: .25 is read as 25 and becomes 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // pos still points at the sign here; -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The fields are local to the written offset, so subtracting it yields UTC: 22:13:20+01:00 is
  // 21:13:20Z.
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return FromNs(secs * 1000000000 + frac);
}

WallTime atomicTime::Load() const { return FromNs(ns_.load()); }
void atomicTime::Store(WallTime t) { ns_.store(ToNs(t)); }
WallTime atomicTime::Swap(WallTime t) { return FromNs(ns_.exchange(ToNs(t))); }
bool atomicTime::CompareAndSwap(WallTime old, WallTime t) {
  // The exchange writes the value it found into expected; that copy is local and is dropped, so a
  // caller learns only whether the swap took place.
  int64_t expected = ToNs(old);
  return ns_.compare_exchange_strong(expected, ToNs(t));
}

Result<std::string> atomicTime::MarshalText() const {
  // One load serves both the text and the zone look-up, so a concurrent Store cannot mix two
  // instants.
  const int64_t ns = ns_.load();
  return FormatRFC3339(FromNs(ns), LocalOffset(FloorDiv(ns, 1000000000)));
}

Error atomicTime::UnmarshalText(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t.ok()) return t.error();
  Store(*t);
  return Error();
}

namespace {

// Threads take shards in turn, so that a pool's threads each have their own.
size_t ShardIndex(size_t shards) {
  static std::atomic<size_t> next{0};
  // A thread draws its number at its first call and keeps it for life. With 4 shards the fifth
  // thread shares the first one's, which is why shard counters are still atomic.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

// The smallest power of two that covers the hardware threads, at most 16: 6 gives 8, and an
// unknown count, reported as 0, gives 1.
size_t ShardCount() {
  const unsigned n = std::thread::hardware_concurrency();
  size_t s = 1;
  while (s < n && s < 16) s <<= 1;
  return s;
}

void StoreMax(int64_t& acc, int64_t v) {
  if (v > acc) acc = v;
}

}  // namespace

// Slot size_ stands for walks that matched nothing, hence one slot more than there are rules. The
// block count covers that slot as well: size 64 needs two blocks, since slot 64 opens the second.
WalkStats::WalkStats(size_t size) : size_(size), blocks_(size / kBlock + 1), shards_(ShardCount()) {
  for (Shard& s : shards_) {
    s.count = std::make_unique<std::atomic<uint64_t>[]>(size_ + 1);
    s.at = std::make_unique<std::atomic<int64_t>[]>(size_ + 1);
    s.blockCount = std::make_unique<std::atomic<uint64_t>[]>(blocks_);
    s.blockAt = std::make_unique<std::atomic<int64_t>[]>(blocks_);
  }
}

WalkStats::Shard& WalkStats::Mine() { return shards_[ShardIndex(shards_.size())]; }

void WalkStats::RecordFromStart(size_t stop, int64_t nowNs) {
  if (stop > size_) stop = size_;
  Shard& s = Mine();
  s.count[stop].fetch_add(1, std::memory_order_relaxed);
  s.at[stop].store(nowNs, std::memory_order_relaxed);
  // The block total repeats what the slot holds, so that PassedBeyond can add whole blocks. Both
  // must be updated for each walk or the two kinds of read would disagree.
  s.blockCount[stop / kBlock].fetch_add(1, std::memory_order_relaxed);
  s.blockAt[stop / kBlock].store(nowNs, std::memory_order_relaxed);
}

namespace {
// Null outside a batch, which is how Batched tells the two cases apart. Keys are addresses, so a
// WalkStats read in a batch has to outlive it.
thread_local std::unordered_map<const WalkStats*, WalkStats::Snapshot>* tBatch = nullptr;
thread_local int tBatchDepth = 0;
// The statistics asked last within the batch and their snapshot: a listing asks one
// rule's four figures in a row, so most questions need no look-up in the table.
thread_local const WalkStats* tLastStats = nullptr;
thread_local const WalkStats::Snapshot* tLastSnapshot = nullptr;
}  // namespace

WalkStats::BatchReads::BatchReads() {
  // Only the outermost batch creates the table; nested ones share its snapshots.
  if (tBatchDepth++ == 0) tBatch = new std::unordered_map<const WalkStats*, Snapshot>();
}

WalkStats::BatchReads::~BatchReads() {
  // The depth belongs to the thread, so a batch must end on the thread that began it. The
  // last-asked pair is cleared with the table because it points into it.
  if (--tBatchDepth > 0) return;
  delete tBatch;
  tBatch = nullptr;
  tLastStats = nullptr;
  tLastSnapshot = nullptr;
}

void WalkStats::TakeSnapshot(Snapshot& out) const {
  const size_t slots = size_ + 1;
  out.stopped.assign(slots, 0);
  out.stoppedAt.assign(slots, 0);
  for (const Shard& s : shards_) {
    for (size_t e = 0; e < slots; ++e) {
      out.stopped[e] += s.count[e].load(std::memory_order_relaxed);
      StoreMax(out.stoppedAt[e], s.at[e].load(std::memory_order_relaxed));
    }
  }
  // Passed beyond pos: the walks that stopped at any later slot.
  out.passed.assign(slots, 0);
  out.passedAt.assign(slots, 0);
  // Runs from the last slot but one down to 0; nothing lies beyond the last, which stays 0. Stops
  // of 2, 1 and 3 give passed counts of 4, 3 and 0.
  for (size_t pos = slots - 1; pos-- > 0;) {
    out.passed[pos] = out.passed[pos + 1] + out.stopped[pos + 1];
    out.passedAt[pos] = std::max(out.passedAt[pos + 1], out.stoppedAt[pos + 1]);
  }
}

const WalkStats::Snapshot* WalkStats::Batched() const {
  if (tBatch == nullptr) return nullptr;
  if (tLastStats == this) return tLastSnapshot;
  // Only the first question about a table pays for the pass over its shards.
  auto [it, fresh] = tBatch->try_emplace(this);
  if (fresh) TakeSnapshot(it->second);
  tLastStats = this;
  tLastSnapshot = &it->second;  // the table's nodes stay where they are
  return &it->second;
}

uint64_t WalkStats::StoppedAt(size_t pos) const {
  if (const Snapshot* b = Batched()) return b->stopped[pos];
  uint64_t n = 0;
  for (const Shard& s : shards_) n += s.count[pos].load(std::memory_order_relaxed);
  return n;
}

int64_t WalkStats::StoppedAtTime(size_t pos) const {
  if (const Snapshot* b = Batched()) return b->stoppedAt[pos];
  int64_t t = 0;
  for (const Shard& s : shards_) StoreMax(t, s.at[pos].load(std::memory_order_relaxed));
  return t;
}

uint64_t WalkStats::PassedBeyond(size_t pos) const {
  if (const Snapshot* b = Batched()) return b->passed[pos];
  uint64_t n = 0;
  // Adds single slots to the end of pos's block, then whole blocks. With size 200 and pos 70 that
  // is slots 71..127 and blocks 2 and 3, 59 loads per shard instead of 130. The minimum keeps a
  // short last block within its slots.
  const size_t blockEnd = std::min(size_ + 1, (pos / kBlock + 1) * kBlock);
  for (const Shard& s : shards_) {
    for (size_t e = pos + 1; e < blockEnd; ++e) n += s.count[e].load(std::memory_order_relaxed);
    for (size_t b = pos / kBlock + 1; b < blocks_; ++b) n += s.blockCount[b].load(std::memory_order_relaxed);
  }
  return n;
}

int64_t WalkStats::PassedBeyondTime(size_t pos) const {
  if (const Snapshot* b = Batched()) return b->passedAt[pos];
  int64_t t = 0;
  const size_t blockEnd = std::min(size_ + 1, (pos / kBlock + 1) * kBlock);
  for (const Shard& s : shards_) {
    for (size_t e = pos + 1; e < blockEnd; ++e) StoreMax(t, s.at[e].load(std::memory_order_relaxed));
    for (size_t b = pos / kBlock + 1; b < blocks_; ++b) StoreMax(t, s.blockAt[b].load(std::memory_order_relaxed));
  }
  return t;
}

boost::asio::awaitable<constant::RuleMatch> RuleWrapper::Match(std::shared_ptr<constant::Metadata> metadata,
                                                               const constant::RuleMatchHelper& helper) {
  // Read once, before the wait. A miss that completes after the rule was switched off is taken out
  // again by missOffset_.
  if (disabled_.load()) co_return constant::RuleMatch{false, ""};
  constant::RuleMatch m = co_await rule_->Match(std::move(metadata), helper);
  const int64_t now = ToNs(clock::Now());
  if (m.matched) {
    CountHit(now);
  } else {
    CountMiss(now);
  }
  co_return m;
}

void RuleWrapper::CountHit(int64_t nowNs) {
  hitCount_.fetch_add(1, std::memory_order_relaxed);
  hitAt_.Store(FromNs(nowNs));
}

void RuleWrapper::CountMiss(int64_t nowNs) {
  missCount_.fetch_add(1, std::memory_order_relaxed);
  missAt_.Store(FromNs(nowNs));
}

bool RuleWrapper::Bind(std::shared_ptr<const WalkStats> stats, size_t pos) {
  std::lock_guard lock(switchMu_);
  // Position size() is refused because it means no match.
  if (stats_ != nullptr || stats == nullptr || pos >= stats->size()) return false;
  // What the table will add while the rule is off must not show.
  if (disabled_.load()) frozenMisses_ = RawMisses() - missOffset_;
  stats_ = std::move(stats);
  pos_ = pos;
  return true;
}

// Includes passes made while the rule was off; callers hold switchMu_ and correct for them.
uint64_t RuleWrapper::RawMisses() const {
  return missCount_.load(std::memory_order_relaxed) + (stats_ ? stats_->PassedBeyond(pos_) : 0);
}

int64_t RuleWrapper::RawMissAt() const {
  const int64_t own = ToNs(missAt_.Load());
  const int64_t walked = stats_ ? stats_->PassedBeyondTime(pos_) : 0;
  return std::max(own, walked);
}

uint64_t RuleWrapper::HitCount() const {
  std::lock_guard lock(switchMu_);
  // Hits need no correction for disabled time: a walk that passes the rule adds to PassedBeyond,
  // not to StoppedAt.
  return hitCount_.load(std::memory_order_relaxed) + (stats_ ? stats_->StoppedAt(pos_) : 0);
}

WallTime RuleWrapper::HitAt() const {
  std::lock_guard lock(switchMu_);
  const int64_t own = ToNs(hitAt_.Load());
  return FromNs(std::max(own, stats_ ? stats_->StoppedAtTime(pos_) : 0));
}

uint64_t RuleWrapper::MissCount() const {
  std::lock_guard lock(switchMu_);
  if (disabled_.load()) return frozenMisses_;
  return RawMisses() - missOffset_;
}

WallTime RuleWrapper::MissAt() const {
  std::lock_guard lock(switchMu_);
  if (disabled_.load()) return FromNs(frozenMissAt_);
  const int64_t raw = RawMissAt();
  // A time up to enabledSince_ may stem from the disabled period, so the frozen one is shown until
  // a later miss arrives.
  return FromNs(raw > enabledSince_ ? raw : frozenMissAt_);
}

void RuleWrapper::SetDisabled(bool disabled) {
  std::lock_guard lock(switchMu_);
  // Repeating a state must change nothing: enabling twice would recompute missOffset_ and wipe out
  // the misses since the first call.
  if (disabled == disabled_.load()) return;
  if (disabled) {
    frozenMisses_ = RawMisses() - missOffset_;
    const int64_t raw = RawMissAt();
    frozenMissAt_ = raw > enabledSince_ ? raw : frozenMissAt_;
  } else {
    // With 10 misses shown at switch-off and 5 passes since, raw is 15 and the offset 5, so the
    // next miss shows 11.
    missOffset_ = RawMisses() - frozenMisses_;
    // A recorded miss may carry a time ahead of this clock reading; the maximum hides that one
    // too.
    enabledSince_ = std::max(ToNs(clock::Now()), RawMissAt());
  }
  disabled_.store(disabled);
}

}  // namespace core::rules::wrapper
