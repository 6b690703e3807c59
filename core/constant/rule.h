// The kinds of rules (the numeric order is fixed: rule code compares kinds by
// value) and the interfaces of rules and matchers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/netip/netip.h"
#include "core/constant/enum_value.h"
#include "core/constant/metadata.h"

namespace core::constant {

class RuleType : public EnumValue<RuleType> {
 public:
  static constexpr std::string_view kTypeName = "constant.RuleType";
  using EnumValue::EnumValue;
  // "Domain" ... "NOT"; "Unknown" for other values.
  std::string_view String() const;
};

inline constexpr RuleType Domain{0};
inline constexpr RuleType DomainSuffix{1};
inline constexpr RuleType DomainKeyword{2};
inline constexpr RuleType DomainRegex{3};
inline constexpr RuleType DomainWildcard{4};
inline constexpr RuleType GEOSITE{5};
inline constexpr RuleType GEOIP{6};
inline constexpr RuleType SrcGEOIP{7};
inline constexpr RuleType IPASN{8};
inline constexpr RuleType SrcIPASN{9};
inline constexpr RuleType IPCIDR{10};
inline constexpr RuleType SrcIPCIDR{11};
inline constexpr RuleType IPSuffix{12};
inline constexpr RuleType SrcIPSuffix{13};
inline constexpr RuleType SrcPort{14};
inline constexpr RuleType DstPort{15};
inline constexpr RuleType InPort{16};
inline constexpr RuleType DSCP{17};
inline constexpr RuleType InUser{18};
inline constexpr RuleType InName{19};
inline constexpr RuleType InType{20};
inline constexpr RuleType ProcessName{21};
inline constexpr RuleType ProcessPath{22};
inline constexpr RuleType ProcessNameRegex{23};
inline constexpr RuleType ProcessPathRegex{24};
inline constexpr RuleType ProcessNameWildcard{25};
inline constexpr RuleType ProcessPathWildcard{26};
inline constexpr RuleType RuleSet{27};
inline constexpr RuleType Network{28};
inline constexpr RuleType Uid{29};
inline constexpr RuleType SubRules{30};
inline constexpr RuleType MATCH{31};
inline constexpr RuleType AND{32};
inline constexpr RuleType OR{33};
inline constexpr RuleType NOT{34};

// Callbacks a rule may call while matching; any of them may be empty (not
// set), and rules then do without it. Rules borrow the helper: Match takes it
// by reference (a walk over many rules copies nothing), so the caller keeps it
// until the match it awaits is done.
struct RuleMatchHelper {
  // Resolves the record's destination host into DstIP unless already done.
  std::function<boost::asio::awaitable<void>()> ResolveIP;
  // Looks up the owning process into Process, ProcessPath and Uid unless done.
  std::function<boost::asio::awaitable<void>()> FindProcess;
  // Whether the named proxy leads to the PASS-RULE outbound; such a match is
  // skipped and matching continues with the next rule.
  std::function<bool(const std::string&)> CheckPassRule;
};

// Whether a record matched and the target proxy name to use.
struct RuleMatch {
  bool matched = false;
  std::string adapter;
};

// One rule. Matching is a coroutine because the helpers it may call wait (a
// DNS lookup, a process lookup); the record is shared so that they can fill it.
class Rule {
 public:
  virtual ~Rule() = default;
  // The target proxy name.
  virtual std::string Adapter() const = 0;
  // For most rules the target is Adapter(); sub-rule and logic rules give the
  // target of the inner rule that matched.
  virtual boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata,
                                                  const RuleMatchHelper& helper) = 0;
  // The rule's argument as configured.
  virtual std::string Payload() const = 0;
  // Names of the rule providers the rule uses (empty for most kinds).
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule over a geo data set.
class RuleGroup : public Rule {
 public:
  // The number of records in the rule's data set; 0 when it cannot be loaded.
  virtual int64_t GetRecodeSize() const = 0;
};

// A rule with statistics. Canonical order: Adapter, HitAt, HitCount,
// IsDisabled, Match, MissAt, MissCount, Payload, ProviderNames, RuleType,
// SetDisabled, Unwrap.
class RuleWrapper : public Rule {
 public:
  virtual clock::WallTime HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual clock::WallTime MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

// Matchers that geo and rule-set rules offer to the DNS policies.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

}  // namespace core::constant
