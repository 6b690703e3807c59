// The TUN record, the sniffer settings and the local users.
#include "core/config/config.h"
#include "core/log/log.h"

namespace core::config {

void parseTun(const std::shared_ptr<config::DNS>& dns, General& general, const RawTun& raw) {
  netip::Prefix range = dns && dns->FakeIPRange.IsValid() ? dns->FakeIPRange : *netip::ParsePrefix("198.18.0.1/16");
  const netip::Prefix tunAddress = netip::Prefix::From(range.GetAddr().WithZone(""), 30);
  Tun& tun = general.Inbound.Tun;
  // The whole record is copied first because this would overwrite an address set earlier; the
  // single derived prefix then replaces the IPv4 list.
  tun = raw;
  tun.Inet4Address = std::vector<netip::Prefix>{tunAddress};
  tun.Inet6Address = raw.Inet6Address;
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The sniffer kinds by name, in their order.
constexpr std::string_view kSnifferKinds[] = {"TLS", "HTTP", "QUIC"};

bool IsSnifferKind(std::string_view upper) {
  for (std::string_view k : kSnifferKinds) {
    if (k == upper) return true;
  }
  return false;
}

}  // namespace

// Builds the sniffer settings from one of two port layouts: a non-empty `Sniff` map wins and
// `Sniffing` with `Ports` is then not read. The first error ends the call, so no half-built result
// is returned.
Result<config::Sniffer> parseSniffer(const RuleProviderTable& providers, const RawSniffer& raw) {
  config::Sniffer s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIp;
  const std::vector<std::string> none;
  // Gives an absent list as an empty one. It returns a reference, so `none` has to outlive each
  // use.
  auto list = [&](const StringList& l) -> const std::vector<std::string>& { return l ? *l : none; };

  if (raw.Sniff && !raw.Sniff->empty()) {
    for (const auto& [name, entry] : *raw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(list(entry.Ports));
      if (!ports) return ports.error();
      const bool override = entry.OverrideDest.value_or(raw.OverrideDest);
      const std::string kind = Upper(name);
      if (!IsSnifferKind(kind)) return Errorf("not find the sniffer[%s]", name);
      // Keys are upper-cased, so "tls" and "TLS" share one slot and the later entry replaces the
      // earlier.
      s.Sniffers[kind] = SnifferEntry{override, std::move(*ports)};
    }
  } else {
    if (raw.Enable && !list(raw.Sniffing).empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed before the names are looked at, so a bad port text fails even with no sniffer listed.
    // Each kind below gets its own copy.
    auto ports = utils::NewUnsignedRangesFromList<uint16_t>(list(raw.Ports));
    if (!ports) return ports.error();
    for (const std::string& name : list(raw.Sniffing)) {
      const std::string kind = Upper(name);
      if (!IsSnifferKind(kind)) return Errorf("not find the sniffer[%s]", name);
      s.Sniffers[kind] = SnifferEntry{raw.OverrideDest, *ports};
    }
  }

  auto force = parseDomain(list(raw.ForceDomain), nullptr, "sniffer.force-domain", providers);
  if (!force) return Errorf("error in force-domain, error:%w", force.error());
  s.ForceDomain = std::move(*force);
  auto src = parseIPCIDR(list(raw.SkipSrcAddress), "sniffer.skip-src-address", providers);
  if (!src) return Errorf("error in skip-src-address, error:%w", src.error());
  s.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(list(raw.SkipDstAddress), "sniffer.skip-dst-address", providers);
  if (!dst) return Errorf("error in skip-dst-address, error:%w", dst.error());
  s.SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(list(raw.SkipDomain), nullptr, "sniffer.skip-domain", providers);
  if (!skip) return Errorf("error in skip-domain, error:%w", skip.error());
  s.SkipDomain = std::move(*skip);
  return s;
}

// Splits at the first colon, so "bob:a:b" gives user "bob" and password "a:b". Texts without a
// colon are skipped, and duplicates stay in order.
std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& texts) {
  std::vector<AuthUser> users;
  for (const std::string& t : texts) {
    const size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    users.push_back(AuthUser{t.substr(0, colon), t.substr(colon + 1)});
  }
  return users;
}

}  // namespace core::config
