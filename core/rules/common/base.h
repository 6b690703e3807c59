// What every rule kind shares: the empty base, the parser function type, the
// payload splitter of a rule line and the error the address and port rules share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/constant/rule.h"

namespace core::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// "payloadRule error": an unparsable prefix or an empty port list (also wrapped
// around bad port ranges).
extern const Error ErrPayloadRule;

// Named sub-rule lists, shared read-only by the configuration and every SUB-RULE rule.
using SubRules = std::map<std::string, std::vector<RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// A rule parser: (keyword, payload, target, parameters, sub-rule lists or null).
using ParseRuleFunc = std::function<Result<RulePtr>(std::string_view keyword, std::string_view payload,
                                                    std::string_view target, const std::vector<std::string>& params,
                                                    SubRulesPtr subRules)>;

// The base of every rule kind here: no rule providers.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// A rule decided on the record alone, without waiting for a helper.
class SyncRule : public Base {
 public:
  virtual bool MatchMetadata(const Metadata& m) const = 0;
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
};

// One rule line cut into its parts.
struct RulePayload {
  std::string keyword;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
  friend bool operator==(const RulePayload&, const RulePayload&) = default;
};

// Cuts a rule line at its commas (each piece trimmed of spaces): keyword, payload,
// target (only when needTarget) and parameters. The payload of logic, sub-rule and
// regular-expression keywords keeps its commas. Never fails.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

}  // namespace core::rules::common
