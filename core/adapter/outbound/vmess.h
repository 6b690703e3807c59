// The VMess outbound (proxy type "vmess"): the VMess request over plain TCP,
// TLS, WebSocket, the HTTP/1.1 camouflage, HTTP/2 or a gRPC tunnel. UDP flows
// ride in a stream of their own: plain VMess UDP (one destination), packet
// addresses (every datagram with its own address) or XUDP (a Mux.Cool session
// that names each datagram's address). The carrier option records HTTPOptions
// and HTTP2Options are shared with the VLESS outbound.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/ech.h"
#include "core/adapter/outbound/reality.h"
#include "core/adapter/outbound/trojan.h"
#include "core/transport/vmesslib/vmess.h"

namespace core::gun {
class Client;
}

namespace core::outbound {

// "http-opts".
struct HTTPOptions {
  static constexpr std::string_view kTypeName = "outbound.HTTPOptions";
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static void DescribeFields(structure::FieldList<HTTPOptions>& f) {
    f.Add("Method", R"(proxy:"method,omitempty")", &HTTPOptions::Method);
    f.Add("Path", R"(proxy:"path,omitempty")", &HTTPOptions::Path);
    f.Add("Headers", R"(proxy:"headers,omitempty")", &HTTPOptions::Headers);
  }
};

// "h2-opts".
struct HTTP2Options {
  static constexpr std::string_view kTypeName = "outbound.HTTP2Options";
  std::vector<std::string> Host;
  std::string Path;
  static void DescribeFields(structure::FieldList<HTTP2Options>& f) {
    f.Add("Host", R"(proxy:"host,omitempty")", &HTTP2Options::Host);
    f.Add("Path", R"(proxy:"path,omitempty")", &HTTP2Options::Path);
  }
};

// The authority an "h2" carrier without hosts sends.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

struct VmessOption {
  static constexpr std::string_view kTypeName = "outbound.VmessOption";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  static void DescribeFields(structure::FieldList<VmessOption>& f) {
    f.Embed("BasicOption", &VmessOption::Basic);
    f.Add("Name", R"(proxy:"name")", &VmessOption::Name);
    f.Add("Server", R"(proxy:"server")", &VmessOption::Server);
    f.Add("Port", R"(proxy:"port")", &VmessOption::Port);
    f.Add("UUID", R"(proxy:"uuid")", &VmessOption::UUID);
    f.Add("AlterID", R"(proxy:"alterId")", &VmessOption::AlterID);
    f.Add("Cipher", R"(proxy:"cipher")", &VmessOption::Cipher);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &VmessOption::UDP);
    f.Add("Network", R"(proxy:"network,omitempty")", &VmessOption::Network);
    f.Add("TLS", R"(proxy:"tls,omitempty")", &VmessOption::TLS);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &VmessOption::ALPN);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &VmessOption::SkipCertVerify);
    f.Add("Fingerprint", R"(proxy:"fingerprint,omitempty")", &VmessOption::Fingerprint);
    f.Add("Certificate", R"(proxy:"certificate,omitempty")", &VmessOption::Certificate);
    f.Add("PrivateKey", R"(proxy:"private-key,omitempty")", &VmessOption::PrivateKey);
    f.Add("ServerName", R"(proxy:"servername,omitempty")", &VmessOption::ServerName);
    f.Add("ECHOpts", R"(proxy:"ech-opts,omitempty")", &VmessOption::ECHOpts);
    f.Add("RealityOpts", R"(proxy:"reality-opts,omitempty")", &VmessOption::RealityOpts);
    f.Add("HTTPOpts", R"(proxy:"http-opts,omitempty")", &VmessOption::HTTPOpts);
    f.Add("HTTP2Opts", R"(proxy:"h2-opts,omitempty")", &VmessOption::HTTP2Opts);
    f.Add("GrpcOpts", R"(proxy:"grpc-opts,omitempty")", &VmessOption::GrpcOpts);
    f.Add("WSOpts", R"(proxy:"ws-opts,omitempty")", &VmessOption::WSOpts);
    f.Add("PacketAddr", R"(proxy:"packet-addr,omitempty")", &VmessOption::PacketAddr);
    f.Add("XUDP", R"(proxy:"xudp,omitempty")", &VmessOption::XUDP);
    f.Add("PacketEncoding", R"(proxy:"packet-encoding,omitempty")", &VmessOption::PacketEncoding);
    f.Add("GlobalPadding", R"(proxy:"global-padding,omitempty")", &VmessOption::GlobalPadding);
    f.Add("AuthenticatedLength", R"(proxy:"authenticated-length,omitempty")", &VmessOption::AuthenticatedLength);
    f.Add("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")", &VmessOption::ClientFingerprint);
  }
};

// The carrier an entry asks for, as the VMess and VLESS outbounds share it:
// plain TCP, TLS (or REALITY), WebSocket, the HTTP/1.1 camouflage, HTTP/2 or
// a gRPC tunnel.
struct CarrierOptions {
  std::string Network;
  std::string Server;
  int Port = 0;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::shared_ptr<const RealityConfig> reality;
  std::shared_ptr<const ech::Config> ech;
  // A WebSocket request without TLS and without a "Host" header goes with a
  // random host name and, unless one is configured, a browser User-Agent.
  bool WSDisguise = false;
  // The OpenSSL client records of the TLS step and of the WebSocket carrier,
  // made once (Prepare) so that every dial shares one client context and its
  // session cache; null where a dial builds its own (a browser profile,
  // REALITY, ECH, or settings the trust store refused: the dial reports it).
  std::shared_ptr<const ca::TLSConfig> tlsRecord;
  std::shared_ptr<const ca::TLSConfig> wsTLSRecord;
  void Prepare();

  // The fields of the same names in an entry.
  template <class O>
  static CarrierOptions Of(const O& o) {
    CarrierOptions c;
    c.Network = o.Network;
    c.Server = o.Server;
    c.Port = o.Port;
    c.TLS = o.TLS;
    c.ALPN = o.ALPN;
    c.SkipCertVerify = o.SkipCertVerify;
    c.Fingerprint = o.Fingerprint;
    c.Certificate = o.Certificate;
    c.PrivateKey = o.PrivateKey;
    c.ServerName = o.ServerName;
    c.ClientFingerprint = o.ClientFingerprint;
    c.HTTPOpts = o.HTTPOpts;
    c.HTTP2Opts = o.HTTP2Opts;
    c.GrpcOpts = o.GrpcOpts;
    c.WSOpts = o.WSOpts;
    return c;
  }
  // The TLS server name: "servername", for "ws" then the "Host" header, then
  // the server host.
  std::string TLSServerName() const;
  // The gRPC requests' authority: "servername", else the server's "host:port".
  std::string GrpcAuthority() const;
};

// The carrier step over a stream connected to the server ("grpc": the tunnel
// is returned unchanged). Errors come unwrapped.
awaitable<Result<network::ConnPtr>> StreamCarrier(Context ctx, network::ConnPtr c, const CarrierOptions& o);

// "network: grpc": the pool of HTTP/2 connections to addr (through dialer)
// the tunnels ride; TLS inside it with "tls". A failed dial reads "%s connect
// error: %s".
std::shared_ptr<gun::Client> NewCarrierGrpc(const CarrierOptions& o, std::shared_ptr<constant::Dialer> dialer,
                                            std::string addr);

class Vmess final : public Base, public std::enable_shared_from_this<Vmess> {
 public:
  struct Parts {
    std::shared_ptr<vmess::Client> client;
    CarrierOptions carrier;
    std::shared_ptr<constant::Dialer> dialer;
    // "network: grpc": the pool of HTTP/2 connections the tunnels ride.
    std::shared_ptr<gun::Client> grpc;
  };
  Vmess(BaseOption base, VmessOption option, Parts parts)
      : Base(std::move(base)), option_(std::move(option)), parts_(std::move(parts)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gRPC pool's connections.
  Error Close() override;
  // The carrier, then the VMess request, over a stream already connected to
  // the server. For UDP the result is a packet connection (Object::AsPacketConn)
  // or a stream of datagrams to the flow's destination. Errors come unwrapped.
  awaitable<Result<network::ObjectPtr>> StreamConnContext(Context ctx, network::ConnPtr c,
                                                          const constant::Metadata& metadata);

  const VmessOption& Option() const { return option_; }
  // The carrier's TLS server name and the gRPC authority, for tests.
  std::string TLSServerName() const { return parts_.carrier.TLSServerName(); }
  std::string GrpcAuthority() const { return parts_.carrier.GrpcAuthority(); }

 private:
  awaitable<Result<network::ConnPtr>> Reach(Context ctx);
  awaitable<Result<network::ObjectPtr>> streamConnContext(Context ctx, network::ConnPtr c,
                                                          const constant::Metadata& metadata);
  awaitable<Result<network::ObjectPtr>> handshake(network::ConnPtr c, const constant::Metadata& metadata, bool early);

  VmessOption option_;
  Parts parts_;
};

// Builds the outbound: the library's errors ("vmess: unsupported security
// type: %s"), then REALITY's and ECH's, unchanged.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// The XUDP global id of a flow: GlobalID of "ip:port" for a valid source, else
// eight zero bytes.
std::array<uint8_t, 8> FlowGlobalID(const constant::Metadata& metadata);

// A packet connection over a stream of datagrams to one destination: a write
// to any other address fails with "udp packet dropped due to mismatched remote
// address"; every read reports that destination.
network::PacketConnPtr NewVmessPacketConn(network::ConnPtr conn, network::AddrPtr remote);

// The tunnel's view of an XUDP session of mux over stream: each datagram
// with its own address (a name as a SocksaddrAddr); one from no address is
// dropped. Closing it closes the session, the mux and the stream.
network::PacketConnPtr NewXUDPPacketConn(std::shared_ptr<vmess::MuxClient> mux, listener::sing::PacketConnPtr session,
                                         network::ConnPtr stream);
// The tunnel's view of a stream of datagrams to the packet-address marker:
// every datagram carries its own address; one without a usable address is
// dropped.
network::PacketConnPtr NewPacketAddrPacketConn(network::ConnPtr datagrams);
// The same over a library packet connection of datagrams to the marker,
// riding stream (closed with it).
network::PacketConnPtr NewPacketAddrPacketConn(listener::sing::PacketConnPtr datagrams, network::ConnPtr stream);

}  // namespace core::outbound
