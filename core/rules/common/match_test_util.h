// Test helper: runs a rule's Match to its end on the runtime.
#pragma once

#include <memory>

#include "core/common/runtime/runtime.h"
#include "core/constant/rule.h"

namespace core::rules::testutil {

inline constant::RuleMatch RunMatch(const constant::RulePtr& rule, const constant::Metadata& m,
                                    constant::RuleMatchHelper helper = {}) {
  return runtime::RunSync(rule->Match(std::make_shared<constant::Metadata>(m), std::move(helper)));
}

inline bool Matches(const constant::RulePtr& rule, const constant::Metadata& m, constant::RuleMatchHelper helper = {}) {
  return RunMatch(rule, m, std::move(helper)).matched;
}

}  // namespace core::rules::testutil
