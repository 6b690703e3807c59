/*
 * Implements the texts, parsing and output of the connection record. A destination can sit in
 * Host, in DstIP or in both: String(), RemoteAddress() and AddrType() prefer Host, UDPAddr() looks
 * only at DstIP, and Pure() drops Host so that the address decides. SetRemoteAddr() tries what an
 * address object offers, from most to least specific, and ends in SetRemoteAddress(), which parses
 * text. Format() and WriteJSON() each list the fields by hand, so a new field has to be added in
 * both.
 */
#include "core/constant/metadata.h"

#include <array>
#include <charconv>

#include "core/common/format/format.h"

namespace core::constant {
namespace {

// String() returns display, while ParseType() compares against parse.
struct TypeText {
  std::string_view display, parse;
};
// The position is the numeric value of the Type constant, so the order must match the header:
// index 12 is TUN. An entry inserted in the middle would rename every kind after it. The array
// size is also the upper bound in Type::String().
constexpr std::array<TypeText, 20> kTypeTexts = {{
    {"HTTP", "HTTP"},
    {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},
    {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"},
    {"Snell", "SNELL"},
    {"Vmess", "VMESS"},
    {"Vless", "VLESS"},
    {"Redir", "REDIR"},
    {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},
    {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},
    {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"},
    {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},
    {"Sudoku", "SUDOKU"},
    {"TrustTunnel", "TRUSTTUNNEL"},
    {"Inner", "INNER"},
}};

std::string PortText(uint16_t p) { return std::to_string(p); }

}  // namespace

std::string_view NetWork::String() const {
  switch (v_) {
    case 0: return "tcp";
    case 1: return "udp";
    case 2: return "all";
    default: return "invalid";
  }
}

std::string_view Type::String() const {
  // The negative test is needed because -1 would pass the size test and then become a huge index
  // in the cast.
  if (v_ < 0 || v_ >= static_cast<int64_t>(kTypeTexts.size())) return "Unknown";
  return kTypeTexts[static_cast<size_t>(v_)].display;
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i].parse == text) return constant::Type(static_cast<int64_t>(i));
  }
  return Errorf("unknown type: %s", text);
}

std::string_view AddrType::String() const {
  switch (v_) {
    case 1: return "IPv4";
    case 3: return "DomainName";
    case 4: return "IPv6";
    default: return "Unknown";
  }
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

// JoinHostPort puts brackets around a host that contains a colon, so 2001:db8::1 with port 443
// gives "[2001:db8::1]:443".
std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), PortText(DstPort)); }

std::string Metadata::SourceAddress() const { return netip::JoinHostPort(SrcIP.String(), PortText(SrcPort)); }

std::string Metadata::SourceDetail() const {
  if (Type == INNER) return "pendrel";
  const std::string s = SourceAddress();
  // Uid 0 counts as not known. The case with both parts comes first, as either of the later tests
  // alone would drop the other part.
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", s, Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", s, Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", s, Process);
  return s;
}

constant::AddrType Metadata::AddrType() const {
  // An empty record also reports the domain kind, matching the "<nil>" text that String() gives as
  // its host.
  if (!Host.empty() || !DstIP.IsValid()) return AtypDomainName;
  if (DstIP.Is4()) return AtypIPv4;
  return AtypIPv6;
}

std::shared_ptr<netip::IPPortAddr> Metadata::UDPAddr() const {
  if (NetWork != UDP || !DstIP.IsValid()) return nullptr;
  return netip::NewUDPAddr(DstIP.Unmap(), DstPort);
}

// Host, SniffHost and the raw addresses stay where they are, so a record with a Host still names
// that host as its destination after the swap.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

Error Metadata::SetRemoteAddr(const netip::NetAddrPtr& addr) {
  if (addr == nullptr) return Error();
  // Recurses into the wrapped address first. An error from it is dropped and the outer object is
  // tried instead; the recursion ends at an address whose RawAddr() is null.
  if (auto raw = addr->RawAddr(); raw != nullptr) {
    if (SetRemoteAddr(raw).IsNil()) return Error();
  }
  if (auto ap = addr->GetAddrPort(); ap.has_value() && ap->Port() != 0) {
    // Stored before the host is known, so the port remains even when the text form then fails to
    // split.
    DstPort = ap->Port();
    if (ap->GetAddr().IsValid()) {
      // Host is left alone here, unlike in SetRemoteAddress(), and an earlier Host therefore still
      // wins in String().
      DstIP = ap->GetAddr().Unmap();
      return Error();
    }
    if (auto host = addr->AddrString(); host.has_value()) {
      Host = *host;
      return Error();
    }
  }
  return SetRemoteAddress(addr->String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = netip::SplitHostPort(hostport);
  // Returns before any field is written, so a failed split leaves the record as it was.
  if (!split.ok()) return split.error();
  uint16_t port = 0;
  {
    const std::string& p = split->port;
    unsigned value = 0;
    // from_chars stops at the first character it cannot use: for "80x" ptr is short of the end,
    // and a number too large for unsigned sets ec. "65536" parses fully and is caught by the range
    // test. In each case the port is 0 and the call still succeeds.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // Only plain decimal digits count; anything else (a sign, letters, > 65535) gives 0.
    if (ec == std::errc() && ptr == p.data() + p.size() && !p.empty() && p[0] != '-' && p[0] != '+' &&
        value <= 0xFFFF) {
      port = static_cast<uint16_t>(value);
    }
  }
  // Each branch resets the other field, so exactly one of Host and DstIP describes the new
  // destination.
  if (auto ip = netip::ParseAddr(split->host); ip.ok()) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = split->host;
    DstIP = netip::Addr();
  }
  DstPort = port;
  return Error();
}

std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m) {
  if (m == nullptr) return m;
  if ((m->DNSMode == DNSMapping || m->DNSMode == DNSHosts) && m->DstIP.IsValid()) {
    // Works on a copy because other holders of the record still need Host, for example for
    // RuleHost(). Without a DstIP the record is returned unchanged, since Host is then the only
    // destination.
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

void Metadata::Format(std::string& out, char verb, bool sharp) const {
  const bool goSyntax = sharp && verb == 'v';
  auto addr = [&](const netip::Addr& a) {
    if (!goSyntax) return a.String();
    return a.IsValid() ? Sprintf("netip.MustParseAddr(%q)", a.String()) : std::string("netip.Addr{}");
  };
  auto list = [&](const SharedStrings& l) {
    if (goSyntax) {
      // %#v tells a null list from an empty one, "[]string(nil)" against "[]string{}".
      if (l == nullptr) return std::string("[]string(nil)");
      std::string t = "[]string{";
      for (size_t i = 0; i < l->size(); ++i) t += (i ? ", " : "") + Quote((*l)[i]);
      return t + "}";
    }
    return l == nullptr ? std::string("[]") : Sprintf("%v", *l);
  };
  auto text = [&](const std::string& t) { return goSyntax ? Quote(t) : t; };
  auto raw = [&](const netip::NetAddrPtr& a) {
    if (a == nullptr) return std::string(goSyntax ? "net.Addr(nil)" : "<nil>");
    return goSyntax ? Sprintf("&net.Addr{%q}", a->String()) : a->String();
  };
  auto num = [&](uint64_t v) { return goSyntax ? Sprintf("%#x", v) : Sprintf("%d", v); };
  // Plain %v writes no names, so position alone identifies a value; keep this in the order of the
  // struct's declaration.
  const std::pair<std::string_view, std::string> fields[] = {
      {"NetWork", goSyntax ? Sprintf("%d", NetWork.Value()) : std::string(NetWork.String())},
      {"Type", goSyntax ? Sprintf("%d", Type.Value()) : std::string(Type.String())},
      {"SrcIP", addr(SrcIP)},
      {"DstIP", addr(DstIP)},
      {"SrcGeoIP", list(SrcGeoIP)},
      {"DstGeoIP", list(DstGeoIP)},
      {"SrcIPASN", text(SrcIPASN)},
      {"DstIPASN", text(DstIPASN)},
      {"SrcPort", num(SrcPort)},
      {"DstPort", num(DstPort)},
      {"InIP", addr(InIP)},
      {"InPort", num(InPort)},
      {"InName", text(InName)},
      {"InUser", text(InUser)},
      {"Host", text(Host)},
      {"DNSMode", goSyntax ? Sprintf("%d", DNSMode.Value()) : std::string(DNSMode.String())},
      {"Uid", num(Uid)},
      {"Process", text(Process)},
      {"ProcessPath", text(ProcessPath)},
      {"SpecialProxy", text(SpecialProxy)},
      {"SpecialRules", text(SpecialRules)},
      {"RemoteDst", text(RemoteDst)},
      {"DSCP", num(DSCP)},
      {"RawSrcAddr", raw(RawSrcAddr)},
      {"RawDstAddr", raw(RawDstAddr)},
      {"SniffHost", text(SniffHost)},
  };
  out += goSyntax ? "&constant.Metadata{" : "&{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += goSyntax ? ", " : " ";
    first = false;
    if (goSyntax) {
      out += name;
      out.push_back(':');
    }
    out += value;
  }
  out.push_back('}');
}

void Metadata::WriteJSON(json::Writer& w) const {
  auto list = [&](std::string_view key, const SharedStrings& l) {
    w.Key(key);
    // A list that was never filled becomes null, an empty one becomes [].
    if (l == nullptr) {
      w.Null();
    } else {
      w.Value(*l);
    }
  };
  w.BeginObject();
  w.Member("network", NetWork);
  w.Member("type", Type);
  // MarshalText() gives an empty text for a missing address, where String() would give "invalid
  // IP".
  w.Member("sourceIP", SrcIP.MarshalText());
  w.Member("destinationIP", DstIP.MarshalText());
  list("sourceGeoIP", SrcGeoIP);
  list("destinationGeoIP", DstGeoIP);
  w.Member("sourceIPASN", SrcIPASN);
  w.Member("destinationIPASN", DstIPASN);
  // Ports go out as quoted strings, "443", while uid and dscp are plain numbers; readers of the
  // JSON depend on the difference.
  w.Member("sourcePort", PortText(SrcPort));
  w.Member("destinationPort", PortText(DstPort));
  w.Member("inboundIP", InIP.MarshalText());
  w.Member("inboundPort", PortText(InPort));
  w.Member("inboundName", InName);
  w.Member("inboundUser", InUser);
  w.Member("host", Host);
  w.Member("dnsMode", DNSMode);
  w.Member("uid", Uid);
  w.Member("process", Process);
  w.Member("processPath", ProcessPath);
  w.Member("specialProxy", SpecialProxy);
  w.Member("specialRules", SpecialRules);
  w.Member("remoteDestination", RemoteDst);
  w.Member("dscp", DSCP);
  w.Member("sniffHost", SniffHost);
  w.EndObject();
}

}  // namespace core::constant
