// Statistics around a top-level rule: hit and miss counts with the time of the
// last of each, and a switch that turns the rule off at run time. Counters and
// times are single atomic words: many connection tasks update one wrapper at
// once without a lock (a reader may see a count whose time is not stored yet).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/constant/rule.h"

namespace core::rules::wrapper {

// A point in time as nanoseconds since 1970-01-01T00:00:00Z in one atomic word;
// zero (never set) reads back as that instant.
class atomicTime {
 public:
  clock::WallTime Load() const;
  void Store(clock::WallTime t);
  // Stores t and returns the previous time.
  clock::WallTime Swap(clock::WallTime t);
  // Replaces the time only when it equals old.
  bool CompareAndSwap(clock::WallTime old, clock::WallTime t);
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
  // local zone's offset ("Z" for UTC).
  Result<std::string> MarshalText() const;
  // Strict RFC 3339; on error the value stays as it was.
  Error UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> ns_{0};
};

// The text form atomicTime uses, for a given offset east of UTC in seconds.
Result<std::string> FormatRFC3339(clock::WallTime t, int64_t offsetSeconds);
Result<clock::WallTime> ParseRFC3339(std::string_view text);

// The statistics of the walks over one rule list, kept apart from the wrappers
// so that a walk records itself with one counter and one time, whatever the
// number of rules it passed: a walk from the list's start that stopped at
// position e (e == size: no rule matched) was a hit at e and a miss at every
// enabled position before it. Counters are sharded by thread, so that walks on
// different threads never write the same cache line; readers add the shards.
class WalkStats {
 public:
  explicit WalkStats(size_t size);
  size_t size() const { return size_; }
  // A walk from position 0 that stopped at `stop` at time `nowNs`.
  void RecordFromStart(size_t stop, int64_t nowNs);
  // Walks from the start that stopped exactly at pos, and the last one's time.
  uint64_t StoppedAt(size_t pos) const;
  int64_t StoppedAtTime(size_t pos) const;
  // Walks from the start that stopped after pos (passed it), and the last one's time.
  uint64_t PassedBeyond(size_t pos) const;
  int64_t PassedBeyondTime(size_t pos) const;

  // While one lives on a thread, every WalkStats read on that thread answers
  // from one snapshot of it, taken at its first read there: a reader of a whole
  // list (the control API's rule list) pays one pass over the shards per list
  // instead of one per rule.
  class BatchReads {
   public:
    BatchReads();
    ~BatchReads();
    BatchReads(const BatchReads&) = delete;
    BatchReads& operator=(const BatchReads&) = delete;
  };
  // The four figures of every position, added over the shards.
  struct Snapshot {
    std::vector<uint64_t> stopped, passed;
    std::vector<int64_t> stoppedAt, passedAt;
  };

 private:
  void TakeSnapshot(Snapshot& out) const;
  const Snapshot* Batched() const;
  static constexpr size_t kBlock = 64;
  struct Shard {
    // stop counts and times per position (size + 1 slots), and per block of kBlock slots.
    std::unique_ptr<std::atomic<uint64_t>[]> count;
    std::unique_ptr<std::atomic<int64_t>[]> at;
    std::unique_ptr<std::atomic<uint64_t>[]> blockCount;
    std::unique_ptr<std::atomic<int64_t>[]> blockAt;
  };
  Shard& Mine();
  size_t size_;
  size_t blocks_;
  std::vector<Shard> shards_;
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  // A disabled rule does not match and counts nothing; otherwise the wrapped
  // rule's answer, counted as a hit or a miss.
  boost::asio::awaitable<constant::RuleMatch> Match(std::shared_ptr<constant::Metadata> metadata,
                                                    const constant::RuleMatchHelper& helper) override;

  clock::WallTime HitAt() const override;
  uint64_t HitCount() const override;
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  clock::WallTime MissAt() const override;
  uint64_t MissCount() const override;
  void SetDisabled(bool disabled) override;
  constant::RulePtr Unwrap() const override { return rule_; }

  // For the rule walk: ties the wrapper to position pos of a walk's statistics
  // (false, and nothing changes, when it is tied to a walk already). Walks
  // from the list's start then count in the table; others count here.
  bool Bind(std::shared_ptr<const WalkStats> stats, size_t pos);
  const WalkStats* BoundTo() const { return stats_.get(); }
  const std::atomic<bool>& DisabledFlag() const { return disabled_; }
  // One evaluation counted on the wrapper itself, at nowNs.
  void CountHit(int64_t nowNs);
  void CountMiss(int64_t nowNs);

 private:
  uint64_t RawMisses() const;
  int64_t RawMissAt() const;

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::shared_ptr<const WalkStats> stats_;
  size_t pos_ = 0;
  // A bound rule goes on collecting passes in the table while disabled; the
  // switch keeps what it showed when turned off and takes the passes of the
  // disabled time off when turned on again.
  mutable std::mutex switchMu_;
  uint64_t frozenMisses_ = 0;
  int64_t frozenMissAt_ = 0;
  uint64_t missOffset_ = 0;
  int64_t enabledSince_ = 0;
  std::atomic<uint64_t> hitCount_{0};
  atomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  atomicTime missAt_;
};

}  // namespace core::rules::wrapper
