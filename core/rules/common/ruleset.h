// RULE-SET: one rule that tests a whole rule provider, looked up by name in the
// tunnel's current provider table at match time (a reload that replaces the table
// is seen by the next match; a provider that is gone matches nothing).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/rules/common/base.h"

namespace core::rules::common {

// What a rule provider matches with once loaded (the object its Strategy() shares):
// read-only after it is installed.
class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual int64_t Count() const = 0;
  virtual boost::asio::awaitable<bool> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) const = 0;
  // The match on the record alone, without callbacks (no lookup, no process).
  virtual bool MatchMetadata(const Metadata& metadata) const = 0;
  // Whether Match is MatchMetadata, after the ResolveIP callback when
  // ResolvesFirst (a no-resolve rule passes none).
  virtual bool RecordOnly() const { return false; }
  virtual bool ResolvesFirst() const { return false; }
};

class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(std::move(ruleProviderName)), adapter_(std::move(adapter)), isSrc_(isSrc),
        noResolveIP_(noResolveIP || isSrc) {}
  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleSet; }
  bool IsSrc() const { return isSrc_; }
  bool NoResolveIP() const { return noResolveIP_; }

  // A record holding only the host (or only the destination address), no callbacks.
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const netip::Addr& ip) const override;

 private:
  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

}  // namespace core::rules::common
