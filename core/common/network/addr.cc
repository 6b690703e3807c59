#include "core/common/network/addr.h"

#include <charconv>

namespace core::network {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  } else {
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  }
  std::string_view p = text.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

std::optional<boost::asio::ip::address_v4> As4(const IPAddress& ip) {
  if (ip.is_v4()) return ip.to_v4();
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return std::nullopt;
}

std::string IPString(const IPAddress& ip) {
  if (auto v4 = As4(ip)) return v4->to_string();
  auto v6 = ip.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

std::string IPPortAddr::String() const {
  std::string host;
  if (ip_) {
    host = IPString(*ip_);
    if (!zone_.empty()) host += "%" + zone_;
  }
  return JoinHostPort(host, port_);
}

namespace {
template <class Ep>
std::pair<IPAddress, std::string> SplitZone(const Ep& ep) {
  IPAddress a = ep.address();
  std::string zone;
  if (a.is_v6() && a.to_v6().scope_id() != 0) zone = std::to_string(a.to_v6().scope_id());
  return {a, zone};
}
}  // namespace

AddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& ep) {
  auto [a, zone] = SplitZone(ep);
  return std::make_shared<TCPAddr>(a, ep.port(), zone);
}

AddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& ep) {
  auto [a, zone] = SplitZone(ep);
  return std::make_shared<UDPAddr>(a, ep.port(), zone);
}

std::shared_ptr<const UDPAddr> NewUDPAddr(std::optional<IPAddress> ip, uint16_t port, std::string zone) {
  return std::make_shared<UDPAddr>(std::move(ip), port, std::move(zone));
}

std::string Socksaddr::String() const {
  if (addr) return JoinHostPort(IPString(*addr), port);
  return JoinHostPort(fqdn, port);
}

AddrPtr Socksaddr::UDPAddr() const {
  if (!addr) return nullptr;
  return std::make_shared<network::UDPAddr>(*addr, port);
}

Socksaddr Socksaddr::FromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  Socksaddr s;
  s.addr = ep.address();
  s.port = ep.port();
  return s;
}

}  // namespace core::network
