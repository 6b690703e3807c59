// Named inbounds: the entries of the "listeners" section. Each kind is an option
// record (filled from the entry's map by the "inbound" field tag, BaseOption's keys
// first) and a listener object built from it. The listener manager keeps the
// objects by name and keeps one running across a reload while its record is Equal
// to the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/ranges.h"
#include "core/component/auth/auth.h"
#include "core/constant/listener.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/config/servers.h"

namespace core::listener::inbound {

// The metadata inbound package's names, so that `inbound::Addition` means the same
// in the listener tree whether or not this package is in view.
using core::inbound::Addition;
using Additions = std::vector<Addition>;

// The keys every kind shares, at the top level of the entry's map.
struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;

  static constexpr std::string_view kTypeName = "inbound.BaseOption";
  static void DescribeFields(structure::FieldList<BaseOption>& f);
  // The members of the record's JSON text (field names), inside an open object.
  void WriteFields(json::Writer& w) const;
  Additions MakeAdditions() const;
};

// One local user of a kind that authenticates.
struct AuthUser {
  std::string Username;
  std::string Password;
  static constexpr std::string_view kTypeName = "inbound.AuthUser";
  static void DescribeFields(structure::FieldList<AuthUser>& f);
  void WriteJSON(json::Writer& w) const;
};

// Absent (null) and empty ([]) differ: absent means the global users of the
// classic ports, empty means no authentication.
using AuthUsers = std::optional<std::vector<AuthUser>>;

// The store the HTTP, SOCKS and mixed listeners consult: the global store for an
// absent list (it follows later "authentication" changes), none for an empty one,
// an own store for a list (the last password of a name wins).
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  static constexpr std::string_view kTypeName = "inbound.RealityLimitFallback";
  static void DescribeFields(structure::FieldList<RealityLimitFallback>& f);
};

// The REALITY settings of the HTTP, SOCKS and mixed kinds ("reality-config").
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static constexpr std::string_view kTypeName = "inbound.RealityConfig";
  static void DescribeFields(structure::FieldList<RealityConfig>& f);
  void WriteJSON(json::Writer& w) const;
  config::RealityConfig Build() const;
};

// The option groups the protocol-server kinds embed; Build copies each, field for
// field, into the record its consumer takes (maps and lists as fresh copies).
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static constexpr std::string_view kTypeName = "inbound.BrutalOptions";
  static void DescribeFields(structure::FieldList<BrutalOptions>& f);
  void WriteJSON(json::Writer& w) const;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static constexpr std::string_view kTypeName = "inbound.MuxOption";
  static void DescribeFields(structure::FieldList<MuxOption>& f);
  void WriteJSON(json::Writer& w) const;
  config::MuxOption Build() const;
};

// "kcp-tun": "enable" is required when the map is present.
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
  static constexpr std::string_view kTypeName = "inbound.KcpTun";
  static void DescribeFields(structure::FieldList<KcpTun>& f);
  void WriteJSON(json::Writer& w) const;
  config::KcpTun Build() const;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  static constexpr std::string_view kTypeName = "inbound.ShadowTLSHandshakeOptions";
  static void DescribeFields(structure::FieldList<ShadowTLSHandshakeOptions>& f);
  void WriteJSON(json::Writer& w) const;
  config::ShadowTLSHandshakeOptions Build() const { return {Dest, Proxy}; }
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  static constexpr std::string_view kTypeName = "inbound.ShadowTLSUser";
  static void DescribeFields(structure::FieldList<ShadowTLSUser>& f);
  void WriteJSON(json::Writer& w) const;
  config::ShadowTLSUser Build() const { return {Name, Password}; }
};

// "shadow-tls": "enable" is required when the map is present.
struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static constexpr std::string_view kTypeName = "inbound.ShadowTLS";
  static void DescribeFields(structure::FieldList<ShadowTLS>& f);
  void WriteJSON(json::Writer& w) const;
  config::ShadowTLS Build() const;
};

// What every kind's option record is to the manager. Equal compares the kinds and
// the records' JSON texts (field names, declaration order, maps sorted, absent lists
// null), so any change of a field, of a list's order or of the kind restarts.
class Option : public constant::InboundConfig {
 public:
  // The "type" text of the kind.
  virtual std::string_view Kind() const = 0;
  virtual const BaseOption& Base() const = 0;
  virtual BaseOption& Base() = 0;
  // The record's JSON text by field names.
  virtual std::string optionToString() const = 0;  // NOLINT(readability-identifier-naming)
  std::string Name() const override { return Base().NameStr; }
  bool Equal(const constant::InboundConfig& other) const override;
};
using OptionPtr = std::shared_ptr<Option>;

// The parsed BaseOption: the listen address and the port list.
struct BaseParts {
  netip::Addr listenAddr;
  utils::IntRanges<uint16_t> ports;
};

// Checks "listen" (an IP literal; empty becomes "0.0.0.0", written back into the
// record) and "port" (a port list; empty or "*" is one address with port 0).
Result<BaseParts> NewBase(BaseOption& option);

// "host:port" for every port of the list in order, joined with ","; the host in
// brackets for IPv6; host + ":0" for an empty list; a range stops at 65535.
std::string RawAddressOf(const netip::Addr& addr, const utils::IntRanges<uint16_t>& ports);

// What a kind opened: a listener seen by its address and close.
class Opened {
 public:
  virtual ~Opened() = default;
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
};
using OpenedPtr = std::shared_ptr<Opened>;

// The shared part of every listener object.
class Base : public constant::InboundListener {
 public:
  Base(OptionPtr config, BaseParts parts);
  std::string Name() const override { return name_; }
  std::string RawAddress() const override;
  std::string Address() const override { return RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::InboundHandlerPtr) override { return {}; }
  Error Close() override { return {}; }
  // The three additions: in-name, special rules, special proxy.
  Additions MakeAdditions() const { return config_->Base().MakeAdditions(); }

 protected:
  // RawAddress split on ",".
  std::vector<std::string> Addresses() const;

  OptionPtr config_;
  std::string name_;
  netip::Addr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

// ---- the local kinds ----

// "http", "socks" and "mixed": users, TLS and REALITY (and UDP for the last two).
struct HTTPOption final : Option {
  BaseOption Base_;
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig RealityCfg;

  static constexpr std::string_view kTypeName = "inbound.HTTPOption";
  static void DescribeFields(structure::FieldList<HTTPOption>& f);
  std::string_view Kind() const override { return "http"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

struct SocksOption : Option {
  BaseOption Base_;
  AuthUsers Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig RealityCfg;

  static constexpr std::string_view kTypeName = "inbound.SocksOption";
  template <class R>
  static void Describe(structure::FieldList<R>& f);
  static void DescribeFields(structure::FieldList<SocksOption>& f) { Describe(f); }
  std::string_view Kind() const override { return "socks"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

struct MixedOption final : SocksOption {
  static constexpr std::string_view kTypeName = "inbound.MixedOption";
  static void DescribeFields(structure::FieldList<MixedOption>& f) { Describe(f); }
  std::string_view Kind() const override { return "mixed"; }
};

struct RedirOption final : Option {
  BaseOption Base_;
  static constexpr std::string_view kTypeName = "inbound.RedirOption";
  static void DescribeFields(structure::FieldList<RedirOption>& f);
  std::string_view Kind() const override { return "redir"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

struct TProxyOption final : Option {
  BaseOption Base_;
  bool UDP = false;
  static constexpr std::string_view kTypeName = "inbound.TProxyOption";
  static void DescribeFields(structure::FieldList<TProxyOption>& f);
  std::string_view Kind() const override { return "tproxy"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

struct TunnelOption final : Option {
  BaseOption Base_;
  std::vector<std::string> Network;
  std::string Target;
  static constexpr std::string_view kTypeName = "inbound.TunnelOption";
  static void DescribeFields(structure::FieldList<TunnelOption>& f);
  std::string_view Kind() const override { return "tunnel"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// The listener objects. Listen opens one listener (and its UDP half) per address of
// the port list; a failure closes what this call opened (stream listeners first)
// and is returned unchanged. Close closes stream listeners, then UDP ones, and joins
// their failures one per line.
class Listeners : public Base {
 public:
  using Base::Base;
  std::string Address() const override;
  Error Close() override;

 protected:
  // Closes what Listen opened so far, ignoring failures, and returns e.
  Error Rollback(Error e);
  // The close message of a stream listener ("close tcp listener %s err: %w").
  virtual const char* StreamCloseFormat() const { return "close tcp listener %s err: %w"; }

  std::vector<OpenedPtr> stream_;
  std::vector<OpenedPtr> packet_;
};

class HTTP final : public Listeners {
 public:
  HTTP(std::shared_ptr<HTTPOption> config, BaseParts parts) : Listeners(config, std::move(parts)), option_(config) {}
  Error Listen(constant::InboundHandlerPtr tunnel) override;

 private:
  std::shared_ptr<HTTPOption> option_;
};

class Socks : public Listeners {
 public:
  Socks(std::shared_ptr<SocksOption> config, BaseParts parts)
      : Listeners(config, std::move(parts)), option_(config), udp_(config->UDP) {}
  Error Listen(constant::InboundHandlerPtr tunnel) override;

 protected:
  virtual bool IsMixed() const { return false; }
  std::shared_ptr<SocksOption> option_;
  bool udp_;
};

class Mixed final : public Socks {
 public:
  using Socks::Socks;

 protected:
  bool IsMixed() const override { return true; }
};

class Redir final : public Listeners {
 public:
  using Listeners::Listeners;
  Error Listen(constant::InboundHandlerPtr tunnel) override;

 protected:
  const char* StreamCloseFormat() const override { return "close redir listener %s err: %w"; }
};

class TProxy final : public Listeners {
 public:
  TProxy(std::shared_ptr<TProxyOption> config, BaseParts parts)
      : Listeners(config, std::move(parts)), udp_(config->UDP) {}
  Error Listen(constant::InboundHandlerPtr tunnel) override;

 private:
  bool udp_;
};

class Tunnel final : public Listeners {
 public:
  Tunnel(std::shared_ptr<TunnelOption> config, BaseParts parts)
      : Listeners(config, std::move(parts)), option_(config) {}
  Error Listen(constant::InboundHandlerPtr tunnel) override;
  std::string Address() const override;

 private:
  std::shared_ptr<TunnelOption> option_;
};

// ---- the protocol-server kinds ----

// "simple-obfs" of the Shadowsocks kind.
struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  static constexpr std::string_view kTypeName = "inbound.SimpleObfs";
  static void DescribeFields(structure::FieldList<SimpleObfs>& f);
  void WriteJSON(json::Writer& w) const;
  config::SimpleObfs Build() const { return {Enable, Mode}; }
};

// "shadowsocks": "password" and "cipher" required, "udp" on by default.
struct ShadowSocksOption final : Option {
  BaseOption Base_;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  inbound::MuxOption MuxOption;
  inbound::ShadowTLS ShadowTLS;
  inbound::KcpTun KcpTun;
  inbound::SimpleObfs SimpleObfs;
  static constexpr std::string_view kTypeName = "inbound.ShadowSocksOption";
  static void DescribeFields(structure::FieldList<ShadowSocksOption>& f);
  std::string_view Kind() const override { return "shadowsocks"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// "trojan": "users" required, each with its "password".
struct TrojanUser {
  std::string Username;
  std::string Password;
  static constexpr std::string_view kTypeName = "inbound.TrojanUser";
  static void DescribeFields(structure::FieldList<TrojanUser>& f);
  void WriteJSON(json::Writer& w) const;
};

// "ss-option": a Shadowsocks AEAD layer under the Trojan protocol.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static constexpr std::string_view kTypeName = "inbound.TrojanSSOption";
  static void DescribeFields(structure::FieldList<TrojanSSOption>& f);
  void WriteJSON(json::Writer& w) const;
};

struct TrojanOption final : Option {
  BaseOption Base_;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  RealityConfig RealityCfg;
  inbound::MuxOption MuxOption;
  inbound::TrojanSSOption TrojanSSOption;
  static constexpr std::string_view kTypeName = "inbound.TrojanOption";
  static void DescribeFields(structure::FieldList<TrojanOption>& f);
  std::string_view Kind() const override { return "trojan"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// "vmess": "users" required, each with a "uuid"; the TLS key group, the
// carriers' "ws-path" and "grpc-service-name", "reality-config", "mux-option".
struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  static constexpr std::string_view kTypeName = "inbound.VmessUser";
  static void DescribeFields(structure::FieldList<VmessUserOption>& f);
  void WriteJSON(json::Writer& w) const;
};

struct VmessOption final : Option {
  BaseOption Base_;
  std::vector<VmessUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig RealityCfg;
  inbound::MuxOption MuxOption;
  static constexpr std::string_view kTypeName = "inbound.VmessOption";
  static void DescribeFields(structure::FieldList<VmessOption>& f);
  std::string_view Kind() const override { return "vmess"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// "vless": "users" required, each with a "uuid"; "decryption", the carriers
// ("ws-path", "grpc-service-name", "xhttp-config"), the TLS key group,
// "allow-insecure", "reality-config", "mux-option".
struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static constexpr std::string_view kTypeName = "inbound.VlessUser";
  static void DescribeFields(structure::FieldList<VlessUserOption>& f);
  void WriteJSON(json::Writer& w) const;
};

// "xhttp-config": the HTTP-split transport's settings; Build copies every
// field.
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
  static constexpr std::string_view kTypeName = "inbound.XHTTPConfig";
  static void DescribeFields(structure::FieldList<XHTTPConfig>& f);
  void WriteJSON(json::Writer& w) const;
  config::XHTTPConfig Build() const;
};

struct VlessOption final : Option {
  BaseOption Base_;
  std::vector<VlessUserOption> Users;
  std::string Decryption;
  std::string WsPath;
  inbound::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  RealityConfig RealityCfg;
  inbound::MuxOption MuxOption;
  static constexpr std::string_view kTypeName = "inbound.VlessOption";
  static void DescribeFields(structure::FieldList<VlessOption>& f);
  std::string_view Kind() const override { return "vless"; }
  const BaseOption& Base() const override { return Base_; }
  BaseOption& Base() override { return Base_; }
  std::string optionToString() const override;
};

// A running protocol server as a named inbound holds it: its socket addresses
// in the server's order, and its close.
class ServerHandle {
 public:
  virtual ~ServerHandle() = default;
  virtual std::vector<std::string> AddrList() const = 0;
  virtual Error Close() = 0;
};
using ServerHandlePtr = std::shared_ptr<ServerHandle>;

// The protocol servers' constructors, installed by the composition root (the
// servers sit above this package). A kind whose maker is missing fails to
// listen with "listener type %s is not available in this build".
struct ServerMakers {
  std::function<Result<ServerHandlePtr>(const config::ShadowsocksServer&, constant::InboundHandlerPtr, Additions)>
      shadowsocks;
  std::function<Result<ServerHandlePtr>(const config::TrojanServer&, constant::InboundHandlerPtr, Additions)> trojan;
  std::function<Result<ServerHandlePtr>(const config::VmessServer&, constant::InboundHandlerPtr, Additions)> vmess;
  std::function<Result<ServerHandlePtr>(const config::VlessServer&, constant::InboundHandlerPtr, Additions)> vless;
};
void SetServerMakers(ServerMakers makers);

// The shared part of the kinds a protocol server runs: the running server's
// handle, its addresses and its close.
class ServerBase : public Base {
 public:
  using Base::Base;
  // The server's addresses joined with ","; empty before Listen.
  std::string Address() const override;
  Error Close() override;

 protected:
  // Starts the server with `make` (the composition root's maker of `kind`), a
  // copy of the record and the three additions; logs "<title>[name] proxy
  // listening at: ..." once it runs.
  template <class Record>
  Error Serve(const std::function<Result<ServerHandlePtr>(const Record&, constant::InboundHandlerPtr, Additions)>& make,
              const Record& record, std::string_view kind, std::string_view title,
              constant::InboundHandlerPtr tunnel);

  ServerHandlePtr l_;
};

// A server kind's option and the server record built from it.
template <class O, class R>
class ServerInbound : public ServerBase {
 public:
  ServerInbound(std::shared_ptr<O> config, BaseParts parts)
      : ServerBase(config, std::move(parts)), option_(std::move(config)) {}
  const R& ServerRecord() const { return record_; }

 protected:
  std::shared_ptr<O> option_;
  R record_;
};

class ShadowSocks final : public ServerInbound<ShadowSocksOption, config::ShadowsocksServer> {
 public:
  ShadowSocks(std::shared_ptr<ShadowSocksOption> config, BaseParts parts);
  // Starts the server with a copy of the record and the three additions.
  Error Listen(constant::InboundHandlerPtr tunnel) override;
};

Result<constant::InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option);

class Trojan final : public ServerInbound<TrojanOption, config::TrojanServer> {
 public:
  Trojan(std::shared_ptr<TrojanOption> config, BaseParts parts);
  Error Listen(constant::InboundHandlerPtr tunnel) override;
};

Result<constant::InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> option);

class Vmess final : public ServerInbound<VmessOption, config::VmessServer> {
 public:
  Vmess(std::shared_ptr<VmessOption> config, BaseParts parts);
  Error Listen(constant::InboundHandlerPtr tunnel) override;
};

Result<constant::InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> option);

class Vless final : public ServerInbound<VlessOption, config::VlessServer> {
 public:
  Vless(std::shared_ptr<VlessOption> config, BaseParts parts);
  Error Listen(constant::InboundHandlerPtr tunnel) override;
};

Result<constant::InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> option);

Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option);
Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option);
Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option);
Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option);

}  // namespace core::listener::inbound
