// Rules on geo data: GEOIP and SRC-GEOIP (the country of an address, from the GeoIP
// file in geodata mode or the country database otherwise, or "lan" for local
// addresses), GEOSITE (a named domain list of the GeoSite file) and IP-ASN and
// SRC-IP-ASN (the autonomous system of an address). The rules ask the geo data for their
// matcher or reader on every call, so a reloaded file takes effect at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/component/geodata/router.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher, public std::enable_shared_from_this<GEOIP> {
 public:
  GEOIP(std::string country, std::string adapter, bool isSourceIP, bool noResolveIP)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP) {}
  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return isSourceIP_ ? constant::SrcGEOIP : constant::GEOIP; }
  int64_t GetRecodeSize() const override;
  bool MatchIp(const netip::Addr& ip) const override;
  // The view the DNS fallback filter uses: true sends the query to the fallback servers.
  std::shared_ptr<const constant::IpMatcher> DnsFallbackFilter() const;
  const std::string& GetCountry() const { return country_; }
  // The GeoIP matcher; "not geodata mode" when the country database is in use.
  Result<router::IPMatcherPtr> GetIPMatcher() const;
  bool IsLan() const { return country_ == "lan"; }

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Lower-cases the code; anything but "lan" needs the GeoIP data ("can't initial GeoIP: %s").
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSourceIP,
                                        bool noResolveIP);

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::GEOSITE; }
  int64_t GetRecodeSize() const override;
  bool MatchDomain(std::string_view domain) const override;
  Result<router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}
  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override { return isSourceIP_ ? constant::SrcIPASN : constant::IPASN; }
  const std::string& GetASN() const { return asn_; }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, bool isSourceIP, bool noResolveIP);

// The address as the geo readers take it: 4 bytes for IPv4, 16 for any other.
std::vector<uint8_t> AddrBytes(const netip::Addr& ip);

}  // namespace core::rules::common
