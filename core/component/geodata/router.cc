/*
 * Turns decoded geodata records into matchers that answer whether a domain or an address is on a
 * list. Domain lists have two builders, one around a compact domain set plus separate text
 * matchers and one around a single MphMatcherGroup; address lists become a merged CIDR set. The
 * templates do the building, and the exported functions instantiate them for owned records and for
 * in-place ones. A matcher is created only once its set or group is fully built, and its match
 * methods are const. The "not" wrappers invert the answer of another matcher.
 */
#include "core/component/geodata/router.h"

#include <algorithm>

#include "core/component/wildcard/fold.h"

namespace core::router {
namespace {

class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(std::shared_ptr<const trie::DomainSet> set,
                        std::vector<std::unique_ptr<strmatcher::Matcher>> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
  // The set is asked first, then the text matchers in the order of their records, stopping at the
  // first hit. The domain is passed on as given, without the lower-casing that v2rayDomainMatcher
  // does.
  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    for (const auto& m : otherMatchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<const trie::DomainSet> set_;
  std::vector<std::unique_ptr<strmatcher::Matcher>> otherMatchers_;
  // The number of records given to the builder, not of patterns held: a domain record adds two
  // patterns and a record of unknown type none.
  int count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> m, int count)
      : matchers_(std::move(m)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    return matchers_->MatchAny(wildcard::ToLower(domain));
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  int count_;
};

// Only the answer is inverted; Count still gives the size of the wrapped list. The inner matcher
// is used without a null check, so it must be set.
class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr m) : inner_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }
  int Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  geoIPMatcher(cidr::IpCidrSet set, int count) : cidrSet_(std::move(set)), count_(count) {}
  int Count() const override { return count_; }
  bool Match(const netip::Addr& ip) const override { return cidrSet_.IsContain(ip); }

 private:
  // Must be merged before it gets here, as NewGeoIPMatcher does; Match only looks up.
  cidr::IpCidrSet cidrSet_;
  int count_;
};

class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr m) : inner_(std::move(m)) {}
  int Count() const override { return inner_->Count(); }
  bool Match(const netip::Addr& ip) const override { return !inner_->Match(ip); }

 private:
  IPMatcherPtr inner_;
};

// Domain.Type to the text matcher kind; false for a number outside the table.
bool KindOf(int32_t type, strmatcher::Type& kind) {
  switch (type) {
    case geodata::Domain::Plain:
      kind = strmatcher::Type::Substr;
      return true;
    case geodata::Domain::Regex:
      kind = strmatcher::Type::Regex;
      return true;
    case geodata::Domain::RootDomain:
      kind = strmatcher::Type::Domain;
      return true;
    case geodata::Domain::Full:
      kind = strmatcher::Type::Full;
      return true;
    default:
      // kind is left untouched, so a caller has to test the result unless it already knows the
      // type is in the table.
      return false;
  }
}

template <class Record>
Result<DomainMatcherPtr> SuccinctGroup(const std::vector<Record>& domains) {
  // The set is built from the patterns in the form a domain trie would list them
  // ("name" and "+.name" for a domain record, "name" for a full one), checked as the
  // trie checks them: the same set, without a million trie nodes on the way. Each
  // pattern goes straight into the builder's one buffer.
  trie::DomainSetBuilder patterns;
  size_t bytes = 0;
  // An upper bound taken from the domain record, which adds both forms: "example.com" has 11
  // bytes, and "+.example.com" with "example.com" makes 13 + 11 = 24, or 2 * 11 + 2. A full record
  // needs less.
  for (const auto& d : domains) bytes += 2 * d.value.size() + 2;
  patterns.Reserve(2 * domains.size(), bytes);
  std::vector<std::unique_ptr<strmatcher::Matcher>> others;
  // text and labels are reused from record to record, so views into them hold only until the next
  // one is loaded.
  std::string text;  // the pattern of one record
  trie::DomainLabels labels;
  // Splits text, which checks it, then adds it in lower case. A text whose first label is "+" also
  // adds the part after "+.", so "+.example.com" covers the bare name too. The test looks at the
  // text, not at the record type, so a full record written with a leading "+." is treated alike.
  auto add = [&]() -> Error {
    if (!trie::SplitDomainLabels(text, labels)) return trie::ErrInvalidDomain;
    // The labels lie in the lower-cased copy when the text needed one.
    const std::string_view lower =
        labels.at[0].data() == text.data() ? std::string_view(text) : std::string_view(labels.lower);
    // "+." then the name's labels (none for "+" alone).
    if (labels.at[0] == "+") patterns.Add(lower.substr(std::min<size_t>(2, lower.size())));
    patterns.Add(lower);
    return {};
  };
  for (const auto& d : domains) {
    switch (d.type) {
      case geodata::Domain::Plain:
      case geodata::Domain::Regex: {
        strmatcher::Type kind{};
        // The result can be ignored, since both types of this case are in the table.
        KindOf(d.type, kind);
        auto m = strmatcher::New(kind, d.value);
        // One pattern that cannot be built fails the whole list rather than being left out.
        if (!m) return m.error();
        others.push_back(std::move(*m));
        break;
      }
      case geodata::Domain::RootDomain:
        text.assign("+.");
        text.append(d.value);
        if (auto err = add()) return err;
        break;
      case geodata::Domain::Full:
        text.assign(d.value);
        if (auto err = add()) return err;
        break;
      default:
        break;  // skipped, still counted
    }
  }
  // Build consumes the builder, so it comes after the last pattern.
  std::shared_ptr<const trie::DomainSet> set = std::move(patterns).Build();
  return DomainMatcherPtr(
      std::make_shared<succinctDomainMatcher>(std::move(set), std::move(others), static_cast<int>(domains.size())));
}

template <class Record>
Result<DomainMatcherPtr> MphGroup(const std::vector<Record>& domains) {
  auto g = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const auto& d : domains) {
    strmatcher::Type kind{};
    // Stricter than SuccinctGroup: an unknown type is an error here, where the other builder skips
    // the record.
    if (!KindOf(d.type, kind)) return Errorf("unsupported domain type %v", d.type);
    auto r = g->AddPattern(d.value, kind);
    if (!r) return r.error();
  }
  // Has to follow the last AddPattern and precede the hand-over, as the matcher only queries the
  // group.
  g->Build();
  return DomainMatcherPtr(std::make_shared<v2rayDomainMatcher>(std::move(g), static_cast<int>(domains.size())));
}

}  // namespace

// The templates touch only type and value, which Domain and DomainRef both have, so the two forms
// of a list go through the same checks.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<geodata::Domain>& domains) {
  return SuccinctGroup(domains);
}
Result<DomainMatcherPtr> NewSuccinctMatcherGroupOfRefs(const std::vector<geodata::DomainRef>& domains) {
  return SuccinctGroup(domains);
}
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<geodata::Domain>& domains) { return MphGroup(domains); }
Result<DomainMatcherPtr> NewMphMatcherGroupOfRefs(const std::vector<geodata::DomainRef>& domains) {
  return MphGroup(domains);
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner) {
  return std::make_shared<notDomainMatcher>(std::move(inner));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<geodata::CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    netip::Addr addr;
    // The length alone decides the family: 4 bytes for IPv4, 16 for IPv6.
    if (c.ip.size() == 4 || c.ip.size() == 16) {
      addr = netip::Addr::FromSlice(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.ip.data()), c.ip.size()));
    } else {
      return Errorf("error when loading GeoIP: invalid IP: %s", c.ip);
    }
    // The prefix is an unchecked 32-bit number from the file, and a plain cast could make it
    // negative: 4294967295 would become -1. Capped at 255 it stays longer than any address, whose
    // limit is 128 bits, so an oversized prefix is not mistaken for a valid one.
    const int bits = c.prefix > 255 ? 255 : static_cast<int>(c.prefix);
    if (auto err = set.AddIpCidr(netip::Prefix::From(addr, bits))) return Errorf("error when loading GeoIP: %w", err);
  }
  // Runs once after all ranges are added and before the set is moved into the matcher. Its error
  // is returned without the "error when loading GeoIP" prefix used above.
  if (auto err = set.Merge()) return err;
  // The count is that of the CIDR records given, whatever the merge made of them.
  return IPMatcherPtr(std::make_shared<geoIPMatcher>(std::move(set), static_cast<int>(cidrs.size())));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner) { return std::make_shared<notIPMatcher>(std::move(inner)); }

}  // namespace core::router
