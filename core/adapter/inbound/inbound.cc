/*
 * Builds the metadata record that travels with an accepted connection or datagram. A SOCKS-form
 * target goes through Base into ParseSocksAddr, while the host text given to NewHTTPS is split
 * here and handed to SetRemoteAddress. The builders then reach ApplyPrepended, which reads the
 * source and inbound addresses before the additions run, so an addition can replace either. The
 * With functions return closures that hold their value until a builder runs them on a record. The
 * state shared between calls is the set of interned names, guarded by its own mutex.
 */
#include "core/adapter/inbound/inbound.h"

#include <cctype>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/common/netip/netip.h"

namespace core::inbound {
namespace {

using constant::Metadata;

// A scratch record filled from an address object; none when it does not parse.
std::optional<Metadata> Parse(const network::AddrPtr& addr) {
  if (!addr) return std::nullopt;
  Metadata m;
  // A returned error counts as true, so a failed parse gives none and not a half-filled record.
  if (m.SetRemoteAddr(addr)) return std::nullopt;
  return m;
}

// Big-endian: bytes 0x01 0xbb give 256 + 187 = 443. The caller must have checked that at + 1 is
// inside b.
uint16_t Port(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(b[at]) << 8) | b[at + 1]);
}

// The one stored copy of a listener's name (or its rules' or proxy's): the additions
// below hold a pointer to it, which std::function keeps inline, so the list of
// additions that every connection of a listener copies costs no allocation per name.
// The names come from the configuration, so the set stays as small as it is; a name
// once seen is kept for the process's life.
const std::string* Interned(std::string name) {
  static std::mutex mu;
  // Never deleted, so the pointers held by additions stay good even while the process shuts down.
  static auto* names = new std::unordered_set<std::string>();
  std::lock_guard g(mu);
  // For a name already present, insert returns the existing element. The set is node-based, so a
  // rehash does not move its strings and earlier pointers remain valid.
  return &*names->insert(std::move(name)).first;
}

// The network and type are set even when the target does not parse.
void Base(std::span<const uint8_t> target, Metadata& m, constant::NetWork net, constant::Type type) {
  ParseSocksAddr(target, m);
  m.NetWork = net;
  m.Type = type;
}

// The source and inbound addresses, then the additions, in that order (as if
// WithSrcAddr and WithInAddr led the list), without building the list.
void ApplyPrepended(Metadata& m, const network::AddrPtr& src, const network::AddrPtr& in,
                    const std::vector<Addition>& additions);

}  // namespace

const Addition Placeholder = [](Metadata&) {};

void ApplyAdditions(Metadata& metadata, const std::vector<Addition>& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (a) a(metadata);
  }
}

void ParseIPPort(const network::AddrPtr& addr, netip::Addr& ip, uint16_t& port) {
  if (!addr) return;
  if (auto ap = network::SocketAddrPortOf(addr.get())) {
    ip = ap->GetAddr().Unmap();
    port = ap->Port();
    return;
  }
  auto s = Parse(addr);
  if (!s) return;
  // SetRemoteAddr fills destination fields, so the result is read from there whichever side of the
  // connection addr describes.
  ip = s->DstIP;
  port = s->DstPort;
}

namespace {

void ApplyPrepended(Metadata& m, const network::AddrPtr& src, const network::AddrPtr& in,
                    const std::vector<Addition>& additions) {
  ParseIPPort(src, m.SrcIP, m.SrcPort);
  ParseIPPort(in, m.InIP, m.InPort);
  ApplyAdditions(m, additions);
}
}  // namespace

Addition WithSrcAddr(network::AddrPtr addr) {
  // The closure shares ownership of the address and parses it at each run, not here.
  return [addr = std::move(addr)](Metadata& m) { ParseIPPort(addr, m.SrcIP, m.SrcPort); };
}

Addition WithInAddr(network::AddrPtr addr) {
  return [addr = std::move(addr)](Metadata& m) { ParseIPPort(addr, m.InIP, m.InPort); };
}

Addition WithDstAddr(network::AddrPtr addr) {
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

Addition WithInName(std::string name) {
  return [name = Interned(std::move(name))](Metadata& m) { m.InName = *name; };
}
Addition WithInUser(std::string user) {
  // Held by value, so the copy goes away with its closure; an interned one would stay for the life
  // of the process.
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = Interned(std::move(name))](Metadata& m) { m.SpecialRules = *name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = Interned(std::move(name))](Metadata& m) { m.SpecialProxy = *name; };
}

void ParseSocksAddr(std::span<const uint8_t> b, Metadata& m) {
  if (b.empty()) return;
  switch (b[0]) {
    case 1:
      // One type byte, four address bytes and two port bytes make 7, with the port at offset 5.
      if (b.size() < 7) return;
      m.DstIP = netip::Addr::From4({b[1], b[2], b[3], b[4]});
      m.DstPort = Port(b, 5);
      break;
    case 3: {
      if (b.size() < 2) return;
      size_t n = b[1];
      // Type, length byte, n name bytes and two port bytes make n + 4. For "a.com" n is 5, so 9
      // bytes are needed and the port starts at offset 7.
      if (b.size() < n + 4) return;
      std::string host(reinterpret_cast<const char*>(b.data() + 2), n);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m.Host = std::move(host);
      // n is still the length on the wire; the host may be shorter by now, so its size would give
      // the wrong offset.
      m.DstPort = Port(b, n + 2);
      break;
    }
    case 4: {
      // One type byte, sixteen address bytes and two port bytes.
      if (b.size() < 19) return;
      std::array<uint8_t, 16> a{};
      std::copy(b.begin() + 1, b.begin() + 17, a.begin());
      m.DstIP = netip::Addr::From16(a);
      m.DstPort = Port(b, 17);
      break;
    }
    default:
      return;
  }
  if (m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
}

std::pair<network::ConnPtr, constant::MetadataPtr> NewSocket(const socks5::Addr& target, network::ConnPtr conn,
                                                              constant::Type type,
                                                              const std::vector<Addition>& additions) {
  auto m = std::make_shared<Metadata>();
  Base(target.Bytes(), *m, constant::TCP, type);
  // The addresses are read before conn is moved into the result.
  ApplyPrepended(*m, conn->RemoteAddr(), conn->LocalAddr(), additions);
  return {std::move(conn), m};
}

std::pair<network::ConnPtr, constant::MetadataPtr> NewSocketWithUser(const socks5::Addr& target,
                                                                      network::ConnPtr conn, constant::Type type,
                                                                      const std::vector<Addition>& additions,
                                                                      std::string user) {
  auto r = NewSocket(target, std::move(conn), type, additions);
  // Set after the additions have run, so it wins over a WithInUser among them, and the caller's
  // list need not be copied to append one.
  r.second->InUser = std::move(user);
  return r;
}

std::pair<network::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5::Addr& target, network::ConnPtr source,
                                                            network::ConnPtr conn, std::vector<Addition> additions) {
  auto m = std::make_shared<Metadata>();
  Base(target.Bytes(), *m, constant::TCP, constant::HTTP);
  // All addresses come from source, the client's connection; conn is only passed on and is not
  // asked for its own.
  m->RawSrcAddr = source->RemoteAddr();
  m->RawDstAddr = source->LocalAddr();
  ApplyPrepended(*m, source->RemoteAddr(), source->LocalAddr(), additions);
  return {std::move(conn), m};
}

std::pair<network::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string requestHost, network::ConnPtr conn,
                                                             std::vector<Addition> additions) {
  auto m = std::make_shared<Metadata>();
  // Split at the last ':' when only digits follow, drop the brackets.
  std::string host = requestHost;
  std::string port;
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string tail = host.substr(colon + 1);
    bool digits = true;
    for (char c : tail) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      port = tail;
      host.resize(colon);
    }
  }
  // The brackets go because JoinHostPort puts them back around an IPv6 host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (port.empty()) port = "80";
  (void)m->SetRemoteAddress(netip::JoinHostPort(host, port));
  m->NetWork = constant::TCP;
  m->Type = constant::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  ApplyPrepended(*m, conn->RemoteAddr(), conn->LocalAddr(), additions);
  return {std::move(conn), m};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                    constant::UDPPacketPtr packet,
                                                                    constant::Type type,
                                                                    std::vector<Addition> additions) {
  auto m = std::make_shared<Metadata>();
  Base(target.Bytes(), *m, constant::UDP, type);
  m->RawSrcAddr = packet->LocalAddr();
  // A target given by name has no IP yet, so its raw destination stays null.
  if (m->DstIP.IsValid()) m->RawDstAddr = m->UDPAddr();
  network::AddrPtr in;
  // The cast gives null for a packet that does not carry its inbound address. Then in stays null,
  // and ParseIPPort leaves InIP and InPort as they were.
  if (auto* withIn = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) in = withIn->InAddr();
  ApplyPrepended(*m, packet->LocalAddr(), in, additions);
  return {std::move(packet), m};
}

}  // namespace core::inbound
