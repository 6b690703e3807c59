// The parsed configuration: Config is what one parse of "config.yaml" builds and
// the apply step takes over. Parse (bytes) and ParseRawConfig (a read record) build
// it step by step in a fixed order and stop at the first error, whose text reaches
// the caller unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/utils/ranges.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/trie/trie.h"
#include "core/component/resolver/resolver.h"
#include "core/config/raw.h"
#include "core/constant/adapters.h"
#include "core/constant/listener.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/dns/transform.h"

namespace core::config {

// The TUN inbound's record: the "tun" keys, and the IPv4 address the parse gives it.
using Tun = listener::config::Tun;

// The TUIC server's record: the "tuic-server" keys and the settings the section lacks.
struct TuicServer : RawTuicServer {
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxDatagramFrameSize = 0;
  std::string BBRProfile;
  // The raw section's keys are visited first, so a visitor meets them ahead of the five added
  // here. Those five pass kOmitEmpty, which the inbound's own keys below do not.
  template <class V>
  void Visit(V& v) {
    RawTuicServer::Visit(v);
    v("client-auth-type", ClientAuthType, nullptr, kOmitEmpty);
    v("client-auth-cert", ClientAuthCert, nullptr, kOmitEmpty);
    v("ech-key", EchKey, nullptr, kOmitEmpty);
    v("max-datagram-frame-size", MaxDatagramFrameSize, nullptr, kOmitEmpty);
    v("bbr-profile", BBRProfile, nullptr, kOmitEmpty);
  }
};

// General::Visit calls this type's Visit directly instead of nesting it under a key, so these key
// names share one level with the general ones and must stay distinct from them.
struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  // The type is written with its namespace because the member has the same name: inside the struct
  // a bare Tun would mean the member from here on. The other members named after their types
  // follow the same pattern.
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  StringList Authentication;
  PrefixList SkipAuthPrefixes;
  PrefixList LanAllowedIPs;
  PrefixList LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  // The order of the calls is the order of the keys in the JSON text, and the GeneralJSON test
  // pins how it opens: the five ports, then "tun".
  template <class V>
  void Visit(V& v) {
    v("port", Port);
    v("socks-port", SocksPort);
    v("redir-port", RedirPort);
    v("tproxy-port", TProxyPort);
    v("mixed-port", MixedPort);
    v("tun", Tun);
    v("tuic-server", TuicServer);
    v("ss-config", ShadowSocksConfig);
    v("vmess-config", VmessConfig);
    v("authentication", Authentication);
    v("skip-auth-prefixes", SkipAuthPrefixes);
    v("lan-allowed-ips", LanAllowedIPs);
    v("lan-disallowed-ips", LanDisAllowedIPs);
    v("allow-lan", AllowLan);
    v("bind-address", BindAddress);
    v("inbound-tfo", InboundTfo);
    v("inbound-mptcp", InboundMPTCP);
  }
};

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  template <class V>
  void Visit(V& v) {
    v("geo-ip", GeoIp);
    v("mmdb", Mmdb);
    v("asn", ASN);
    v("geo-site", GeoSite);
  }
  // Compares the four URLs member by member, so two records differ as soon as one URL does.
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

// The general settings: what lives in the running subsystems (see core/hub/general).
struct General {
  config::Inbound Inbound;
  tunnel::TunnelMode Mode = tunnel::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessStrict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  template <class V>
  void Visit(V& v) {
    Inbound.Visit(v);  // embedded: its keys stand at the top level
    v("mode", Mode);
    v("unified-delay", UnifiedDelay);
    v("log-level", LogLevel);
    v("ipv6", IPv6);
    v("interface-name", Interface);
    v("routing-mark", RoutingMark);
    v("geox-url", GeoXUrl);
    v("geo-auto-update", GeoAutoUpdate);
    v("geo-update-interval", GeoUpdateInterval);
    v("geodata-mode", GeodataMode);
    v("geodata-loader", GeodataLoader);
    v("geosite-matcher", GeositeMatcher);
    v("tcp-concurrent", TCPConcurrent);
    v("find-process-mode", FindProcessMode);
    v("sniffing", Sniffing);
    v("global-ua", GlobalUA);
    v("etag-support", ETagSupport);
    v("keep-alive-idle", KeepAliveIdle);
    v("keep-alive-interval", KeepAliveInterval);
    v("disable-keep-alive", DisableKeepAlive);
  }
  // One JSON object with the inbound's keys first. Enumerations appear as words, such as
  // "mode":"global" and "find-process-mode":"strict".
  std::string JSON() const;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

// Filled by parseController, which can fail: the UI path and the UI name are both checked there.
struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  // The path has to lie under the home directory or one of the allowed paths, unless the path
  // settings permit any; otherwise the parse fails.
  std::string ExternalUI;
  std::string ExternalUIURL;
  // Has to be a local relative name. "dash" passes, while "..", "a/../../b", "/etc" and the device
  // name "CON" are refused.
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  // Without settings in the file the parse puts the single origin "*" here, not an empty list.
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

// The initial values in these structs are not the configuration's defaults. Parsing an empty text
// gives port 123 here, StoreSelected true in Profile and QUICGoDisableECN true in Experimental.
struct NTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// Made from "user:pass" split at the first colon: "u2:a:b" is user "u2" with password "a:b", and
// ":" is a user with both parts empty.
struct AuthUser {
  std::string User;
  std::string Pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

// A name-server policy: a trie pattern or a matcher, and the servers for it.
struct Policy {
  // Empty when Matcher is set, so test Matcher before reading the pattern.
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<dns::NameServer> NameServers;
};

using FakeIPPoolPtr = std::shared_ptr<fakeip::Pool>;

// Rules holds the line form of the filter, whose lines end in "fake-ip" or "real-ip"; Host holds
// the matchers made from plain domains, GeoSite codes and rule sets.
struct FakeIPSkipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<DomainMatcherPtr> Host;
  constant::FilterMode Mode = constant::FilterBlackList;
};

// The parsed "dns" section.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  // Must not be empty when Enable is true, or the parse fails.
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  // Built only when there are fallback servers. Without them both filters stay empty and bad
  // entries in the section go unnoticed.
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  netip::Prefix FakeIPRange;
  FakeIPPoolPtr FakeIPPool;
  // Not valid after the IPv6 gate has cleared the key. In fake-ip mode at least one of the two
  // ranges must remain, so an IPv6-only range fails once IPv6 is off.
  netip::Prefix FakeIPRange6;
  FakeIPPoolPtr FakeIPPool6;
  config::FakeIPSkipper FakeIPSkipper;
  int FakeIPTTL = 0;
  // In the order of the file. One key can give several entries with the same servers:
  // "geosite:cn,private" makes two.
  std::vector<Policy> NameServerPolicy;
  // Required as soon as "respect-rules" is on or ProxyServerPolicy has entries; the parse refuses
  // either without it.
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// The sniffer settings.
struct SnifferEntry {
  // A kind that sets no value of its own takes the section's "override-destination".
  bool OverrideDest = false;
  // Single ports and spans together: "80" with "8080-8880" accepts 8443 but not 9000.
  utils::IntRanges<uint16_t> Ports;
};
struct Sniffer {
  bool Enable = false;
  std::map<std::string, SnifferEntry> Sniffers;  // by kind: "TLS", "HTTP", "QUIC"
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, provider::ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, provider::RuleProviderPtr>;
using SubRuleTable = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using HostsTrie = trie::DomainTrie<resolver::HostValue>;

// The result of one parse. DNS, Hosts and SubRules are held by shared pointer, so a consumer can
// keep them beyond the life of this object.
struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  std::shared_ptr<config::DNS> DNS;
  std::shared_ptr<HostsTrie> Hosts;
  config::Profile Profile;
  // These entries are wrapped in RuleWrapper, while the rules inside SubRules stand bare; code
  // that casts to the wrapper must expect null for the latter.
  std::vector<constant::RulePtr> Rules;
  std::shared_ptr<SubRuleTable> SubRules;
  std::vector<AuthUser> Users;
  // Holds the built-in entries too, seven for an empty configuration. The map sorts by name, so
  // the order of the file survives only in GetProxyNameList.
  ProxyTable Proxies;
  std::map<std::string, constant::InboundListenerPtr> Listeners;
  // Contains a "default" provider that the parse makes itself, which is why the file may not
  // define one by that name.
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<config::PortForward> Tunnels;
  config::Sniffer Sniffer;
  config::TLS TLS;
};
using ConfigPtr = std::shared_ptr<Config>;

// UnmarshalRawConfig, then ParseRawConfig.
Result<ConfigPtr> Parse(std::string_view bytes);
// The same as Parse (the name the control side calls it by).
Result<ConfigPtr> ParseWithBytes(std::string_view bytes);
// Builds a Config from a read record. The IPv6 gate clears raw's DNS "fake-ip-range6"
// and TUN "inet6-address" when IPv6 is off or unavailable. Parses run one at a time.
Result<ConfigPtr> ParseRawConfig(RawConfig& raw);

// The steps, exposed for tests and the control side.
General parseGeneral(const RawConfig& raw);
Result<Controller> parseController(const RawConfig& raw);
// True when an interface has a global IPv6 address; link-local and IPv4 addresses do not count. It
// is also true when the interfaces can't be listed or SKIP_SYSTEM_IPV6_CHECK is set to "True".
bool verifyIP6();

// The published names of the last proxy step: "DIRECT", "REJECT", proxies, groups.
void SetProxyNameList(std::vector<std::string> list);
// A list once handed out stays as it was: a later parse publishes a new one.
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();

// Also publishes the name list, so a parse that fails in a later step has already replaced it.
Result<std::pair<ProxyTable, ProviderTable>> parseProxies(const RawConfig& raw);
// Reorders the groups in place so that a group follows the ones it names: A using B using C
// becomes C, B, A. Names that are no group, such as DIRECT, impose no order. A loop is returned as
// an error listing its members.
Error proxyGroupsDagSort(std::vector<structure::Value>& groups);
// Takes the finished table because a "dialer-proxy" may name a group or a built-in as well as a
// proxy. A missing name or a cycle is an error.
Error validateDialerProxies(const ProxyTable& proxies);

Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw);
Result<std::shared_ptr<SubRuleTable>> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                    const RuleProviderTable& providers);
// listName opens the error texts: "rules" gives "rules[0] [MATCH] error: format invalid". The
// target of a line must be in proxies, or for SUB-RULE in subRules.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& providers,
                                                  const std::shared_ptr<SubRuleTable>& subRules,
                                                  const std::string& listName);
// path is taken by value, so names a call adds to it don't show up in the caller's copy.
Error verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                      std::vector<std::string> path);
Result<std::map<std::string, constant::InboundListenerPtr>> parseListeners(const RawConfig& raw);
Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& raw);

Result<std::shared_ptr<config::DNS>> parseDNS(const RawConfig& raw, const RuleProviderTable& providers);
// Servers that come out equal after parsing are kept once. With respectRules, a server that names
// no proxy gets "RULES"; one that names its own keeps it.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3);
std::string parsePureDNSServer(std::string_view server);
// The name-server grammar as one function value, for outbounds with a DNS list of their
// own: parseNameServer without respecting the rules and without HTTP/3 preference.
using NameServerParserFunc = std::function<Result<std::vector<dns::NameServer>>(const std::vector<std::string>&)>;
NameServerParserFunc NameServerParser();
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);
Result<std::vector<Policy>> parseNameServerPolicy(const std::optional<OrderedMap<structure::Value>>& policies,
                                                  const RuleProviderTable& providers, bool respectRules,
                                                  bool preferH3);
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& providers);

// Needs the parsed DNS section for the TUN address, so it has to run after parseDNS. The result
// goes into general.
void parseTun(const std::shared_ptr<config::DNS>& dns, General& general, const RawTun& raw);
Result<config::Sniffer> parseSniffer(const RuleProviderTable& providers, const RawSniffer& raw);
// Cannot fail: an entry without a colon is dropped.
std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& texts);

// domainTrie may be null. If given, its domains join the plain ones of the list in one set, which
// comes after the GeoSite and rule-set matchers.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  std::shared_ptr<trie::DomainTrie<bool>> domainTrie,
                                                  const std::string& adapterName,
                                                  const RuleProviderTable& providers);
// Plain prefixes are merged into one matcher at the end of the list. An address without a prefix
// length is an error.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                              const std::string& adapterName, const RuleProviderTable& providers);
// Accepts domain and classical providers and refuses IPCIDR ones; parseIPRuleSet in turn refuses
// domain ones.
Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& adapterName,
                                            const RuleProviderTable& providers);
Result<IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& adapterName,
                                    const RuleProviderTable& providers);

}  // namespace core::config
