/*
 * Turns a rule kind into its text by using its number as an index into a fixed table.
 */
#include "core/constant/rule.h"

#include <array>

namespace core::constant {

std::string_view RuleType::String() const {
  // Entries must stay in the order of the constants in rule.h, e.g. 27 is "RuleSet". Too few
  // entries would still compile and leave empty texts at the end.
  static constexpr std::array<std::string_view, 35> kTexts = {
      "Domain",          "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
      "GeoSite",         "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
      "IPCIDR",          "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
      "DstPort",         "InPort",           "DSCP",                "InUser",              "InName",
      "InType",          "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
      "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",      "Network",             "Uid",
      "SubRules",        "Match",            "AND",                 "OR",                  "NOT",
  };
  // Negatives must go before the cast, which would make -1 a huge index; 34 is the last valid
  // value.
  if (v_ < 0 || v_ >= static_cast<int64_t>(kTexts.size())) return "Unknown";
  return kTexts[static_cast<size_t>(v_)];
}

}  // namespace core::constant
