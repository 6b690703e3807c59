// Statistics around a top-level rule: hit and miss counts with the time of the
// last of each, and a switch that turns the rule off at run time. Counters and
// times are single atomic words: many connection tasks update one wrapper at
// once without a lock (a reader may see a count whose time is not stored yet).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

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

  clock::WallTime HitAt() const override { return hitAt_.Load(); }
  uint64_t HitCount() const override { return hitCount_.load(); }
  bool IsDisabled() const override { return disabled_.load(); }
  clock::WallTime MissAt() const override { return missAt_.Load(); }
  uint64_t MissCount() const override { return missCount_.load(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  void Hit();
  void Miss();

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  atomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  atomicTime missAt_;
};

}  // namespace core::rules::wrapper
