// The matchers the configuration's mixed domain and address lists are made of.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/cidr/cidr.h"
#include "core/component/trie/domain_set.h"
#include "core/config/config.h"
#include "core/rules/common/ruleset.h"

namespace core::config {

// All plain domains of one list: one succinct domain set.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  DomainSetMatcher(std::shared_ptr<const trie::DomainSet> set, std::string adapterName)
      : set_(std::move(set)), adapterName_(std::move(adapterName)) {}
  bool MatchDomain(std::string_view domain) const override { return set_ && set_->Has(domain); }
  const trie::DomainSet* Set() const { return set_.get(); }
  const std::string& AdapterName() const { return adapterName_; }

 private:
  std::shared_ptr<const trie::DomainSet> set_;
  std::string adapterName_;
};

// All plain address prefixes of one list: one merged IP range set.
class IpCidrMatcher final : public constant::IpMatcher {
 public:
  IpCidrMatcher(cidr::IpCidrSet set, std::string adapterName)
      : set_(std::move(set)), adapterName_(std::move(adapterName)) {}
  bool MatchIp(const netip::Addr& ip) const override { return set_.MatchIp(ip); }
  const cidr::IpCidrSet& Set() const { return set_; }
  const std::string& AdapterName() const { return adapterName_; }

 private:
  cidr::IpCidrSet set_;
  std::string adapterName_;
};

// A rule set used as a matcher: the rule provider's name and the key it came from.
// Matching goes through a RULE-SET rule over the provider (no lookup: the record holds
// only the name or the address).
class RuleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSetMatcher(std::string providerName, std::string adapterName)
      : providerName_(std::move(providerName)), adapterName_(std::move(adapterName)),
        rule_(providerName_, adapterName_, false, true) {}
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const netip::Addr& ip) const override;
  const std::string& ProviderName() const { return providerName_; }
  const std::string& AdapterName() const { return adapterName_; }

 private:
  std::string providerName_;
  std::string adapterName_;
  rules::common::RuleSet rule_;
};

}  // namespace core::config
