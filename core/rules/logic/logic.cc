/*
 * Turns AND, OR, NOT and SUB-RULE payloads into trees of rules and evaluates them on a
 * connection's record. Construction goes through ParseRuleByPayload, which finds the outermost
 * groups and hands the text of each to the supplied parser; that parser may come back here for a
 * nested logic rule. Match then walks the tree and stops as soon as the answer is known, and a
 * SUB-RULE whose condition holds goes on into its named list. A rule's inner rules are set before
 * it is handed out and stay unchanged afterwards; only the printed text is filled in later, once.
 */
#include "core/rules/logic/logic.h"

#include <algorithm>

#include "core/log/log.h"

namespace core::rules::logic {
namespace {

// Pairs each ")" with the latest open "(" by means of a stack. Inner pairs close first, so
// "((a),(b))" yields 1-3, 5-7 and 0-8; sorting by start puts 0-8 in front, and ParseRuleByPayload
// relies on an outer pair coming before the pairs inside it.
Result<std::vector<Range>> Scan(std::string_view payload) {
  std::vector<size_t> open;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
      // Counts the parentheses open at one time, not all pairs: 64 are accepted and the 65th ends
      // the scan. This happens before any inner rule is parsed, so the recursion never starts on a
      // text that is too deep.
      if (open.size() > kMaxNesting) return Errorf("logic rule nested too deep (over %d parentheses)", kMaxNesting);
    } else if (payload[i] == ')') {
      if (open.empty()) return Error::New("missing '('");
      ranges.push_back(Range{open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Error::New("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

// Parses one group's text without its parentheses. The inner rule gets an empty target, since
// Logic::Match reads only whether it matched, and no sub-rule lists, since SUB-RULE is refused
// here.
Result<RulePtr> ParseInner(std::string_view line, const ParseRuleFunc& parse) {
  auto cut = common::ParseRulePayload(line, false);
  if (cut.keyword.empty()) return Errorf("[%s] format is error", std::string(line));
  if (cut.keyword == "MATCH" || cut.keyword == "SUB-RULE") {
    return Errorf("unsupported rule type [%s] on logic rule", cut.keyword);
  }
  return parse(cut.keyword, cut.payload, "", cut.params, nullptr);
}

std::string InnerText(const RulePtr& r) {
  return "(" + std::string(r->RuleType().String()) + "," + r->Payload() + ")";
}

}  // namespace

Result<std::vector<RulePtr>> ParseRuleByPayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') return Error::New("payload format error");
  auto ranges = Scan(payload);
  if (!ranges.ok()) return ranges.error();
  std::vector<Range> taken;
  for (const Range& r : *ranges) {
    // A pair around the whole payload belongs to the logic rule itself. In "((a),(b))" it is
    // skipped and two groups remain; in "(a),(b)" no such pair exists and both are taken; in "(a)"
    // the only pair is skipped, which leaves no inner rule.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // Taken ranges are disjoint and sorted, so only the last one can hold r.
    if (!taken.empty() && r.containRange(taken.back())) continue;
    taken.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const Range& r : taken) {
    auto rule = ParseInner(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule.ok()) return rule.error();
    rules.push_back(std::move(*rule));
  }
  return rules;
}


Result<RulePtr> Logic::Build(constant::RuleType type, std::string_view payload, std::string_view adapter,
                             const ParseRuleFunc& parse) {
  auto rules = ParseRuleByPayload(payload, parse);
  if (!rules.ok()) return rules.error();
  // Match and Payload read rules_[0] of a NOT without a check, so the count must be settled here.
  if (type == constant::NOT && rules->size() != 1) return Error::New("not rule must contain one rule");
  if (rules->empty()) {
    // Kept as written (such a rule is valid), but it is seldom meant: one pair of
    // parentheses around a single condition is the rule's own, not the condition's.
    const std::string keyword = type == constant::AND ? "AND" : "OR";
    std::string advice;
    // A payload of "()" has no condition that could be wrapped, so it gets the warning without the
    // advice.
    if (payload.size() > 2) advice = Sprintf("; each inner rule needs parentheses of its own, as in %s,(%s),%s",
                                             keyword, payload, adapter);
    log::Warnln("[Rule] %s,%s,%s has no inner rule, so it matches %s%s", keyword, payload, adapter,
                type == constant::AND ? "every connection" : "no connection", advice);
  }
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(adapter), type);
  logic->rules_ = std::move(*rules);
  return RulePtr(std::move(logic));
}

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, ParseRuleFunc parse) {
  return Logic::Build(constant::AND, payload, adapter, parse);
}

Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, ParseRuleFunc parse) {
  return Logic::Build(constant::OR, payload, adapter, parse);
}

Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, ParseRuleFunc parse) {
  return Logic::Build(constant::NOT, payload, adapter, parse);
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string_view listName, SubRulesPtr subRules,
                           ParseRuleFunc parse) {
  // The added pair plays the part of the rule's own parentheses, so "(DOMAIN,a.com)" becomes
  // "((DOMAIN,a.com))" and its condition is not skipped as the outer pair.
  auto rules = ParseRuleByPayload("(" + std::string(payload) + ")", parse);
  if (!rules.ok()) return rules.error();
  if (rules->size() != 1) return Error::New("Sub-Rule rule must contain one rule");
  // The list name takes the adapter's place; Match looks the list up by it.
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(listName), constant::SubRules);
  logic->rules_ = std::move(*rules);
  logic->subRules_ = std::move(subRules);
  return RulePtr(std::move(logic));
}

boost::asio::awaitable<RuleMatch> Logic::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) {
  if (ruleType_ == constant::SubRules) {
    const RuleMatch cond = co_await rules_[0]->Match(metadata, helper);
    if (!cond.matched) co_return RuleMatch{false, adapter_};
    // lock() gives a strong reference that matchSubRules holds by value, so the lists stay alive
    // across its suspensions even if their owner drops them meanwhile. If they are already gone it
    // passes null, which matches nothing. The resulting target is that of the list's rule, not
    // adapter_.
    RuleMatch sub = co_await matchSubRules(metadata, adapter_, subRules_.lock(), helper);
    co_return sub;
  }
  if (ruleType_ == constant::NOT) {
    const RuleMatch inner = co_await rules_[0]->Match(metadata, helper);
    co_return RuleMatch{!inner.matched, adapter_};
  }
  if (ruleType_ == constant::OR) {
    for (const auto& r : rules_) {
      const RuleMatch inner = co_await r->Match(metadata, helper);
      if (inner.matched) co_return RuleMatch{true, adapter_};
    }
    co_return RuleMatch{false, adapter_};
  }
  // With no inner rules the loop does not run and AND matches, just as an empty OR above does not.
  for (const auto& r : rules_) {  // AND
    const RuleMatch inner = co_await r->Match(metadata, helper);
    if (!inner.matched) co_return RuleMatch{false, adapter_};
  }
  co_return RuleMatch{true, adapter_};
}

boost::asio::awaitable<RuleMatch> matchSubRules(std::shared_ptr<Metadata> metadata, std::string name,
                                                SubRulesPtr subRules, const RuleMatchHelper& helper) {
  if (!subRules) co_return RuleMatch{};
  auto it = subRules->find(name);
  if (it == subRules->end()) co_return RuleMatch{};
  for (const auto& rule : it->second) {
    RuleMatch m = co_await rule->Match(metadata, helper);
    // A nested SUB-RULE that finds nothing in its own list also lands here, so the walk goes on
    // with the next rule.
    if (!m.matched) continue;
    if (m.adapter == "PASS-RULE" || (helper.CheckPassRule && helper.CheckPassRule(m.adapter))) continue;
    co_return m;
  }
  co_return RuleMatch{};
}

std::string Logic::Payload() const {
  // Must return before the once block, which would replace the condition as written. For the other
  // types payload_ holds the raw text until that block has run.
  if (ruleType_ == constant::SubRules) return payload_;
  // Concurrent first callers wait here until the text is complete. Nested logic rules build theirs
  // through InnerText under their own flags, so the recursion does not wait on itself.
  std::call_once(payloadOnce_, [this] {
    if (ruleType_ == constant::NOT) {
      payload_ = "(!" + InnerText(rules_[0]) + ")";
      return;
    }
    const std::string_view join = ruleType_ == constant::AND ? " && " : " || ";
    std::string text = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i) text += join;
      text += InnerText(rules_[i]);
    }
    text += ")";
    payload_ = std::move(text);
  });
  return payload_;
}

// Names may repeat. For a SUB-RULE only the condition's providers are given, not those used by the
// rules of its list.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

}  // namespace core::rules::logic
