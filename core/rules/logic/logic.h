// AND, OR and NOT over inner rules written in parentheses, and SUB-RULE: when
// its one condition matches, a named sub-rule list picks the target. Inner rules
// are parsed with the parser the rule is given, so logic rules nest.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"

namespace core::rules::logic {

using common::ParseRuleFunc;
using common::SubRulesPtr;
using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// Byte positions of a matching "(" and ")" in a payload.
struct Range {
  size_t start = 0;
  size_t end = 0;
  // Whether this range lies strictly inside other.
  bool containRange(const Range& other) const { return other.start < start && end < other.end; }
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType type)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), ruleType_(type) {}

  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  // AND, OR and NOT: the rebuilt form ("((DomainSuffix,a.com) && (Network,udp))"),
  // made on the first call; SUB-RULE: the condition as written.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<RulePtr> NewAND(std::string_view, std::string_view, ParseRuleFunc);
  friend Result<RulePtr> NewOR(std::string_view, std::string_view, ParseRuleFunc);
  friend Result<RulePtr> NewNOT(std::string_view, std::string_view, ParseRuleFunc);
  static Result<RulePtr> Build(constant::RuleType type, std::string_view payload, std::string_view adapter,
                               const ParseRuleFunc& parse);
  friend Result<RulePtr> NewSubRule(std::string_view, std::string_view, SubRulesPtr, ParseRuleFunc);

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Weak: the lists hold SUB-RULE rules that name the lists again, so a strong
  // reference would keep every reloaded configuration alive. The owner of the
  // lists (the tunnel's tables) keeps them for as long as the rules are in use.
  std::weak_ptr<const common::SubRules> subRules_;
  mutable std::once_flag payloadOnce_;
};

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, ParseRuleFunc parse);
Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, ParseRuleFunc parse);
// Exactly one inner rule, else "not rule must contain one rule".
Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, ParseRuleFunc parse);
// The payload is one condition in parentheses; listName names the sub-rule list.
// The rule refers to the lists without owning them: once the lists are gone it
// matches nothing.
Result<RulePtr> NewSubRule(std::string_view payload, std::string_view listName, SubRulesPtr subRules,
                           ParseRuleFunc parse);

// The deepest nesting of parentheses a logic payload may have: inner rules are
// parsed, matched and printed recursively, and rule sets come from outside.
inline constexpr size_t kMaxNesting = 64;

// Parses a parenthesised list of inner rule lines.
Result<std::vector<RulePtr>> ParseRuleByPayload(std::string_view payload, const ParseRuleFunc& parse);

// Walks the named list: the first rule that matches with a target that is not
// PASS-RULE (by name or by the CheckPassRule callback) gives the result.
boost::asio::awaitable<RuleMatch> matchSubRules(std::shared_ptr<Metadata> metadata, std::string name,
                                                SubRulesPtr subRules, const RuleMatchHelper& helper);

}  // namespace core::rules::logic
