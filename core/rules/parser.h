// The rule language's parser: maps a keyword to its rule kind and builds the
// rule from the payload, the target and the parameters. Callers cut lines with
// common::ParseRulePayload first (which upper-cases the keyword; here keywords
// are compared exactly).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"

namespace core::rules {

using common::ParseRuleFunc;
using common::SubRules;
using common::SubRulesPtr;
using constant::RulePtr;

// "missing subsequent parameters: %s" for an empty payload (but MATCH),
// "unsupported rule type: %s" for an unknown keyword, else the rule kind's own
// construction error (the geo and ASN kinds: their data's, which may be downloaded).
Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, SubRulesPtr subRules);

// The same as a value of the parser function type.
ParseRuleFunc Parser();

// The two parameters the address rules honour: "src" (match the source; implies
// noResolve) and "no-resolve", compared exactly wherever they stand.
struct RuleParams {
  bool src = false;
  bool noResolve = false;
};
RuleParams ParseParams(const std::vector<std::string>& params);

}  // namespace core::rules
