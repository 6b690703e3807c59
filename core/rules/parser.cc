/*
 * Builds one rule object from a rule already cut into keyword, payload, target and parameters.
 * ParseRule walks a chain of exact keyword comparisons, and the first hit hands payload and target
 * to that kind's constructor, with ParseParams reading the address flags where a kind takes them.
 * The logic kinds are given Parser(), so their nested conditions come back through the same chain.
 * No state is kept between calls, and failures travel in the Result.
 */
#include "core/rules/parser.h"

#include <algorithm>

#include "core/component/wildcard/fold.h"
#include "core/rules/common/domain.h"
#include "core/rules/common/geo.h"
#include "core/rules/common/ipcidr.h"
#include "core/rules/common/property.h"
#include "core/rules/common/ruleset.h"
#include "core/rules/logic/logic.h"

namespace core::rules {
namespace {

using namespace constant;  // the rule kinds

}  // namespace

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams p;
  for (const auto& s : params) {
    // The two tests are independent and other words are skipped, so {"x", "src"} sets src while
    // {"NO-RESOLVE"} sets nothing.
    if (s == "src") p.src = true;
    if (s == "no-resolve") p.noResolve = true;
  }
  p.noResolve = p.noResolve || p.src;
  return p;
}

Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, SubRulesPtr subRules) {
  // This runs before the keyword is looked up, so an unknown keyword with an empty payload reports
  // the missing payload, not the unsupported type. MATCH is exempt because it takes no payload.
  if (keyword != "MATCH" && payload.empty()) return Errorf("missing subsequent parameters: %s", std::string(keyword));
  const std::string adapter(target);
  if (keyword == "DOMAIN") return RulePtr(std::make_shared<common::Domain>(wildcard::ToLower(payload), adapter));
  if (keyword == "DOMAIN-SUFFIX") {
    return RulePtr(std::make_shared<common::DomainSuffix>(wildcard::ToLower(payload), adapter));
  }
  if (keyword == "DOMAIN-KEYWORD") {
    return RulePtr(std::make_shared<common::DomainKeyword>(wildcard::ToLower(payload), adapter));
  }
  if (keyword == "DOMAIN-WILDCARD") {
    return RulePtr(std::make_shared<common::DomainWildcard>(wildcard::ToLower(payload), adapter));
  }
  // The pattern is passed on unchanged: lower-casing would turn an escape such as \S into \s and
  // reverse its meaning.
  if (keyword == "DOMAIN-REGEX") return common::NewDomainRegex(payload, target);
  if (keyword == "IP-CIDR" || keyword == "IP-CIDR6" || keyword == "SRC-IP-CIDR") {
    // A SRC- keyword fixes both flags and ignores params, which makes SRC-IP-CIDR equal to IP-CIDR
    // with src. IP-CIDR6 shares the branch, so an IPv4 prefix is accepted under it too.
    const RuleParams p = keyword == "SRC-IP-CIDR" ? RuleParams{true, true} : ParseParams(params);
    return common::NewIPCIDR(payload, target, p.src, p.noResolve);
  }
  if (keyword == "IP-SUFFIX" || keyword == "SRC-IP-SUFFIX") {
    const RuleParams p = keyword == "SRC-IP-SUFFIX" ? RuleParams{true, true} : ParseParams(params);
    return common::NewIPSuffix(payload, target, p.src, p.noResolve);
  }
  if (keyword == "GEOSITE") {
    auto r = common::NewGEOSITE(payload, target);
    if (!r) return r.error();
    return RulePtr(std::move(*r));
  }
  if (keyword == "GEOIP" || keyword == "SRC-GEOIP") {
    const RuleParams p = keyword == "SRC-GEOIP" ? RuleParams{true, true} : ParseParams(params);
    auto r = common::NewGEOIP(payload, target, p.src, p.noResolve);
    if (!r) return r.error();
    return RulePtr(std::move(*r));
  }
  if (keyword == "IP-ASN" || keyword == "SRC-IP-ASN") {
    const RuleParams p = keyword == "SRC-IP-ASN" ? RuleParams{true, true} : ParseParams(params);
    return common::NewIPASN(payload, target, p.src, p.noResolve);
  }
  if (keyword == "SRC-PORT") return common::NewPort(payload, target, SrcPort);
  if (keyword == "DST-PORT") return common::NewPort(payload, target, DstPort);
  if (keyword == "IN-PORT") return common::NewPort(payload, target, InPort);
  if (keyword == "DSCP") return common::NewDSCP(payload, target);
  if (keyword == "IN-USER") return common::NewInUser(payload, target);
  if (keyword == "IN-NAME") return common::NewInName(payload, target);
  if (keyword == "IN-TYPE") return common::NewInType(payload, target);
  if (keyword == "PROCESS-NAME") return common::NewProcess(payload, target, ProcessName);
  if (keyword == "PROCESS-PATH") return common::NewProcess(payload, target, ProcessPath);
  if (keyword == "PROCESS-NAME-REGEX") return common::NewProcess(payload, target, ProcessNameRegex);
  if (keyword == "PROCESS-PATH-REGEX") return common::NewProcess(payload, target, ProcessPathRegex);
  if (keyword == "PROCESS-NAME-WILDCARD") return common::NewProcess(payload, target, ProcessNameWildcard);
  if (keyword == "PROCESS-PATH-WILDCARD") return common::NewProcess(payload, target, ProcessPathWildcard);
  if (keyword == "NETWORK") return common::NewNetworkType(payload, target);
  if (keyword == "UID") return common::NewUid(payload, target);
  // No other branch uses subRules, so it can be moved away here.
  if (keyword == "SUB-RULE") return logic::NewSubRule(payload, target, std::move(subRules), Parser());
  if (keyword == "AND") return logic::NewAND(payload, target, Parser());
  if (keyword == "OR") return logic::NewOR(payload, target, Parser());
  if (keyword == "NOT") return logic::NewNOT(payload, target, Parser());
  if (keyword == "RULE-SET") {
    const RuleParams p = ParseParams(params);
    return RulePtr(std::make_shared<common::RuleSet>(std::string(payload), adapter, p.src, p.noResolve));
  }
  if (keyword == "MATCH") return RulePtr(std::make_shared<common::Match>(adapter));
  return Errorf("unsupported rule type: %s", std::string(keyword));
}

ParseRuleFunc Parser() {
  // The function value captures nothing and parses only when called, so ParseRule can create one
  // for a logic rule without recursing at that point.
  return [](std::string_view keyword, std::string_view payload, std::string_view target,
            const std::vector<std::string>& params, SubRulesPtr subRules) {
    return ParseRule(keyword, payload, target, params, std::move(subRules));
  };
}

}  // namespace core::rules
