// The kinds of rules. The numeric order is fixed: rule code compares kinds by value.
#pragma once

#include <string_view>

#include "core/constant/enum_value.h"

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

}  // namespace core::constant
