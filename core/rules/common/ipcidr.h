// Rules on an IP address of the connection: IP-CIDR and IP-CIDR6 (an address
// prefix), IP-SUFFIX (the low-order bits), and their source-side forms. On the
// destination side, without no-resolve, the host is resolved (once per
// connection, through the helper) before the address is tested.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

// Shared by the address rules: side selection and the lazy lookup.
class AddressRule : public Base {
 public:
  AddressRule(std::string adapter, bool isSourceIP, bool noResolveIP)
      : adapter_(std::move(adapter)), isSourceIP_(isSourceIP), noResolveIP_(noResolveIP) {}
  std::string Adapter() const override { return adapter_; }
  boost::asio::awaitable<RuleMatch> Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper& helper) override;
  bool IsSourceIP() const { return isSourceIP_; }
  bool NoResolveIP() const { return noResolveIP_; }
  // The address test alone; an invalid address never gets here.
  virtual bool MatchAddr(const netip::Addr& ip) const = 0;

 private:
  std::string adapter_;
  bool isSourceIP_;
  bool noResolveIP_;
};

class IPCIDR final : public AddressRule {
 public:
  IPCIDR(netip::Prefix ipnet, std::string adapter, bool isSourceIP, bool noResolveIP)
      : AddressRule(std::move(adapter), isSourceIP, noResolveIP), ipnet_(std::move(ipnet)) {}
  // The prefix as parsed: the address as written (not masked), "/", the length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override { return IsSourceIP() ? constant::SrcIPCIDR : constant::IPCIDR; }
  // The first length bits agree; the zone is ignored and the families must be the
  // same (an IPv4 prefix never holds an IPv4-mapped IPv6 address).
  bool MatchAddr(const netip::Addr& ip) const override;
  const netip::Prefix& IPNet() const { return ipnet_; }

 private:
  netip::Prefix ipnet_;
};

// A prefix text (no zone, a length within the family); else ErrPayloadRule.
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view adapter, bool isSourceIP, bool noResolveIP);

class IPSuffix final : public AddressRule {
 public:
  IPSuffix(std::vector<uint8_t> ipBytes, int bits, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP)
      : AddressRule(std::move(adapter), isSourceIP, noResolveIP),
        ipBytes_(std::move(ipBytes)),
        bits_(bits),
        payload_(std::move(payload)) {}
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return IsSourceIP() ? constant::SrcIPSuffix : constant::IPSuffix; }
  // The last bits bits of the address (4 bytes for IPv4, 16 for any other) agree.
  bool MatchAddr(const netip::Addr& ip) const override;

 private:
  std::vector<uint8_t> ipBytes_;
  int bits_;
  std::string payload_;
};

// The same prefix text as IP-CIDR, read as an address and a suffix length.
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSourceIP, bool noResolveIP);

}  // namespace core::rules::common
