// The Trojan outbound (proxy type "trojan"): the Trojan request over TLS, over
// a WebSocket inside TLS, or over a gRPC tunnel, optionally inside a
// Shadowsocks layer; UDP flows ride in a stream (command 3). The carrier
// option records WSOptions and GrpcOptions are shared with the VMess and
// VLESS outbounds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/ech.h"
#include "core/adapter/outbound/reality.h"
#include "core/component/ca/tls_config.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/trojan/trojan.h"

namespace core::gun {
class Transport;
}

namespace core::outbound {

// "ws-opts".
struct WSOptions {
  static constexpr std::string_view kTypeName = "outbound.WSOptions";
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void DescribeFields(structure::FieldList<WSOptions>& f) {
    f.Add("Path", R"(proxy:"path,omitempty")", &WSOptions::Path);
    f.Add("Headers", R"(proxy:"headers,omitempty")", &WSOptions::Headers);
    f.Add("MaxEarlyData", R"(proxy:"max-early-data,omitempty")", &WSOptions::MaxEarlyData);
    f.Add("EarlyDataHeaderName", R"(proxy:"early-data-header-name,omitempty")", &WSOptions::EarlyDataHeaderName);
    f.Add("V2rayHttpUpgrade", R"(proxy:"v2ray-http-upgrade,omitempty")", &WSOptions::V2rayHttpUpgrade);
    f.Add("V2rayHttpUpgradeFastOpen", R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")",
          &WSOptions::V2rayHttpUpgradeFastOpen);
  }
};

// "grpc-opts".
struct GrpcOptions {
  static constexpr std::string_view kTypeName = "outbound.GrpcOptions";
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static void DescribeFields(structure::FieldList<GrpcOptions>& f) {
    f.Add("GrpcServiceName", R"(proxy:"grpc-service-name,omitempty")", &GrpcOptions::GrpcServiceName);
    f.Add("GrpcUserAgent", R"(proxy:"grpc-user-agent,omitempty")", &GrpcOptions::GrpcUserAgent);
    f.Add("PingInterval", R"(proxy:"ping-interval,omitempty")", &GrpcOptions::PingInterval);
    f.Add("MaxConnections", R"(proxy:"max-connections,omitempty")", &GrpcOptions::MaxConnections);
    f.Add("MinStreams", R"(proxy:"min-streams,omitempty")", &GrpcOptions::MinStreams);
    f.Add("MaxStreams", R"(proxy:"max-streams,omitempty")", &GrpcOptions::MaxStreams);
  }
  // The request path: "/" + name + "/Tun" ("GunService" when empty), or a
  // name that begins with "/" as it is.
  std::string ServicePath() const;
};

// "ss-opts": a Shadowsocks AEAD layer under the Trojan request.
struct TrojanSSOption {
  static constexpr std::string_view kTypeName = "outbound.TrojanSSOption";
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static void DescribeFields(structure::FieldList<TrojanSSOption>& f) {
    f.Add("Enabled", R"(proxy:"enabled,omitempty")", &TrojanSSOption::Enabled);
    f.Add("Method", R"(proxy:"method,omitempty")", &TrojanSSOption::Method);
    f.Add("Password", R"(proxy:"password,omitempty")", &TrojanSSOption::Password);
  }
};

struct TrojanOption {
  static constexpr std::string_view kTypeName = "outbound.TrojanOption";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  static void DescribeFields(structure::FieldList<TrojanOption>& f) {
    f.Embed("BasicOption", &TrojanOption::Basic);
    f.Add("Name", R"(proxy:"name")", &TrojanOption::Name);
    f.Add("Server", R"(proxy:"server")", &TrojanOption::Server);
    f.Add("Port", R"(proxy:"port")", &TrojanOption::Port);
    f.Add("Password", R"(proxy:"password")", &TrojanOption::Password);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &TrojanOption::ALPN);
    f.Add("SNI", R"(proxy:"sni,omitempty")", &TrojanOption::SNI);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &TrojanOption::SkipCertVerify);
    f.Add("Fingerprint", R"(proxy:"fingerprint,omitempty")", &TrojanOption::Fingerprint);
    f.Add("Certificate", R"(proxy:"certificate,omitempty")", &TrojanOption::Certificate);
    f.Add("PrivateKey", R"(proxy:"private-key,omitempty")", &TrojanOption::PrivateKey);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &TrojanOption::UDP);
    f.Add("Network", R"(proxy:"network,omitempty")", &TrojanOption::Network);
    f.Add("ECHOpts", R"(proxy:"ech-opts,omitempty")", &TrojanOption::ECHOpts);
    f.Add("RealityOpts", R"(proxy:"reality-opts,omitempty")", &TrojanOption::RealityOpts);
    f.Add("GrpcOpts", R"(proxy:"grpc-opts,omitempty")", &TrojanOption::GrpcOpts);
    f.Add("WSOpts", R"(proxy:"ws-opts,omitempty")", &TrojanOption::WSOpts);
    f.Add("SSOpts", R"(proxy:"ss-opts,omitempty")", &TrojanOption::SSOpts);
    f.Add("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")", &TrojanOption::ClientFingerprint);
  }
};

class Trojan final : public Base, public std::enable_shared_from_this<Trojan> {
 public:
  struct Parts {
    trojan::KeyBytes key{};
    std::optional<shadowsocks::Cipher> ss;
    std::shared_ptr<const RealityConfig> reality;
    std::shared_ptr<const ech::Config> ech;
    std::shared_ptr<constant::Dialer> dialer;
    // Plain TLS (no browser hello, REALITY or ECH): one client record for every
    // dial, so that its OpenSSL context is made once and sessions resume.
    std::shared_ptr<const ca::TLSConfig> tls;
    // "network: ws": the TLS record under the WebSocket, one for every dial
    // for the same reason.
    std::shared_ptr<ca::TLSConfig> wsTLS;
    // "network: grpc": the tunnels' HTTP/2 connections.
    std::shared_ptr<gun::Transport> grpc;
  };
  Trojan(BaseOption base, TrojanOption option, Parts parts)
      : Base(std::move(base)), option_(std::move(option)), parts_(std::move(parts)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // Command 3 in a stream of its own; every datagram names its destination.
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gRPC transport's connections.
  Error Close() override;
  // The carrier (TLS, or WebSocket in TLS), then the request, over a stream
  // already connected to the server. Errors come unwrapped.
  awaitable<Result<network::ConnPtr>> StreamConnContext(Context ctx, network::ConnPtr c, const constant::Metadata& metadata);

  const TrojanOption& Option() const { return option_; }

 private:
  // The stream to the server: "%s connect error: %w" on failure.
  awaitable<Result<network::ConnPtr>> Reach(Context ctx);
  awaitable<Result<network::ConnPtr>> streamConnContext(Context ctx, network::ConnPtr c, const constant::Metadata& metadata);

  TrojanOption option_;
  Parts parts_;
};

// Builds the outbound: "empty password" for "ss-opts" without one, the
// REALITY, ECH and cipher errors unchanged.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace core::outbound
