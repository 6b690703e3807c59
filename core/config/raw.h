// The configuration document as written: RawConfig holds every key of
// "config.yaml" with its type and built-in default. UnmarshalRawConfig lays a
// document over the defaults; WriteJSON gives the form the "getConfig" action
// answers with.
//
// Lists and maps whose default is "none" are optionals: absent (JSON null) is not
// the same as present and empty (JSON [] or {}).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/netip/netip.h"
#include "core/common/structure/value.h"
#include "core/component/process/process.h"
#include "core/config/fields.h"
#include "core/constant/dns.h"
#include "core/constant/tun.h"
#include "core/listener/config/tun.h"
#include "core/log/level.h"
#include "core/tunnel/mode.h"

namespace core::config {

using StringList = std::optional<std::vector<std::string>>;
using PrefixList = std::optional<std::vector<netip::Prefix>>;

// The version text of the core, as the default User-Agent shows it.
inline constexpr std::string_view kCoreVersion = "1.10.0";

// A port forward: a map with "network", "address", "target", "proxy", or one text of
// three or four comma-separated items (network, address, target, optionally proxy).
struct PortForward {
  // Only the text form limits these to tcp and udp; a map may hold other names, or none.
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  // Empty when the text has three items or the map has no such key.
  std::string Proxy;

  // Both readers replace the whole record on success and leave it alone on failure.
  Error ReadValue(const structure::Value& v);
  // Reads the one-text form.
  Error UnmarshalText(std::string_view text);
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

// The origins start absent here; DefaultRawConfig sets them to the single entry "*". A record made
// directly therefore differs from the one in the default configuration.
struct RawCors {
  StringList AllowOrigins;
  bool AllowPrivateNetwork = true;
  template <class V>
  void Visit(V& v) {
    // Each call names a document key and its field. Without further arguments the JSON uses the
    // same key and writes the field even when it is empty.
    v("allow-origins", AllowOrigins);
    v("allow-private-network", AllowPrivateNetwork);
  }
};

// DefaultRawConfig makes ipcidr and geosite present and empty but leaves domain absent, so by
// default the JSON shows [] for the first two and null for the third.
struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  StringList IPCIDR;
  StringList Domain;
  StringList GeoSite;
  template <class V>
  void Visit(V& v) {
    v("geoip", GeoIP);
    v("geoip-code", GeoIPCode);
    v("ipcidr", IPCIDR);
    v("domain", Domain);
    v("geosite", GeoSite);
  }
};

// The scalars get their defaults here, the lists in DefaultRawConfig. The fallback list, the
// proxy-server and direct name servers and both policies stay absent until the document sets them.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  StringList NameServer;
  StringList Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMapping;
  // Kept as text, unlike the parsed prefixes of lan-allowed-ips, so its type does not ensure that
  // it is a valid prefix.
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  StringList FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterBlackList;
  int FakeIPTTL = 1;
  StringList DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  // The values stay untyped trees, so code that uses a policy must check the shape of each value
  // itself.
  std::optional<OrderedMap<structure::Value>> NameServerPolicy;
  StringList ProxyServerNameserver;
  std::optional<OrderedMap<structure::Value>> ProxyServerNameserverPolicy;
  StringList DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("prefer-h3", PreferH3);
    v("ipv6", IPv6);
    v("ipv6-timeout", IPv6Timeout);
    v("use-hosts", UseHosts);
    v("use-system-hosts", UseSystemHosts);
    v("respect-rules", RespectRules);
    v("nameserver", NameServer);
    v("fallback", Fallback);
    v("fallback-filter", FallbackFilter);
    v("listen", Listen);
    v("enhanced-mode", EnhancedMode);
    v("fake-ip-range", FakeIPRange);
    v("fake-ip-range6", FakeIPRange6);
    v("fake-ip-filter", FakeIPFilter);
    v("fake-ip-filter-mode", FakeIPFilterMode);
    v("fake-ip-ttl", FakeIPTTL);
    v("default-nameserver", DefaultNameserver);
    v("cache-algorithm", CacheAlgorithm);
    v("cache-max-size", CacheMaxSize);
    v("nameserver-policy", NameServerPolicy);
    v("proxy-server-nameserver", ProxyServerNameserver);
    v("proxy-server-nameserver-policy", ProxyServerNameserverPolicy);
    v("direct-nameserver", DirectNameServer);
    v("direct-nameserver-follow-policy", DirectNameServerFollowPolicy);
  }
};

// Off by default, but server, port and interval already have values, so a document can turn it on
// with enable alone.
struct RawNTP {
  bool Enable = false;
  std::string Server = "time.apple.com";
  int Port = 123;
  int Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("server", Server);
    v("port", Port);
    v("interval", Interval);
    v("dialer-proxy", DialerProxy);
    v("write-to-system", WriteToSystem);
  }
};

// The "tun" section as the document writes it: the TUN record over the section's
// own defaults, without the IPv4 addresses (the parse derives them).
struct RawTun : listener::config::Tun {
  // A constructor is needed because a derived record cannot give inherited members new defaults in
  // their declarations. It runs after the base is built, so these four values replace the base's
  // own.
  RawTun() {
    Stack = constant::TunGvisor;
    AutoRoute = true;
    AutoDetectInterface = true;
    RecvMsgX = true;
  }
  template <class V>
  void Visit(V& v) {
    // The keys come from the base record, so there is no second list to keep in step here.
    VisitFields(v, false);
  }
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  StringList Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  StringList ALPN;
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("listen", Listen);
    v("token", Token);
    // The nullptr keeps the document key for the JSON, and kOmitEmpty drops the field from the
    // JSON when it is empty or zero. With the defaults, cwnd is 0 and is left out, while
    // max-idle-time is 15000 and is written. If a document sets max-idle-time to 0, the JSON has
    // no such key.
    v("users", Users, nullptr, kOmitEmpty);
    v("certificate", Certificate);
    v("private-key", PrivateKey);
    v("congestion-controller", CongestionController, nullptr, kOmitEmpty);
    v("max-idle-time", MaxIdleTime, nullptr, kOmitEmpty);
    v("authentication-timeout", AuthenticationTimeout, nullptr, kOmitEmpty);
    v("alpn", ALPN, nullptr, kOmitEmpty);
    v("max-udp-relay-packet-size", MaxUdpRelayPacketSize, nullptr, kOmitEmpty);
    v("cwnd", CWND, nullptr, kOmitEmpty);
  }
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  StringList Bypass;
  bool DnsRedirect = true;
  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("inbound-interface", InboundInterface);
    v("bypass", Bypass);
    v("dns-redirect", DnsRedirect);
  }
};

struct RawExperimental {
  StringList Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
  template <class V>
  void Visit(V& v) {
    // The third argument renames the key in the JSON: quic-go-disable-gso in the document becomes
    // QUICGoDisableGSO there. Changing it changes what readers of the JSON see, not what a
    // document may say.
    v("fingerprints", Fingerprints, "Fingerprints");
    v("quic-go-disable-gso", QUICGoDisableGSO, "QUICGoDisableGSO");
    v("quic-go-disable-ecn", QUICGoDisableECN, "QUICGoDisableECN");
    v("dialer-ip4p-convert", IP4PEnable, "IP4PEnable");
  }
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  template <class V>
  void Visit(V& v) {
    v("store-selected", StoreSelected);
    v("store-fake-ip", StoreFakeIP);
  }
};

// The addresses are set here rather than in DefaultRawConfig, so even a record made directly has
// all four.
struct RawGeoXUrl {
  std::string GeoIp = "https://github.com/gorsel-quorl/geodata/releases/download/latest/geoip.dat";
  std::string Mmdb = "https://github.com/gorsel-quorl/geodata/releases/download/latest/geoip.quorldb";
  std::string ASN = "https://github.com/gorsel-quorl/geodata/releases/download/latest/GeoLite2-ASN.mmdb";
  std::string GeoSite = "https://github.com/gorsel-quorl/geodata/releases/download/latest/geosite.dat";
  template <class V>
  void Visit(V& v) {
    v("geoip", GeoIp);
    v("mmdb", Mmdb);
    v("asn", ASN);
    v("geosite", GeoSite);
  }
};

struct RawSniffingConfig {
  StringList Ports;
  // Has three states: absent, false and true. The optional lets later code tell a key that was not
  // written from an explicit false.
  std::optional<bool> OverrideDest;
  template <class V>
  void Visit(V& v) {
    v("ports", Ports);
    v("override-destination", OverrideDest);
  }
};

// There are two override-destination keys: the one here always has a value, while the one in an
// entry of sniff may be absent.
struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  StringList Sniffing;
  StringList ForceDomain;
  StringList SkipSrcAddress;
  StringList SkipDstAddress;
  StringList SkipDomain;
  // Read from port-whitelist, not ports; the ports key belongs to the entries of sniff. The items
  // are held as text, not numbers.
  StringList Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::optional<std::map<std::string, RawSniffingConfig>> Sniff;
  template <class V>
  void Visit(V& v) {
    v("enable", Enable);
    v("override-destination", OverrideDest);
    v("sniffing", Sniffing);
    v("force-domain", ForceDomain);
    v("skip-src-address", SkipSrcAddress);
    v("skip-dst-address", SkipDstAddress);
    v("skip-domain", SkipDomain);
    v("port-whitelist", Ports);
    v("force-dns-mapping", ForceDnsMapping);
    v("parse-pure-ip", ParsePureIp);
    v("sniff", Sniff);
  }
};

// The texts start empty and the list absent. Nothing in this record loads or checks the
// certificates and keys.
struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  StringList CustomTrustCert;
  template <class V>
  void Visit(V& v) {
    v("certificate", Certificate);
    v("private-key", PrivateKey);
    v("client-auth-type", ClientAuthType);
    v("client-auth-cert", ClientAuthCert);
    v("ech-key", EchKey);
    v("custom-certifactes", CustomTrustCert);
  }
};

struct RawGorselForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  template <class V>
  void Visit(V& v) {
    v("append-system-dns", AppendSystemDNS);
    v("ui-subtitle-pattern", UiSubtitlePattern);
  }
};

using OptionMap = structure::Value;  // one configuration map, as the decoder reads it

// Defaults that are simple constants are set here; lists that must start present, the User-Agent
// text and the current geodata mode are set by DefaultRawConfig. Start from that function when the
// real defaults are needed, since RawConfig{} lacks them.
struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  StringList Authentication;
  PrefixList SkipAuthPrefixes;
  // DefaultRawConfig fills this with the whole IPv4 and IPv6 ranges. The prefix lists before and
  // after it stay absent unless the document sets them.
  PrefixList LanAllowedIPs;
  PrefixList LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL = "https://github.com/gorsel-quorl/dashboard/archive/refs/heads/gh-pages.zip";
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  std::optional<std::vector<PortForward>> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  // DefaultRawConfig replaces this false with the process's current mode.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessStrict;
  std::string GlobalClientFingerprint;
  // Filled by DefaultRawConfig from kCoreVersion, so a new version text changes it as well.
  std::string GlobalUA;
  bool ETagSupport = true;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  // A std::map, so parseProxies walks the providers in name order, whatever their order in the
  // document.
  std::optional<std::map<std::string, OptionMap>> ProxyProvider;
  std::optional<std::map<std::string, OptionMap>> RuleProvider;
  // A list, because order counts: parseProxies gives the index in its errors and keeps this order
  // in the name list.
  std::optional<std::vector<OptionMap>> Proxy;
  // Groups may be written in any order. parseProxies sorts a copy so that groups come after those
  // they list, and rejects cycles.
  std::optional<std::vector<OptionMap>> ProxyGroup;
  StringList Rule;
  std::optional<std::map<std::string, std::vector<std::string>>> SubRules;
  std::optional<std::vector<OptionMap>> Listeners;
  std::optional<std::map<std::string, structure::Value>> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  // Its IPv6 address and DNS hijack defaults come from DefaultRawConfig, the others from RawTun
  // and its base.
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawGorselForAndroid GorselForAndroid;

  // This list ties keys to fields. A field added to the record but not here is missing from the
  // JSON and is not reached by any visitor. The method is not const, so a visitor may also assign
  // to the fields.
  template <class V>
  void Visit(V& v) {
    v("port", Port);
    v("socks-port", SocksPort);
    v("redir-port", RedirPort);
    v("tproxy-port", TProxyPort);
    v("mixed-port", MixedPort);
    v("ss-config", ShadowSocksConfig);
    v("vmess-config", VmessConfig);
    v("inbound-tfo", InboundTfo);
    v("inbound-mptcp", InboundMPTCP);
    v("authentication", Authentication);
    v("skip-auth-prefixes", SkipAuthPrefixes);
    v("lan-allowed-ips", LanAllowedIPs);
    v("lan-disallowed-ips", LanDisAllowedIPs);
    v("allow-lan", AllowLan);
    v("bind-address", BindAddress);
    v("mode", Mode);
    v("unified-delay", UnifiedDelay);
    v("log-level", LogLevel);
    v("ipv6", IPv6);
    v("external-controller", ExternalController);
    v("external-controller-pipe", ExternalControllerPipe);
    v("external-controller-unix", ExternalControllerUnix);
    v("external-controller-tls", ExternalControllerTLS);
    v("external-controller-cors", ExternalControllerCors);
    v("external-ui", ExternalUI);
    v("external-ui-url", ExternalUIURL);
    v("external-ui-name", ExternalUIName);
    v("external-doh-server", ExternalDohServer);
    v("secret", Secret);
    v("interface-name", Interface);
    v("routing-mark", RoutingMark);
    v("tunnels", Tunnels);
    v("geo-auto-update", GeoAutoUpdate);
    v("geo-update-interval", GeoUpdateInterval);
    v("geodata-mode", GeodataMode);
    v("geodata-loader", GeodataLoader);
    v("geosite-matcher", GeositeMatcher);
    v("tcp-concurrent", TCPConcurrent);
    v("find-process-mode", FindProcessMode);
    v("global-client-fingerprint", GlobalClientFingerprint);
    v("global-ua", GlobalUA);
    v("etag-support", ETagSupport);
    v("keep-alive-idle", KeepAliveIdle);
    v("keep-alive-interval", KeepAliveInterval);
    v("disable-keep-alive", DisableKeepAlive);
    v("proxy-providers", ProxyProvider);
    v("rule-providers", RuleProvider);
    v("proxies", Proxy);
    v("proxy-groups", ProxyGroup);
    // The document key is rules, but the JSON shows the list under rule.
    v("rules", Rule, "rule");
    v("sub-rules", SubRules);
    v("listeners", Listeners);
    v("hosts", Hosts);
    v("dns", DNS);
    v("ntp", NTP);
    v("tun", Tun);
    v("tuic-server", TuicServer);
    v("iptables", IPTables);
    v("experimental", Experimental);
    v("profile", Profile);
    v("geox-url", GeoXUrl);
    v("sniffer", Sniffer);
    v("tls", TLS);
    v("gorsel-for-android", GorselForAndroid);
  }

  // Writes the fields in the order in which Visit names them.
  void WriteJSON(json::Writer& w) const;
  std::string JSON() const;
};

// The process's current geodata mode, the default of "geodata-mode". The live
// settings keep it current; false until a configuration sets it.
void SetDefaultGeodataMode(bool on);
// Read each time DefaultRawConfig runs, so records made earlier keep the mode they started with.
bool DefaultGeodataMode();

// A fresh record of the defaults; every call makes new lists and maps.
RawConfig DefaultRawConfig();

// Decrypts armored input, then reads the YAML document over the defaults.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

}  // namespace core::config
