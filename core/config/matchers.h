// The matchers the configuration's mixed domain and address lists are made of.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace core::config {

// All plain domains of one list: one lookup in the domain trie.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  DomainSetMatcher(std::shared_ptr<const trie::DomainTrie<bool>> trie, std::string adapterName)
      : trie_(std::move(trie)), adapterName_(std::move(adapterName)) {}
  bool MatchDomain(std::string_view domain) const override;
  const std::string& AdapterName() const { return adapterName_; }

 private:
  std::shared_ptr<const trie::DomainTrie<bool>> trie_;
  std::string adapterName_;
};

// All plain address ranges of one list, merged and searched by binary search.
class IPRangeSet final : public constant::IpMatcher {
 public:
  explicit IPRangeSet(std::string adapterName = {}) : adapterName_(std::move(adapterName)) {}
  // A prefix ("10.0.0.0/8"), an address, or "from-to"; else the prefix parser's error.
  Error AddText(std::string_view text);
  void Add(const netip::Prefix& p);
  void Insert(const netip::Addr& from, const netip::Addr& to);
  // Sorts and joins overlapping and adjacent ranges; call after the last addition.
  Error Merge();
  bool MatchIp(const netip::Addr& ip) const override;
  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  const std::string& AdapterName() const { return adapterName_; }

 private:
  struct Range {
    std::array<uint8_t, 16> lo;
    std::array<uint8_t, 16> hi;
    bool v4;
  };
  std::vector<Range> ranges_;
  std::string adapterName_;
};

// A rule set used as a matcher: the rule provider's name and the key it came from.
// Matching goes through the provider once the rule-set rules can answer synchronously;
// until then a hook may be set.
class RuleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSetMatcher(std::string providerName, std::string adapterName)
      : providerName_(std::move(providerName)), adapterName_(std::move(adapterName)) {}
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const netip::Addr& ip) const override;
  const std::string& ProviderName() const { return providerName_; }
  const std::string& AdapterName() const { return adapterName_; }
  void SetMatchers(std::function<bool(std::string_view)> domain, std::function<bool(const netip::Addr&)> ip) {
    matchDomain_ = std::move(domain);
    matchIp_ = std::move(ip);
  }

 private:
  std::string providerName_;
  std::string adapterName_;
  std::function<bool(std::string_view)> matchDomain_;
  std::function<bool(const netip::Addr&)> matchIp_;
};

}  // namespace core::config
