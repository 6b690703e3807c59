// The VLESS outbound (proxy type "vless"): the VLESS request over the carriers
// the VMess outbound has (plain TCP, TLS or REALITY, WebSocket, the HTTP/1.1
// camouflage, HTTP/2, a gRPC tunnel). UDP flows ride in a stream of their
// own: XUDP by default (a Mux.Cool session, command 3 with no address),
// packet addresses, or plain VLESS UDP to one destination.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/vmess.h"
#include "core/transport/vless/vless.h"

namespace core::vless::encryption {
class ClientInstance;
}  // namespace core::vless::encryption

namespace core::outbound {

struct VlessOption {
  static constexpr std::string_view kTypeName = "outbound.VlessOption";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::map<std::string, std::string> WSHeaders;  // accepted, not used
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  static void DescribeFields(structure::FieldList<VlessOption>& f) {
    f.Embed("BasicOption", &VlessOption::Basic);
    f.Add("Name", R"(proxy:"name")", &VlessOption::Name);
    f.Add("Server", R"(proxy:"server")", &VlessOption::Server);
    f.Add("Port", R"(proxy:"port")", &VlessOption::Port);
    f.Add("UUID", R"(proxy:"uuid")", &VlessOption::UUID);
    f.Add("Flow", R"(proxy:"flow,omitempty")", &VlessOption::Flow);
    f.Add("TLS", R"(proxy:"tls,omitempty")", &VlessOption::TLS);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &VlessOption::ALPN);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &VlessOption::UDP);
    f.Add("PacketAddr", R"(proxy:"packet-addr,omitempty")", &VlessOption::PacketAddr);
    f.Add("XUDP", R"(proxy:"xudp,omitempty")", &VlessOption::XUDP);
    f.Add("PacketEncoding", R"(proxy:"packet-encoding,omitempty")", &VlessOption::PacketEncoding);
    f.Add("Encryption", R"(proxy:"encryption,omitempty")", &VlessOption::Encryption);
    f.Add("Network", R"(proxy:"network,omitempty")", &VlessOption::Network);
    f.Add("ECHOpts", R"(proxy:"ech-opts,omitempty")", &VlessOption::ECHOpts);
    f.Add("RealityOpts", R"(proxy:"reality-opts,omitempty")", &VlessOption::RealityOpts);
    f.Add("HTTPOpts", R"(proxy:"http-opts,omitempty")", &VlessOption::HTTPOpts);
    f.Add("HTTP2Opts", R"(proxy:"h2-opts,omitempty")", &VlessOption::HTTP2Opts);
    f.Add("GrpcOpts", R"(proxy:"grpc-opts,omitempty")", &VlessOption::GrpcOpts);
    f.Add("WSOpts", R"(proxy:"ws-opts,omitempty")", &VlessOption::WSOpts);
    f.Add("WSHeaders", R"(proxy:"ws-headers,omitempty")", &VlessOption::WSHeaders);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &VlessOption::SkipCertVerify);
    f.Add("Fingerprint", R"(proxy:"fingerprint,omitempty")", &VlessOption::Fingerprint);
    f.Add("Certificate", R"(proxy:"certificate,omitempty")", &VlessOption::Certificate);
    f.Add("PrivateKey", R"(proxy:"private-key,omitempty")", &VlessOption::PrivateKey);
    f.Add("ServerName", R"(proxy:"servername,omitempty")", &VlessOption::ServerName);
    f.Add("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")", &VlessOption::ClientFingerprint);
  }
};

class Vless final : public Base, public std::enable_shared_from_this<Vless> {
 public:
  struct Parts {
    std::shared_ptr<const vless::Client> client;
    CarrierOptions carrier;
    std::shared_ptr<constant::Dialer> dialer;
    std::shared_ptr<gun::Client> grpc;  // "network: grpc"
    std::shared_ptr<vless::encryption::ClientInstance> encryption;  // null when off
  };
  Vless(BaseOption base, VlessOption option, Parts parts)
      : Base(std::move(base)), option_(std::move(option)), parts_(std::move(parts)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gRPC pool's connections.
  Error Close() override;
  // The carrier, then the VLESS request, over a stream already connected to
  // the server. For UDP the result is the packet connection
  // (Object::AsPacketConn). Errors come unwrapped.
  awaitable<Result<network::ObjectPtr>> StreamConnContext(Context ctx, network::ConnPtr c,
                                                          const constant::Metadata& metadata);

  const VlessOption& Option() const { return option_; }
  const vless::Client& Client() const { return *parts_.client; }
  std::string TLSServerName() const { return parts_.carrier.TLSServerName(); }
  std::string GrpcAuthority() const { return parts_.carrier.GrpcAuthority(); }

 private:
  awaitable<Result<network::ConnPtr>> Reach(Context ctx);
  Result<network::ObjectPtr> handshake(network::ConnPtr c, const constant::Metadata& metadata);

  VlessOption option_;
  Parts parts_;
};

// Builds the outbound: "unsupported xtls flow type: %s", then REALITY's and
// ECH's errors, unchanged. The Vision flow, the encryption layer and the
// "xhttp" network are refused as not built yet.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

// The destination a request asks for: a name (when the metadata has a host
// or no IP) with its length byte, an IPv4 address, or else 16 IPv6 bytes (an
// IPv4-mapped address included); mux only for UDP.
vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool mux);

}  // namespace core::outbound
