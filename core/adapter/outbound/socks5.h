// The SOCKS5 outbound (proxy type "socks5"), optionally behind TLS: streams
// with CONNECT, UDP flows with UDP ASSOCIATE over a control stream that lives
// exactly as long as the flow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/chain.h"
#include "core/transport/socks5/socks5.h"

namespace core::outbound {

struct Socks5Option {
  static constexpr std::string_view kTypeName = "outbound.Socks5Option";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static void DescribeFields(structure::FieldList<Socks5Option>& f) {
    f.Embed("BasicOption", &Socks5Option::Basic);
    f.Add("Name", R"(proxy:"name")", &Socks5Option::Name);
    f.Add("Server", R"(proxy:"server")", &Socks5Option::Server);
    f.Add("Port", R"(proxy:"port")", &Socks5Option::Port);
    f.Add("UserName", R"(proxy:"username,omitempty")", &Socks5Option::UserName);
    f.Add("Password", R"(proxy:"password,omitempty")", &Socks5Option::Password);
    f.Add("TLS", R"(proxy:"tls,omitempty")", &Socks5Option::TLS);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &Socks5Option::UDP);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &Socks5Option::SkipCertVerify);
    f.Add("Fingerprint", R"(proxy:"fingerprint,omitempty")", &Socks5Option::Fingerprint);
    f.Add("Certificate", R"(proxy:"certificate,omitempty")", &Socks5Option::Certificate);
    f.Add("PrivateKey", R"(proxy:"private-key,omitempty")", &Socks5Option::PrivateKey);
  }
};

class Socks5 final : public Base, public std::enable_shared_from_this<Socks5> {
 public:
  Socks5(BaseOption base, Socks5Option option, std::shared_ptr<const ca::TLSConfig> tls,
         std::shared_ptr<constant::Dialer> dialer);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // TLS (when on), then the CONNECT handshake, on a stream already connected to the proxy.
  awaitable<Result<network::ConnPtr>> StreamConnContext(Context ctx, network::ConnPtr conn,
                                                        const constant::Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override { return ProtocolProxyInfo(*this, option_.Basic); }

 private:
  // Credentials only when "username" is set; an empty password goes as an empty field.
  std::optional<socks5::User> Credentials() const;

  Socks5Option option_;
  std::shared_ptr<constant::Dialer> dialer_;
  std::vector<Stage> tls_;     // the TLS stage, or none
  std::vector<Stage> stages_;  // tls_, then the CONNECT handshake
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// The relay of a UDP ASSOCIATE reply's bound address: an IPv4 or IPv6 address
// with its port; none for a host name or anything malformed.
std::optional<netip::AddrPort> socksBoundRelay(const socks5::Addr& bound);  // NOLINT: the system's name

// One UDP flow through a SOCKS5 relay: datagrams carry the SOCKS UDP header,
// and closing the flow closes the control stream (and the reverse, through the
// watcher the outbound starts).
class socksPacketConn final : public network::PacketConn {  // NOLINT: the system's name
 public:
  socksPacketConn(network::PacketConnPtr pc, netip::AddrPort relay, network::ConnPtr control);
  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;
  Error Close() override;
  network::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(network::Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return pc_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return pc_; }

 private:
  network::PacketConnPtr pc_;
  network::AddrPtr relay_;
  network::ConnPtr control_;
};

}  // namespace core::outbound
