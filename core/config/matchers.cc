// Domain and address matcher lists: plain domains become one domain set, plain ranges
// one merged range set, and each GeoSite, GeoIP or rule-set entry a matcher of its own.
#include "core/config/matchers.h"

#include <algorithm>

#include "core/config/builders.h"
#include "core/constant/provider/provider.h"
#include "core/log/log.h"

namespace core::config {

namespace {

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
  const size_t first = entry.find(':');
  std::string_view rest = entry.substr(first + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = rest.find(',', start);
    out.emplace_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool DomainSetMatcher::MatchDomain(std::string_view domain) const { return trie_->Search(domain) != nullptr; }

Error IPRangeSet::AddText(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (p) {
    Add(*p);
    return {};
  }
  // A single address or a "from-to" range also reads as a range.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto from = netip::ParseAddr(text.substr(0, dash));
    auto to = netip::ParseAddr(text.substr(dash + 1));
    if (from && to && from->Is4() == to->Is4() && !(*to < *from)) {
      Insert(*from, *to);
      return {};
    }
  }
  auto a = netip::ParseAddr(text);
  if (a) {
    Insert(*a, *a);
    return {};
  }
  return p.error();
}

void IPRangeSet::Add(const netip::Prefix& p) {
  const netip::Prefix m = p.Masked();
  std::array<uint8_t, 16> lo = m.GetAddr().As16();
  std::array<uint8_t, 16> hi = lo;
  const int offset = m.GetAddr().Is4() ? 96 : 0;
  for (int bit = offset + m.Bits(); bit < 128; ++bit) hi[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  ranges_.push_back({lo, hi, m.GetAddr().Is4()});
}

void IPRangeSet::Insert(const netip::Addr& from, const netip::Addr& to) {
  ranges_.push_back({from.As16(), to.As16(), from.Is4()});
}

Error IPRangeSet::Merge() {
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
    if (a.v4 != b.v4) return a.v4 > b.v4;
    return a.lo < b.lo;
  });
  std::vector<Range> merged;
  for (const Range& r : ranges_) {
    if (!merged.empty() && merged.back().v4 == r.v4) {
      Range& last = merged.back();
      // Adjacent or overlapping: last.hi + 1 >= r.lo.
      std::array<uint8_t, 16> next = last.hi;
      bool carry = true;
      for (int i = 15; i >= 0 && carry; --i) {
        next[i] = static_cast<uint8_t>(next[i] + 1);
        carry = next[i] == 0;
      }
      if (carry || r.lo <= next) {
        if (last.hi < r.hi) last.hi = r.hi;
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges_ = std::move(merged);
  return {};
}

bool IPRangeSet::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  const netip::Addr a = ip.Unmap();
  const std::array<uint8_t, 16> key = a.As16();
  const bool v4 = a.Is4();
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), key, [v4](const std::array<uint8_t, 16>& k, const Range& r) {
    if (v4 != r.v4) return v4 > r.v4;
    return k < r.lo;
  });
  if (it == ranges_.begin()) return false;
  --it;
  return it->v4 == v4 && it->lo <= key && key <= it->hi;
}

bool RuleSetMatcher::MatchDomain(std::string_view domain) const {
  return matchDomain_ ? matchDomain_(domain) : false;
}
bool RuleSetMatcher::MatchIp(const netip::Addr& ip) const { return matchIp_ ? matchIp_(ip) : false; }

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

Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  std::shared_ptr<trie::DomainTrie<bool>> domainTrie,
                                                  const std::string& adapterName,
                                                  const RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  // A trie handed in holds the caller's domains already.
  const bool given = domainTrie != nullptr;
  size_t plain = 0;
  for (const std::string& entry : entries) {
    if (HasPrefixFold(entry, "geosite:")) {
      const auto& geo = GetBuilders().GeoSiteMatcher;
      for (const std::string& code : EntryItems(entry)) {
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
      if (!domainTrie) domainTrie = std::make_shared<trie::DomainTrie<bool>>();
      if (Error e = domainTrie->Insert(entry, true)) return e;
      ++plain;
    }
  }
  if (domainTrie && (plain > 0 || given)) {
    domainTrie->Optimize();
    out.push_back(std::make_shared<DomainSetMatcher>(domainTrie, adapterName));
  }
  return out;
}

Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries, const std::string& adapterName,
                                              const RuleProviderTable& providers) {
  std::vector<IpMatcherPtr> out;
  std::shared_ptr<IPRangeSet> set;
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
      if (!set) set = std::make_shared<IPRangeSet>(adapterName);
      if (Error e = set->AddText(entry)) return e;
    }
  }
  if (set && !set->empty()) {
    if (Error e = set->Merge()) return e;
    out.push_back(set);
  }
  return out;
}

}  // namespace core::config
