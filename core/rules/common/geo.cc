/*
 * Decides rules by country, by named site list and by autonomous system. The address rules let the
 * helper resolve the destination where that is allowed, pick the source or destination address,
 * query the geodata matcher or a database, and store what they find in the shared record for later
 * use. The site rule looks only at the host name. The New functions prepare the data first, so an
 * error there stops the rule from being built, while a matcher that fails to load during a match
 * counts as no match.
 */
#include "core/rules/common/geo.h"

#include <algorithm>

#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resolver/resolver.h"
#include "core/component/wildcard/fold.h"
#include "core/log/log.h"

namespace core::rules::common {
namespace {

bool isLan(const netip::Addr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast() ||
         resolver::IsFakeBroadcastIP(ip);
}

// A null list counts as empty. The comparison is exact, which is why NewGEOIP lower-cases its
// code.
bool Contains(const constant::SharedStrings& list, const std::string& code) {
  return list && std::find(list->begin(), list->end(), code) != list->end();
}

bool LookupHas(const netip::Addr& ip, const std::string& code) {
  const auto codes = mmdb::IPInstance()->LookupCode(AddrBytes(ip));
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Answers the opposite of the country test. It shares ownership of the rule, so the rule stays
// alive as long as the filter does.
class dnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit dnsFallbackFilter(std::shared_ptr<const GEOIP> g) : g_(std::move(g)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    // Must come before the country test: a local address is usually in no country list and would
    // pass as foreign.
    if (!ip.IsValid() || isLan(ip)) return false;
    // Local addresses are already turned down, so for "lan" whatever is left lies outside it.
    if (g_->IsLan()) return true;
    if (geodata::GeodataMode()) {
      auto m = geodata::LoadGeoIPMatcher(g_->GetCountry());
      // A matcher that fails to load gives false, not true, in spite of the negation.
      return m && !(*m)->Match(ip);
    }
    return !LookupHas(ip, g_->GetCountry());
  }

 private:
  std::shared_ptr<const GEOIP> g_;
};

}  // namespace

std::vector<uint8_t> AddrBytes(const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return {b.begin(), b.end()};
  }
  const auto b = ip.As16();
  return {b.begin(), b.end()};
}

boost::asio::awaitable<RuleMatch> GEOIP::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) {
  // The address is read only after this wait, so that one filled in by the helper is seen. A
  // source address needs no resolving, and an empty ResolveIP is skipped.
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) co_await helper.ResolveIP();
  const netip::Addr ip = isSourceIP_ ? metadata->SrcIP : metadata->DstIP;
  if (!ip.IsValid()) co_return RuleMatch{false, adapter_};
  if (IsLan()) co_return RuleMatch{isLan(ip), adapter_};
  // A reference into the record: assigning to it below is what lets later rules reuse the codes.
  constant::SharedStrings& codes = isSourceIP_ ? metadata->SrcGeoIP : metadata->DstGeoIP;
  if (geodata::GeodataMode()) {
    if (Contains(codes, country_)) co_return RuleMatch{true, adapter_};
    auto m = geodata::LoadGeoIPMatcher(country_);
    if (!m || !(*m)->Match(ip)) co_return RuleMatch{false, adapter_};
    // Replaces the list with a longer copy, so anyone holding the old pointer keeps an unchanged
    // list. Only hits get here: a match on "cn" turns a null list into {"cn"}, and a miss adds
    // nothing.
    auto grown = codes ? std::make_shared<std::vector<std::string>>(*codes) : std::make_shared<std::vector<std::string>>();
    grown->push_back(country_);
    codes = std::move(grown);
    co_return RuleMatch{true, adapter_};
  }
  // The country database: the first lookup fills the list, also when it finds nothing.
  if (!codes) {
    codes = std::make_shared<const std::vector<std::string>>(mmdb::IPInstance()->LookupCode(AddrBytes(ip)));
  }
  co_return RuleMatch{Contains(codes, country_), adapter_};
}

bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (IsLan()) return isLan(ip);
  if (geodata::GeodataMode()) {
    auto m = geodata::LoadGeoIPMatcher(country_);
    return m && (*m)->Match(ip);
  }
  return LookupHas(ip, country_);
}

std::shared_ptr<const constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
  // shared_from_this() needs a rule already owned by a shared_ptr, as NewGEOIP makes it; otherwise
  // it throws.
  return std::make_shared<dnsFallbackFilter>(shared_from_this());
}

Result<router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Error::New("not geodata mode");
  return geodata::LoadGeoIPMatcher(country_);
}

int64_t GEOIP::GetRecodeSize() const {
  if (IsLan() || !geodata::GeodataMode()) return 0;
  auto m = geodata::LoadGeoIPMatcher(country_);
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSourceIP,
                                        bool noResolveIP) {
  const std::string code = wildcard::ToLower(country);
  auto g = std::make_shared<GEOIP>(code, std::string(adapter), isSourceIP, noResolveIP);
  if (code == "lan") return g;
  if (auto err = geodata::InitGeoIP()) {
    log::Errorln("can't initial GeoIP: %s", err.Text());
    return err;
  }
  if (geodata::GeodataMode()) {
    // Loaded to reject an unusable code now and to log the record count; the rule does not keep
    // the matcher.
    auto m = geodata::LoadGeoIPMatcher(code);
    if (!m) return Errorf("[GeoIP] %w", m.error());
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", code, std::string(adapter), (*m)->Count());
  }
  return g;
}

boost::asio::awaitable<RuleMatch> GEOSITE::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper&) {
  const std::string& host = metadata->SniffHost.empty() ? metadata->Host : metadata->SniffHost;
  co_return RuleMatch{MatchDomain(host), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto m = geodata::LoadGeoSiteMatcher(country_);
  return m && (*m)->ApplyDomain(domain);
}

Result<router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const { return geodata::LoadGeoSiteMatcher(country_); }

int64_t GEOSITE::GetRecodeSize() const {
  auto m = geodata::LoadGeoSiteMatcher(country_);
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto err = geodata::InitGeoSite()) {
    log::Errorln("can't initial GeoSite: %s", err.Text());
    return err;
  }
  const std::string code(country);
  auto m = geodata::LoadGeoSiteMatcher(code);
  if (!m) return Errorf("load GeoSite data error, %w", m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", code, std::string(adapter), (*m)->Count());
  return std::make_shared<GEOSITE>(code, std::string(adapter));
}

boost::asio::awaitable<RuleMatch> ASN::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) {
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) co_await helper.ResolveIP();
  const netip::Addr ip = isSourceIP_ ? metadata->SrcIP : metadata->DstIP;
  if (!ip.IsValid()) co_return RuleMatch{false, adapter_};
  // The lookup is stored on a hit and on a miss alike, and overwrites the earlier text. Only the
  // number is compared, as text, so "064500" would not equal "64500".
  auto [number, org] = mmdb::ASNInstance()->LookupASN(AddrBytes(ip));
  (isSourceIP_ ? metadata->SrcIPASN : metadata->DstIPASN) = number + " " + org;
  co_return RuleMatch{number == asn_, adapter_};
}

Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, bool isSourceIP, bool noResolveIP) {
  if (auto err = geodata::InitASN()) {
    log::Errorln("can't initial ASN: %s", err.Text());
    return err;
  }
  // ASN takes noResolveIP before isSourceIP, the reverse of this function and of GEOIP. Both are
  // bool, so a swap would compile without complaint.
  return RulePtr(std::make_shared<ASN>(std::string(asn), std::string(adapter), noResolveIP, isSourceIP));
}

}  // namespace core::rules::common
