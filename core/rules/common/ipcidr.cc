/*
 * Tests one address of a connection against a prefix or a suffix, and builds such rules from text.
 * Both factories go through the same payload check, so they only build rules from a valid prefix
 * without a zone. At match time the base class picks the side, may await a lookup and passes on a
 * valid address; the subclass then refuses the other family before it compares bits.
 */
#include "core/rules/common/ipcidr.h"

#include <array>

namespace core::rules::common {

boost::asio::awaitable<RuleMatch> AddressRule::Match(std::shared_ptr<Metadata> metadata,
                                                      const RuleMatchHelper& helper) {
  // The lookup must finish before the address is tested, because it may fill DstIP. If it leaves
  // none, IsValid turns the result into a miss.
  if (!isSourceIP_ && !noResolveIP_ && helper.ResolveIP) co_await helper.ResolveIP();
  const netip::Addr& ip = isSourceIP_ ? metadata->SrcIP : metadata->DstIP;
  co_return RuleMatch{ip.IsValid() && MatchAddr(ip), adapter_};
}

namespace {

Result<netip::Prefix> ParseRulePrefix(std::string_view payload) {
  auto p = netip::ParsePrefix(payload);
  if (!p || !p->IsValid() || !p->GetAddr().Zone().empty()) return ErrPayloadRule;
  return *p;
}

}  // namespace

bool IPCIDR::MatchAddr(const netip::Addr& ip) const {
  const netip::Addr& net = ipnet_.GetAddr();
  if (ip.Is4() != net.Is4()) return false;
  const int bits = ipnet_.Bits();
  if (bits == 0) return true;
  // Compare the first bits bits of the 128-bit (hi, lo) values; IPv4 lives in lo's
  // low 32 bits, so its prefix starts at bit 96.
  const int from = ip.Is4() ? 96 : 0;
  const int end = from + bits;
  auto masked = [](uint64_t v, int keep) { return keep >= 64 ? v : (keep <= 0 ? 0 : v >> (64 - keep)); };
  if (masked(ip.Hi(), end) != masked(net.Hi(), end)) return false;
  return masked(ip.Lo(), end - 64) == masked(net.Lo(), end - 64);
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view adapter, bool isSourceIP, bool noResolveIP) {
  auto p = ParseRulePrefix(payload);
  if (!p) return p.error();
  return RulePtr(std::make_shared<IPCIDR>(*p, std::string(adapter), isSourceIP, noResolveIP));
}

bool IPSuffix::MatchAddr(const netip::Addr& ip) const {
  std::array<uint8_t, 16> buf{};
  size_t n = 16;
  if (ip.Is4()) {
    const auto b = ip.As4();
    std::copy(b.begin(), b.end(), buf.begin());
    n = 4;
  } else {
    buf = ip.As16();
  }
  if (n != ipBytes_.size()) return false;
  const size_t whole = static_cast<size_t>(bits_) / 8;
  for (size_t i = n - whole; i < n; ++i) {
    if (buf[i] != ipBytes_[i]) return false;
  }
  // Without this return a full-length suffix would make the index below wrap past zero.
  if (whole == n) return true;
  const int rest = bits_ % 8;
  const auto mask = static_cast<uint8_t>((1u << rest) - 1);
  const size_t at = n - whole - 1;
  return (buf[at] & mask) == (ipBytes_[at] & mask);
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSourceIP, bool noResolveIP) {
  auto p = ParseRulePrefix(payload);
  if (!p) return p.error();
  const netip::Addr& a = p->GetAddr();
  std::vector<uint8_t> bytes;
  if (a.Is4()) {
    const auto b = a.As4();
    bytes.assign(b.begin(), b.end());
  } else {
    const auto b = a.As16();
    bytes.assign(b.begin(), b.end());
  }
  return RulePtr(std::make_shared<IPSuffix>(std::move(bytes), p->Bits(), std::string(payload), std::string(adapter),
                                            isSourceIP, noResolveIP));
}

}  // namespace core::rules::common
