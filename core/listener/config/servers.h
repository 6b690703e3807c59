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

// One element of ShadowTLS::Users. Nested records have a WriteJSON that appends to the caller's
// writer, while the servers have a String that returns the finished text.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  void WriteJSON(json::Writer& w) const;
};

// Used twice in ShadowTLS: for the single Handshake and as the value type of the map by server
// name. Both members are written even when empty, as {"Dest":"","Proxy":""}.
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  void WriteJSON(json::Writer& w) const;
};

// Written under "shadow-tls" even while Enable is false, so a changed password in a disabled
// record still makes the server's text differ.
struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  // The optional keeps absent and empty apart: nullopt gives "Users":null and an empty vector
  // gives "Users":[], so the two count as different configurations.
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  // Absent gives null here as well. Inserting z.test before b.test still writes b.test first, so
  // insertion order never makes two records differ.
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  void WriteJSON(json::Writer& w) const;
};

// The KCP transport of the Shadowsocks server: "enable" and the KCP tunnel settings
// at the same level.
struct KcpTun {
  // The keys of this record are lower case, so this one is "enable", while the ShadowTLS and
  // SimpleObfs records beside it write "Enable". Zero numbers are written too, not left out.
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
  // Written under the key "nc"; the key cannot be derived from the member's name.
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;
  void WriteJSON(json::Writer& w) const;
};

// An aggregate that callers fill by position, as in {true, "tls"}. Reordering the members would
// change both the text and the meaning of such initialisers.
struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  void WriteJSON(json::Writer& w) const;
};

// Has no "if set" members: a default record still writes every key. The plain members use their
// field names as keys, the nested records use "mux-option", "shadow-tls", "kcp-tun" and
// "simple-obfs".
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // The config:: qualifier is needed because the member has the same name as its type; without it
  // the name would change meaning inside the class. The members below follow the same pattern.
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  // Zero is written as "AlterID":0.
  int64_t AlterID = 0;
  void WriteJSON(json::Writer& w) const;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  // The order of the users is part of the text, since this is a list and not a map sorted by name.
  std::optional<std::vector<VmessUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Present in the text even when unused, with its absent lists as null and its two fallback
  // limits as zeros.
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

// Uses hyphenated lower-case keys, and most members are "if set". A default record writes just
// enable, listen, certificate, private-key, ech-key and mux-option.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  // A plain vector is enough here: an empty list is left out of the text, so there is no null form
  // to keep apart from [].
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  // Zero leaves the key out, so a given 0 and a missing value are the same configuration. The
  // other numbers of this record behave alike.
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

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  // Left out when empty, unlike in TuicServer and TrustTunnelServer, which write "ech-key":"".
  std::string EchKey;
  // Written only when true; TrojanServer and VlessServer write their AllowInsecure even when
  // false.
  bool AllowInsecure = false;
  std::string PaddingScheme;
  std::string String() const;
};

// A Hysteria2 server's registration with a rendezvous server (every member if set).
struct Hysteria2RealmOption {
  // False leaves the key out, so a default record is written as {}, and the Hysteria2 server then
  // shows "realm-opts":{}.
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
  void WriteJSON(json::Writer& w) const;
};

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  // Both packet sizes are left out at zero, even when Obfs itself is set.
  int64_t ObfsMinPacketSize = 0;
  int64_t ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  config::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  // The four windows are written after the nested mux-option and realm-opts records, each only
  // when it is not zero. A window of 1 << 20 appears as 1048576.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  std::string String() const;
};

// The rendezvous server.
struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;
  // Written even when empty, unlike the Token of Hysteria2RealmOption, which is "if set".
  std::string Token;
  int64_t MaxRealms = 0;
  int64_t MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;
  std::string String() const;
};

struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  // Optional so that a given zero survives: 0 writes "padding-min":0, while nullopt leaves the key
  // out.
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  std::optional<int64_t> HandshakeTimeoutSecond;
  // Has three states: absent leaves the key out, and false and true are both written. Making it a
  // plain bool would lose the given false.
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TrojanUser {
  std::string Username;
  std::string Password;
  void WriteJSON(json::Writer& w) const;
};

struct TrojanSSOption {
  // The key is "Enabled" here, not "Enable" as in the server record around it.
  bool Enabled = false;
  std::string Method;
  std::string Password;
  void WriteJSON(json::Writer& w) const;
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<TrojanUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  config::RealityConfig RealityConfig;
  // Written under "MuxOption" in this record, where the other servers that carry multiplex
  // settings use "mux-option".
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  std::string String() const;
};

// Carries no multiplex settings. Its ech-key is written even when empty, while network, cwnd and
// the other later members appear only when set.
struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  void WriteJSON(json::Writer& w) const;
};

// Every member is written, empty or not. Limits such as ScMaxEachPostBytes are strings, so their
// unset form is "" and not 0.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  void WriteJSON(json::Writer& w) const;
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VlessUser>> Users;
  std::string Decryption;
  std::string WsPath;
  // Its place is part of the text: it is written between WsPath and GrpcServiceName, and moving it
  // would change the text of every VLESS server.
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

}  // namespace core::listener::config
