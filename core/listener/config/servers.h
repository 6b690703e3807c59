// The records of the protocol servers that the general settings and the named
// inbounds describe. Each server record's String is its JSON text (members in
// declaration order, "if set" members left out when empty, nested records always
// written, maps by sorted key, an absent always-written list null and an empty one
// []): two records are the same configuration exactly when their texts are equal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json/json.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/sing/sing.h"

namespace core::listener::config {

using MuxOption = sing::MuxOption;

// The REALITY record as the server texts write it (under its field names).
void WriteReality(json::Writer& w, const RealityConfig& c);
// The bridge's multiplex settings as the server texts write them.
void WriteMux(json::Writer& w, const MuxOption& m);

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  void WriteJSON(json::Writer& w) const;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  void WriteJSON(json::Writer& w) const;
};

struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  void WriteJSON(json::Writer& w) const;
};

// The KCP transport of the Shadowsocks server: "enable" and the KCP tunnel settings
// at the same level.
struct KcpTun {
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t RateLimit = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;
  void WriteJSON(json::Writer& w) const;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  void WriteJSON(json::Writer& w) const;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  void WriteJSON(json::Writer& w) const;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VmessUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  std::string String() const;
  // The same configuration: the same text.
  friend bool operator==(const TuicServer& a, const TuicServer& b) { return a.String() == b.String(); }
};

}  // namespace core::listener::config
