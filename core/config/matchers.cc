// Domain and address matcher lists: plain domains become one domain set, plain ranges
// one merged range set, and each GeoSite, GeoIP or rule-set entry a matcher of its own.
#include "core/config/matchers.h"

#include <algorithm>
#include <optional>

#include "core/config/builders.h"
#include "core/constant/provider/provider.h"
#include "core/log/log.h"

namespace core::config {

namespace {

// Compares without regard to ASCII case, but lowers only `s`, so `prefix` must be passed in lower
// case: "GeoSite:cn" matches "geosite:".
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The codes or names of an entry: the text between its first and second ":", split at ",".
std::vector<std::string> EntryItems(std::string_view entry) {
  // Callers have already matched a prefix ending in ":", so a first colon exists.
  const size_t first = entry.find(':');
  std::string_view rest = entry.substr(first + 1);
  // Without a second colon `find` gives npos and the rest is kept whole. "geosite:cn,google:x"
  // leaves "cn,google", which gives two items.
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  size_t start = 0;
  // Runs at least once and keeps empty pieces, so "geosite:" yields one empty item and "a,,b"
  // yields three. Items are not trimmed.
  for (;;) {
    const size_t at = rest.find(',', start);
    out.emplace_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool RuleSetMatcher::MatchDomain(std::string_view domain) const { return rule_.MatchDomain(domain); }
bool RuleSetMatcher::MatchIp(const netip::Addr& ip) const { return rule_.MatchIp(ip); }

// Checks at parse time that the provider exists and can hold domains, so a wrong name or an IPCIDR
// set fails the configuration here. A Classical set is accepted with a warning, as only its domain
// rules can match. The matcher is given the name, not the provider found here.
Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& adapterName,
                                            const RuleProviderTable& providers) {
  auto it = providers.find(name);
  if (it == providers.end()) return Errorf("not found rule-set: %s", name);
  const provider::RuleBehavior behavior = it->second->Behavior();
  if (behavior == provider::IPCIDR) return Errorf("rule provider type error, except domain,actual %s", behavior);
  if (behavior == provider::Classical) {
    log::Warnln("%s provider is %s, only matching it contain domain rule", name, behavior);
  }
  return DomainMatcherPtr(std::make_shared<RuleSetMatcher>(name, adapterName));
}

// The address counterpart of `parseDomainRuleSet`: a Domain set is refused, and a Classical one is
// accepted with a warning.
Result<IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& adapterName,
                                    const RuleProviderTable& providers) {
  auto it = providers.find(name);
  if (it == providers.end()) return Errorf("not found rule-set: %s", name);
  const provider::RuleBehavior behavior = it->second->Behavior();
  if (behavior == provider::Domain) return Errorf("rule provider type error, except ipcidr,actual %s", behavior);
  if (behavior == provider::Classical) {
    log::Warnln("%s provider is %s, only matching it contain ip rule", name, behavior);
  }
  return IpMatcherPtr(std::make_shared<RuleSetMatcher>(name, adapterName));
}

// Turns the entries into matchers: GeoSite and rule-set ones in entry order, then at most one set
// for the plain domains, last. Plain domains go into the trie passed in, so a caller that shares
// one sees them added, even when a later entry fails. With a null trie one is created on demand.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  std::shared_ptr<trie::DomainTrie<bool>> domainTrie,
                                                  const std::string& adapterName,
                                                  const RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const std::string& entry : entries) {
    if (HasPrefixFold(entry, "geosite:")) {
      const auto& geo = GetBuilders().GeoSiteMatcher;
      for (const std::string& code : EntryItems(entry)) {
        // Tested inside the loop so that the error can name the code. `EntryItems` gives at least
        // one item, so a missing builder is always reported.
        if (!geo) return Errorf("GeoSite matcher %s: geo data is not available in this build", code);
        auto m = geo(code, adapterName);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : EntryItems(entry)) {
        auto m = parseDomainRuleSet(name, adapterName, providers);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else {
      // The pointer was passed by value, so a trie made here stays unknown to the caller.
      if (!domainTrie) domainTrie = std::make_shared<trie::DomainTrie<bool>>();
      if (Error e = domainTrie->Insert(entry, true)) return e;
    }
  }
  // A trie handed in holds the caller's domains too; an empty one adds nothing.
  if (domainTrie) {
    if (auto set = trie::NewDomainSet(*domainTrie)) out.push_back(std::make_shared<DomainSetMatcher>(set, adapterName));
  }
  return out;
}

// Works like `parseDomain` for addresses, but the range set is local to the call. Any entry
// without a known prefix must parse as an address range, and the first failure drops the matchers
// gathered so far.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries, const std::string& adapterName,
                                              const RuleProviderTable& providers) {
  std::vector<IpMatcherPtr> out;
  // Stays unset until a plain range appears, so a list of only GeoIP or rule-set entries adds no
  // range matcher.
  std::optional<cidr::IpCidrSet> set;
  for (const std::string& entry : entries) {
    if (HasPrefixFold(entry, "geoip:")) {
      const auto& geo = GetBuilders().GeoIPMatcher;
      for (const std::string& code : EntryItems(entry)) {
        if (!geo) return Errorf("GeoIP matcher %s: geo data is not available in this build", code);
        auto m = geo(code, adapterName, false, false);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : EntryItems(entry)) {
        auto m = parseIPRuleSet(name, adapterName, providers);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else {
      if (!set) set.emplace();
      if (Error e = set->AddIpCidrForString(entry)) return e;
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging has to come after the last insertion and before the set is moved into its matcher,
    // since `set` is given up on the next line.
    if (Error e = set->Merge()) return e;
    out.push_back(std::make_shared<IpCidrMatcher>(std::move(*set), adapterName));
  }
  return out;
}

}  // namespace core::config
