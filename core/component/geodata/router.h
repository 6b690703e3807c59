// Matchers built from one GeoSite or GeoIP list. The succinct kind keeps full and
// domain records in a succinct domain set and tries keyword and regular-expression
// records one by one on the name as given; the MPH kind lower-cases the name and asks a
// minimal-perfect-hash group. Both can be negated, and so can the address matcher.
#pragma once

#include <memory>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/component/cidr/cidr.h"
#include "core/component/geodata/messages.h"
#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/component/trie/domain_set.h"

namespace core::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const netip::Addr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<geodata::Domain>& domains);
// Fails with "unsupported domain type %v" for a type outside Plain, Regex, Domain, Full.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<geodata::Domain>& domains);
// The same builds over records read in place (the same matchers from the same records).
Result<DomainMatcherPtr> NewSuccinctMatcherGroupOfRefs(const std::vector<geodata::DomainRef>& domains);
Result<DomainMatcherPtr> NewMphMatcherGroupOfRefs(const std::vector<geodata::DomainRef>& domains);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner);
// "error when loading GeoIP: invalid IP: %s" for an ip of neither 4 nor 16 bytes.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<geodata::CIDR>& cidrs);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner);

}  // namespace core::router
