/*
 * Turns a raw configuration into a finished Config. Parse decodes the bytes and hands the result
 * to ParseRawConfig, which takes the parse lock and runs parseRawConfigLocked. That function
 * builds the sections in an order in which later ones can use earlier ones, and an error from a
 * section ends the parse without a Config. Two pieces of process-wide state also live here: the
 * constructor table behind GetBuilders, and the proxy name list, which has a mutex of its own.
 */
#include "core/config/config.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/common/clock/clock.h"
#include "core/component/iface/iface.h"
#include "core/config/builders.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::config {

namespace {

// One parse at a time: each parse swaps the live general settings for its own and
// restores its snapshot at the end, so two overlapping parses would restore each
// other's values.
std::mutex gParseLock;

// Guards only the pointer below, not the list, which is const once published. It is separate from
// gParseLock, so reading the names does not wait for a running parse.
std::mutex gNameListLock;
std::shared_ptr<const std::vector<std::string>> gNameList = std::make_shared<const std::vector<std::string>>();

// Flattens the addresses of every interface into one list. A failed lookup is passed on as an
// error, which verifyIP6 treats as "IPv6 may be there".
Result<std::vector<netip::Prefix>> SystemInterfaceAddrs() {
  auto ifaces = iface::Interfaces();
  if (!ifaces) return ifaces.error();
  std::vector<netip::Prefix> out;
  for (const auto& [name, i] : *ifaces) {
    for (const auto& p : i.Addresses) out.push_back(p);
  }
  return out;
}

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string_view s(v);
  // Only these exact spellings count, so "yes", "tRue" or " 1" are false, just like an unset
  // variable.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A reserved device name of the platform (Windows' names, refused everywhere so that a
// configuration means the same on every system).
bool IsReservedName(std::string_view name) {
  // Only the part before the first dot counts, in upper case and without trailing spaces:
  // "com1.txt" gives "COM1" and "nul .log" gives "NUL", so both are refused.
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* n : kNames) {
    if (base == n) return true;
  }
  // Needs exactly four characters with a last digit of 1 to 9, so "COM0" and "COM10" are ordinary
  // names.
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
      base[3] <= '9')
    return true;
  return false;
}

// Checks the whole name first, then each part between slashes, so "ui/aux/x" is refused for its
// middle part.
bool IsLocalName(std::string_view name) {
  if (!constant::pathrules::IsLocal(name)) return false;
  size_t start = 0;
  // The bound includes name.size() because a trailing slash puts start exactly there; the last
  // part is then empty and the missing next slash ends the loop.
  while (start <= name.size()) {
    const size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (IsReservedName(part)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The table is created on the first call with only InterfaceAddrs set. Callers get a reference to
// the one shared object and no lock, so changing it while a parse runs is a data race.
Builders& GetBuilders() {
  static Builders b = [] {
    Builders d;
    d.InterfaceAddrs = SystemInterfaceAddrs;
    return d;
  }();
  return b;
}

std::string General::JSON() const {
  json::Writer w;
  fields::JSONWriter(w).Write(*this);
  return w.Take();
}

void SetProxyNameList(std::vector<std::string> list) {
  // The new list is built before the lock is taken, so the lock covers little more than the
  // pointer swap. A reader that already holds the old pointer keeps a complete old list.
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(list));
  std::lock_guard<std::mutex> lock(gNameListLock);
  gNameList = std::move(fresh);
}

std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::lock_guard<std::mutex> lock(gNameListLock);
  return gNameList;
}

// Copies settings without checking them and cannot fail: the removed fingerprint option is logged
// as an error, but the parse goes on. The TUIC server is not set here; parseRawConfigLocked fills
// it in later.
General parseGeneral(const RawConfig& raw) {
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  Inbound& in = g.Inbound;
  in.Port = raw.Port;
  in.SocksPort = raw.SocksPort;
  in.RedirPort = raw.RedirPort;
  in.TProxyPort = raw.TProxyPort;
  in.MixedPort = raw.MixedPort;
  in.ShadowSocksConfig = raw.ShadowSocksConfig;
  in.VmessConfig = raw.VmessConfig;
  in.AllowLan = raw.AllowLan;
  in.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  in.LanAllowedIPs = raw.LanAllowedIPs;
  in.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  in.BindAddress = raw.BindAddress;
  in.InboundTfo = raw.InboundTfo;
  in.InboundMPTCP = raw.InboundMPTCP;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = GeoXUrl{raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Checks the two UI path settings before copying anything. An empty value skips its check, and the
// resolved path serves only the check and its error; the Controller keeps the text as written.
Result<Controller> parseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty()) {
    const std::string resolved = constant::Path().Resolve(raw.ExternalUI);
    if (!constant::Path().IsSafePath(resolved)) return constant::Path().ErrNotSafePath(resolved);
  }
  if (!raw.ExternalUIName.empty() && !IsLocalName(raw.ExternalUIName)) {
    return Errorf("external UI name is not local: %s", raw.ExternalUIName);
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  // A list that was left out becomes an empty one here, so later code cannot tell the two apart.
  c.Cors.AllowOrigins = raw.ExternalControllerCors.AllowOrigins.value_or(std::vector<std::string>{});
  c.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  return c;
}

// Answers false only when the address list was read and holds no global unicast IPv6 address. The
// environment override, an empty InterfaceAddrs and a failed lookup all give true, so a lookup
// problem does not switch IPv6 off.
bool verifyIP6() {
  if (EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  const auto& list = GetBuilders().InterfaceAddrs;
  if (!list) return true;
  auto addrs = list();
  if (!addrs) return true;
  for (const netip::Prefix& p : *addrs) {
    // Unmapping comes first so that an IPv4 address in IPv6-mapped form is judged as IPv4 and does
    // not count.
    const netip::Addr a = p.GetAddr().Unmap();
    if (a.Is6() && a.IsGlobalUnicast()) return true;
  }
  return false;
}

namespace {

// The caller must hold gParseLock. `raw` is changed on the way, since the IPv6 step clears fields
// in it, so a caller should not expect it back as it was.
Result<ConfigPtr> parseRawConfigLocked(RawConfig& raw) {
  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  const auto start = clock::Mono();

  cfg->General = parseGeneral(raw);

  // The rest of the parse runs under the new general settings; the old ones come back
  // however it ends.
  std::function<void()> restore;
  if (GetBuilders().TemporaryUpdateGeneral) restore = GetBuilders().TemporaryUpdateGeneral(cfg->General);
  // The destructor covers the early error returns too. It refers to `restore`, which is declared
  // first and so outlives the guard; with no updater installed the function is empty and is not
  // called.
  struct Restore {
    std::function<void()>& fn;
    ~Restore() {
      if (fn) fn();
    }
  } restoreGuard{restore};

  auto controller = parseController(raw);
  if (!controller) return controller.error();
  cfg->Controller = std::move(*controller);

  // The values in these brace lists go by position, so their order must follow the target types;
  // swapping two of the same type would still compile.
  cfg->Experimental = Experimental{raw.Experimental.QUICGoDisableGSO, raw.Experimental.QUICGoDisableECN,
                                   raw.Experimental.IP4PEnable};
  cfg->IPTables = IPTables{raw.IPTables.Enable, raw.IPTables.InboundInterface,
                           raw.IPTables.Bypass.value_or(std::vector<std::string>{}), raw.IPTables.DnsRedirect};
  cfg->NTP = NTP{raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
                 raw.NTP.WriteToSystem};
  cfg->Profile = Profile{raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = TLS{raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
                 raw.TLS.ClientAuthCert, raw.TLS.EchKey,     raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})};

  auto proxies = parseProxies(raw);
  if (!proxies) return proxies.error();
  cfg->Proxies = std::move(proxies->first);
  cfg->Providers = std::move(proxies->second);

  auto listeners = parseListeners(raw);
  if (!listeners) return listeners.error();
  cfg->Listeners = std::move(*listeners);

  {
    const std::string& loader = cfg->General.GeodataLoader;
    log::Infoln("Geodata Loader mode: %s", loader == "memc" ? std::string("memconservative") : loader);
    const std::string& m = cfg->General.GeositeMatcher;
    log::Infoln("Geosite Matcher implementation: %s", (m == "mph" || m == "hybrid") ? "mph" : "succinct");
  }

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) return ruleProviders.error();
  cfg->RuleProviders = std::move(*ruleProviders);

  // Sub-rules come after the proxies and rule providers they are given, and before the main rules,
  // which receive all three.
  auto subRules = parseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!subRules) return subRules.error();
  cfg->SubRules = std::move(*subRules);

  auto rules = parseRules(raw.Rule.value_or(std::vector<std::string>{}), cfg->Proxies, cfg->RuleProviders,
                          cfg->SubRules, "rules");
  if (!rules) return rules.error();
  cfg->Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return hosts.error();
  cfg->Hosts = std::move(*hosts);

  // Must run before parseDNS and parseTun, which read these fields from `raw`. With IPv6 off in
  // the configuration, verifyIP6 is not even called.
  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.reset();
  }

  auto dns = parseDNS(raw, cfg->RuleProviders);
  if (!dns) return dns.error();
  cfg->DNS = std::move(*dns);

  // Takes the finished DNS section, so it has to stay after the assignment above.
  parseTun(cfg->DNS, cfg->General, raw.Tun);

  {
    TuicServer& t = cfg->General.Inbound.TuicServer;
    // Assigns only the RawTuicServer part of the object; members that TuicServer adds itself keep
    // their values.
    static_cast<RawTuicServer&>(t) = raw.TuicServer;
  }

  cfg->Users = parseAuthentication(raw.Authentication.value_or(std::vector<std::string>{}));

  cfg->Tunnels = raw.Tunnels.value_or(std::vector<PortForward>{});
  // An empty proxy name is allowed, but a name missing from the proxy table fails the whole parse.
  for (const PortForward& t : cfg->Tunnels) {
    if (!t.Proxy.empty() && cfg->Proxies.find(t.Proxy) == cfg->Proxies.end()) {
      return Errorf("tunnel proxy %s not found", t.Proxy);
    }
  }

  auto sniffer = parseSniffer(cfg->RuleProviders, raw.Sniffer);
  if (!sniffer) return sniffer.error();
  cfg->Sniffer = std::move(*sniffer);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::Mono() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(elapsed.count()));
  return cfg;
}

}  // namespace

// The mutex is not recursive, so a constructor from Builders must not start another parse on the
// same thread.
Result<ConfigPtr> ParseRawConfig(RawConfig& raw) {
  std::lock_guard<std::mutex> lock(gParseLock);
  return parseRawConfigLocked(raw);
}

// Decoding happens before the lock is taken, and the raw configuration is local, so the changes
// made to it during the parse are dropped.
Result<ConfigPtr> Parse(std::string_view bytes) {
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return raw.error();
  return ParseRawConfig(*raw);
}

Result<ConfigPtr> ParseWithBytes(std::string_view bytes) { return Parse(bytes); }

}  // namespace core::config
