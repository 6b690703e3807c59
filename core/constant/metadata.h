// Connection metadata: one record per accepted connection or UDP flow, filled
// field by field by the inbound, repaired by the tunnel, read by rules and
// outbounds, kept by the connection registry and published as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/netip/net_addr.h"
#include "core/common/netip/netip.h"
#include "core/constant/dns.h"
#include "core/constant/enum_value.h"

namespace core::constant {

// Transport of a connection.
class NetWork : public EnumValue<NetWork> {
 public:
  static constexpr std::string_view kTypeName = "constant.NetWork";
  using EnumValue::EnumValue;
  // "tcp", "udp", "all"; "invalid" for other values.
  std::string_view String() const;
};
inline constexpr NetWork TCP{0};
inline constexpr NetWork UDP{1};
inline constexpr NetWork ALLNet{2};

// The kind of inbound that accepted a connection.
class Type : public EnumValue<Type> {
 public:
  static constexpr std::string_view kTypeName = "constant.Type";
  using EnumValue::EnumValue;
  // Display text ("HTTP", "Socks5", ...); "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr Type HTTP{0};
inline constexpr Type HTTPS{1};
inline constexpr Type SOCKS4{2};
inline constexpr Type SOCKS5{3};
inline constexpr Type SHADOWSOCKS{4};
inline constexpr Type SNELL{5};
inline constexpr Type VMESS{6};
inline constexpr Type VLESS{7};
inline constexpr Type REDIR{8};
inline constexpr Type TPROXY{9};
inline constexpr Type TROJAN{10};
inline constexpr Type TUNNEL{11};
inline constexpr Type TUN{12};
inline constexpr Type TUIC{13};
inline constexpr Type HYSTERIA2{14};
inline constexpr Type ANYTLS{15};
inline constexpr Type MIERU{16};
inline constexpr Type SUDOKU{17};
inline constexpr Type TRUSTTUNNEL{18};
// Connections the core itself opens through the tunnel.
inline constexpr Type INNER{19};

// Reads the upper-case parse text of an inbound kind ("SOCKS5", "TUN"), compared
// exactly; others fail with "unknown type: %s".
Result<Type> ParseType(std::string_view text);

// Address kind, in the SOCKS address-type numbering.
class AddrType : public EnumValue<AddrType, uint8_t> {
 public:
  static constexpr std::string_view kTypeName = "constant.AddrType";
  using EnumValue::EnumValue;
  // "IPv4", "DomainName", "IPv6"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr AddrType AtypIPv4{1};
inline constexpr AddrType AtypDomainName{3};
inline constexpr AddrType AtypIPv6{4};

// A list of texts shared between copies of a record; null until first filled.
// Stages that fill a list assign a new one rather than change a shared list.
using SharedStrings = std::shared_ptr<const std::vector<std::string>>;

struct Metadata {
  constant::NetWork NetWork;
  constant::Type Type;
  netip::Addr SrcIP;
  netip::Addr DstIP;
  SharedStrings SrcGeoIP;
  SharedStrings DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  netip::Addr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  netip::NetAddrPtr RawSrcAddr;
  netip::NetAddrPtr RawDstAddr;
  std::string SniffHost;

  // "host:port" of the destination; host is Host, else DstIP's text, else "<nil>".
  std::string RemoteAddress() const;
  // "ip:port" of the source; "invalid IP" as host when there is no source address.
  std::string SourceAddress() const;
  // The source as log lines name it, with process and uid when known.
  std::string SourceDetail() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  constant::AddrType AddrType() const;
  // The name domain rules match: SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  std::string String() const;
  // Destination (source) address unmapped, with its port; an empty address stays empty.
  netip::AddrPort AddrPort() const { return netip::AddrPort(DstIP.Unmap(), DstPort); }
  netip::AddrPort SourceAddrPort() const { return netip::AddrPort(SrcIP.Unmap(), SrcPort); }
  // For udp with a destination address: the UDP address of the unmapped
  // destination and port; null otherwise.
  std::shared_ptr<netip::IPPortAddr> UDPAddr() const;
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }
  // Exchanges source and destination address, port, ASN and geo codes.
  void SwapSrcDst();

  // Fills the destination from an address object; a null address changes nothing.
  Error SetRemoteAddr(const netip::NetAddrPtr& addr);
  // Fills the destination from "host:port"; fails only when the text does not split.
  Error SetRemoteAddress(std::string_view hostport);

  // %#v: the record in Go syntax with its type and every field name and value;
  // %v: the field values in order.
  void Format(std::string& out, char verb, bool sharp) const;

  // The JSON object of the record (the raw address fields are never written).
  void WriteJSON(json::Writer& w) const;
  std::string MarshalJSON() const { return json::Marshal(*this); }
};

// For a redir-host or hosts record with a destination address: a copy without
// Host (so an outbound dials the address); otherwise the record itself.
std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m);

}  // namespace core::constant
