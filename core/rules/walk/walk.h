// The walk over a rule list: the first rule that matches a connection, in list
// order. Runs of consecutive rules decided on the record alone (the domain,
// port and other property kinds) are compiled into indexes that answer "the
// first rule of this run that matches" at once, so that a long list costs
// little more than a short one; rules that wait for a helper (process, logic,
// sub-rule kinds) are evaluated in place, as are rules of unknown kinds.
//
// A walk gives the same first match, the same statistics and the same rule as
// evaluating every rule in turn: each rule keeps its own semantics (the index
// compares the same strings and ports the rule would), disabled rules are
// passed over, and the statistics of the top-level wrappers are recorded in
// bulk: one counter and one time per walk, read back by the wrappers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/constant/rule.h"

namespace core::rules::common {
class SyncRule;
}
namespace core::rules::wrapper {
class RuleWrapper;
class WalkStats;
}  // namespace core::rules::wrapper

namespace core::rules::walk {

class RunIndex;
class HostIndex;

class Walk {
 public:
  struct Options {
    // Off: every rule is evaluated in turn (the reference the indexes are held to).
    bool index = true;
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  Walk();
  explicit Walk(std::vector<constant::RulePtr> rules);
  Walk(std::vector<constant::RulePtr> rules, Options options);
  ~Walk();
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;

  struct Step {
    size_t index = npos;  // npos: no rule at or after `from` matched
    constant::RulePtr rule;
    constant::RuleMatch match;
  };
  // The first rule at position `from` or later that matches, with its answer.
  // The rules passed on the way count a miss and the one found a hit. The
  // caller that skips the match (a PASS target, say) asks again from index + 1.
  boost::asio::awaitable<Step> Next(size_t from, const std::shared_ptr<constant::Metadata>& metadata,
                                    const constant::RuleMatchHelper& helper) const;

  const std::vector<constant::RulePtr>& Rules() const { return rules_; }
  size_t size() const { return rules_.size(); }
  // How many rules the indexes answer for (for the benchmarks and tests).
  size_t Indexed() const;

 private:
  struct Entry {
    wrapper::RuleWrapper* wrapper = nullptr;  // a wrapper tied to this walk's statistics
    constant::Rule* rule = nullptr;           // what is evaluated: the wrapped rule of a tied wrapper
    const common::SyncRule* sync = nullptr;   // set when `rule` decides on the record alone
    uint32_t run = UINT32_MAX;                // the index of the run the rule belongs to
    // The host-name kinds are tested here on their payload, without a call.
    enum Kind : uint8_t { kOther, kDomain, kSuffix, kKeyword, kProcess } kind = kOther;
    const std::string* text = nullptr;
    const std::atomic<bool>* disabled = nullptr;  // a tied wrapper's switch
  };
  bool Disabled(size_t i) const;
  void Record(size_t from, size_t stop, int64_t nowNs) const;

  std::vector<constant::RulePtr> rules_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<RunIndex>> runs_;
  std::unique_ptr<HostIndex> hosts_;
  std::shared_ptr<wrapper::WalkStats> stats_;
  bool anyBound_ = false;
};

}  // namespace core::rules::walk
