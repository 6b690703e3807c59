/*
 * Compiles the expression of a DomainRegex before the rule object exists, and leaves the wildcard
 * test to the wildcard component.
 */
#include "core/rules/common/domain.h"

#include "core/component/wildcard/wildcard.h"

namespace core::rules::common {

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  auto re = Regexp::Compile(regex, true);
  if (!re.ok()) return re.error();
  return RulePtr(std::make_shared<DomainRegex>(std::move(*re), std::string(adapter)));
}

bool DomainWildcard::MatchMetadata(const Metadata& m) const { return wildcard::Match(pattern_, m.Host); }

}  // namespace core::rules::common
