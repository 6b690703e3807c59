/*
 * Turns a parsed configuration into running state and serves later changes to it. A full load
 * enters through ApplyConfig or Reload and goes to the private Apply, which suspends the tunnel,
 * swaps users, outbounds and rules, and then publishes the record as current_. UpdateListeners
 * opens the classic and named listeners from current_, so it does nothing before the first apply.
 * Smaller changes take two routes: UpdateConfig edits current_ and forwards some members, while
 * Patch writes to the live owners and leaves current_ alone. applyMu_ serialises whole applies,
 * and mu_ guards the two stored records. InstallRouteHooks gives the REST side closures that reach
 * the same object through a weak pointer.
 */
#include "core/main/backend.h"
#include "core/main/controller.h"
#include "core/hub/route/route.h"
#include "core/config/fields.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <mutex>

// The SOCKS and mixed listeners come first: their headers say `auth::` for the
// component's store, which a later core::listener::auth would hide.
#include "core/listener/mixed/mixed.h"
#include "core/listener/shadowsocks/server.h"
#include "core/listener/trojan/server.h"
#include "core/listener/sing_vless/server.h"
#include "core/listener/sing_vmess/server.h"
#include "core/listener/socks/socks.h"
// After them.
#include "core/adapter/adapter.h"
#include "core/adapter/inbound/inbound.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/authenticator.h"
#include "core/component/ca/ca.h"
#include "core/component/dialer/dialer.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/config/config.h"
#include "core/config/raw.h"
#include "core/component/resolver/resolver.h"
#include "core/common/netip/netip.h"
#include "core/constant/path.h"
#include "core/hub/executor/general/general.h"
#include "core/hub/executor/sniffer/sniffer.h"
#include "core/hub/updater/geo.h"
#include "core/component/updater/core_updater.h"
#include "core/component/updater/ui.h"
#include "core/main/restart.h"
#include "core/ntp/service/service.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resource/vehicle.h"
#include "core/rules/common/geo.h"
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/listener/inbound/inbound.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"
#include "core/main/builders.h"
#include "core/main/inbounds.h"
#include "core/main/providers.h"
#include "core/main/tun.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

namespace {

// Fits a listener class L whose NewWithConfig takes an AuthServer and a handler; the Backend
// constructor puts the SOCKS and mixed instances into the factory.
template <class L>
Result<listener::PortListenerPtr> OpenPort(const listener::auth::AuthServer& s, constant::InboundHandlerPtr t) {
  return listener::AdaptPort(L::NewWithConfig(s, std::move(t)));
}

// A protocol server as the named inbounds hold it.
template <class L>
class ServerHandleOf final : public listener::inbound::ServerHandle {
 public:
  // The handle shares ownership, so the server object lives at least as long as the handle. Close
  // only forwards and does not drop the pointer, so AddrList still has an object to ask
  // afterwards.
  explicit ServerHandleOf(std::shared_ptr<L> l) : l_(std::move(l)) {}
  std::vector<std::string> AddrList() const override { return l_->AddrList(); }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

// The UDP side takes a bare address and no AuthServer, so it cannot go through OpenPort.
Result<listener::PortListenerPtr> OpenSocksUDP(const std::string& addr, constant::InboundHandlerPtr t) {
  return listener::AdaptPort(listener::socks::UDPListener::NewUDP(addr, std::move(t)));
}

// Gives the file's bytes unchanged. A file that opens but holds nothing is a success with an empty
// string, which the caller has to judge.
Result<std::string> ReadFile(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", file, ErrnoText(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // fread gives 0 at the end of the file and on an error alike, so ferror tells a complete read
  // from a broken one. It has to be asked before fclose ends the stream.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return Errorf("read %s: failed", file);
  return out;
}

// The home folder's "config.yaml" parsed whole; a missing or empty file fails.
Result<config::ConfigPtr> ParseWithPath(const std::string& file) {
  auto content = ReadFile(file);
  if (!content) return content.error();
  // Refused here, an empty file makes ApplyConfig fall back to the default record and makes Reload
  // keep what is running.
  if (content->empty()) return Errorf("configuration file %s is empty", file);
  return config::Parse(*content);
}

// The trust store: the system's roots, then each "custom-certifactes" entry in order;
// an entry that cannot be added is logged and the next one follows.
void UpdateCertificates(const std::vector<std::string>& custom) {
  // Starting from a reset keeps the entries of an earlier apply from lingering after they have
  // left the list.
  ca::ResetCertificate();
  for (const auto& c : custom) {
    if (Error e = ca::AddCertificate(c)) log::Warnln("%s\nadd error: %s", c, e.Text());
  }
}

// The experimental switches. The two environment switches are set as configured and
// stay set for the life of the process (no QUIC transport of this build reads them yet).
void UpdateExperimental(const config::Experimental& e) {
  // The last argument 1 overwrites a value inherited from the environment; a switch that is false
  // leaves an inherited value alone.
  if (e.QUICGoDisableGSO) ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  if (e.QUICGoDisableECN) ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  // Unlike the two above, this switch is passed on either way, so a reload can turn it off again.
  resolver::SetIP4PEnable(e.IP4PEnable);
}

// The local users of the classic listeners; with none, local authentication is off.
void UpdateUsers(const std::vector<config::AuthUser>& users) {
  if (users.empty()) {
    // The null has to be stored: returning alone would leave the users of the previous
    // configuration in force.
    listener::auth::GlobalAuthStore()->SetAuthenticator(nullptr);
    return;
  }
  std::vector<core::auth::AuthUser> list;
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  listener::auth::GlobalAuthStore()->SetAuthenticator(core::auth::NewAuthenticator(list));
  log::Infoln("Authentication of local server updated");
}

// The time service: stopped when off; otherwise re-created on "server:port", an IPv6
// server in brackets.
void UpdateNTP(const config::NTP& ntp, const tunnel::TunnelPtr& t) {
  if (!ntp.Enable) {
    ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  // A colon in the server field is taken as the sign of an IPv6 literal, because the port is a
  // field of its own. Server "::1" with port 123 becomes "[::1]:123"; a host name without a colon
  // only gets ":123" added.
  std::string address = ntp.Server.find(':') != std::string::npos ? "[" + ntp.Server + "]" : ntp.Server;
  address += ":" + std::to_string(ntp.Port);
  ntp::ReCreateNTPService(address, ntp.Interval, ntp.DialerProxy, t, ntp.WriteToSystem);
}

// The dashboard updater of this configuration, installed for the REST route; it
// downloads on its own only into an empty folder.
void UpdateUpdater(const config::Config& cfg) {
  const config::Controller& c = cfg.Controller;
  auto ui = component::updater::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  // Installed before the download starts, so that the UpgradeUI hook, which asks for the default
  // updater, already finds this one.
  component::updater::SetDefaultUiUpdater(ui);
  ui->AutoDownloadUI();
}

// The configuration side of the core: the parse driver, the tunnel, the local
// users and the classic listeners.
class Backend final : public hub::Backend {
 public:
  // The parser and the makers of the listeners are installed here, once per backend, so they are
  // in place before ApplyConfig parses a file or UpdateListeners opens a port.
  explicit Backend(ServicesPtr services) : services_(std::move(services)), tunnel_(services_->Tunnel) {
    InstallInboundParser();
    // Starts from the default factory and replaces single kinds, so those not set below stay as
    // DefaultFactory gave them.
    listener::Factory f = listener::DefaultFactory();
    f.socks = OpenPort<listener::socks::Listener>;
    f.mixed = OpenPort<listener::mixed::Listener>;
    f.socksUDP = OpenSocksUDP;
    // f is moved into the manager further down, so changes to it, this one included, have to come
    // first.
    InstallTunMaker(f);
    // The two protocol makers follow one pattern: New gives either an error, which is passed on
    // unchanged, or a shared listener, which is converted to the interface type the manager holds.
    f.shadowsocks = [](const listener::ShadowsocksServer& c,
                       constant::InboundHandlerPtr t) -> Result<listener::ProtocolServerPtr> {
      auto server = listener::shadowsocks::Listener::New(c, std::move(t));
      if (!server) return server.error();
      return listener::ProtocolServerPtr(*server);
    };
    f.vmess = [](const listener::VmessServer& c, constant::InboundHandlerPtr t) -> Result<listener::ProtocolServerPtr> {
      auto server = listener::sing_vmess::Listener::New(c, std::move(t));
      if (!server) return server.error();
      return listener::ProtocolServerPtr(*server);
    };
    listener::sing_vmess::InstallBridgeHooks();
    listener::Default().SetFactory(std::move(f));
    listener::inbound::ServerMakers servers;
    // The named inbounds reach the servers through another interface than the classic factory.
    // Their makers also pass the additions along, and they wrap the server in a ServerHandleOf
    // instead of converting the pointer. Trojan and VLESS are registered only on this side.
    servers.shadowsocks = [](const listener::ShadowsocksServer& c, constant::InboundHandlerPtr t,
                             listener::inbound::Additions additions) -> Result<listener::inbound::ServerHandlePtr> {
      auto server = listener::shadowsocks::Listener::New(c, std::move(t), std::move(additions));
      if (!server) return server.error();
      return listener::inbound::ServerHandlePtr(std::make_shared<ServerHandleOf<listener::shadowsocks::Listener>>(*server));
    };
    servers.trojan = [](const listener::config::TrojanServer& c, constant::InboundHandlerPtr t,
                        listener::inbound::Additions additions) -> Result<listener::inbound::ServerHandlePtr> {
      auto server = listener::trojan::Listener::New(c, std::move(t), std::move(additions));
      if (!server) return server.error();
      return listener::inbound::ServerHandlePtr(std::make_shared<ServerHandleOf<listener::trojan::Listener>>(*server));
    };
    servers.vmess = [](const listener::VmessServer& c, constant::InboundHandlerPtr t,
                       listener::inbound::Additions additions) -> Result<listener::inbound::ServerHandlePtr> {
      auto server = listener::sing_vmess::Listener::New(c, std::move(t), std::move(additions));
      if (!server) return server.error();
      return listener::inbound::ServerHandlePtr(std::make_shared<ServerHandleOf<listener::sing_vmess::Listener>>(*server));
    };
    servers.vless = [](const listener::config::VlessServer& c, constant::InboundHandlerPtr t,
                       listener::inbound::Additions additions) -> Result<listener::inbound::ServerHandlePtr> {
      auto server = listener::sing_vless::Listener::New(c, std::move(t), std::move(additions));
      if (!server) return server.error();
      return listener::inbound::ServerHandlePtr(std::make_shared<ServerHandleOf<listener::sing_vless::Listener>>(*server));
    };
    listener::inbound::SetServerMakers(std::move(servers));
  }

  // Runs the raw step alone and answers with its record as JSON. Neither ParseRawConfig nor Apply
  // is called, so a good answer does not yet mean that the content can be applied.
  Result<std::string> UnmarshalRawConfig(std::string_view content) override {
    auto raw = config::UnmarshalRawConfig(content);
    if (!raw) return raw.error();
    return json::Marshal(*raw);
  }

  // A file that fails to parse does not stop the set-up: the default record is applied in its
  // place and the parse error is still returned. An error from here can therefore mean that the
  // core is running on defaults. If the default record fails as well, the method returns before
  // Apply and nothing is changed.
  Error ApplyConfig(const hub::SetupParams& params) override {
    std::lock_guard apply(applyMu_);
    std::string file = constant::Path().Resolve("config.yaml");
    Error parseErr;
    auto cfg = ParseWithPath(file);
    if (!cfg) {
      parseErr = cfg.error();
      config::RawConfig raw = config::DefaultRawConfig();
      cfg = config::ParseRawConfig(raw);
      if (!cfg) return cfg.error();
    }
    Apply(*cfg, true);
    // Has to follow Apply, because the groups named in the map are in the tunnel only once Apply
    // has installed the outbounds.
    PatchSelectGroup(*tunnel_, params.selectedMap);
    updater::SetGeoAutoUpdate((*cfg)->General.GeoAutoUpdate);
    updater::SetGeoUpdateInterval((*cfg)->General.GeoUpdateInterval);
    // The switch and the interval are handed over first, so the registration finds both in place.
    if (updater::GeoAutoUpdate()) updater::RegisterGeoUpdaterWithCancel();
    return parseErr;
  }

  // The TUN record last handed to the listener side (set-up or PATCH).
  config::Tun LastTun() {
    // The caller gets a copy made under the lock and can edit it, as PatchedTun does, without
    // changing the stored record.
    std::lock_guard l(mu_);
    return lastTun_;
  }
  void SetLastTun(const config::Tun& tun) {
    std::lock_guard l(mu_);
    lastTun_ = tun;
  }

  // The REST reload: a parse of the text or the file, applied under the apply
  // lock; the controller servers, the listeners and the selections stay.
  Error Reload(const std::string* payload, const std::string* file) {
    std::lock_guard apply(applyMu_);
    // The payload wins when it is set; with a null payload the file pointer is dereferenced, so
    // one of the two must be given.
    auto cfg = payload != nullptr ? config::Parse(*payload) : ParseWithPath(*file);
    // There is no fall-back to defaults here, unlike in ApplyConfig: a text that does not parse
    // returns before Apply, and the running configuration stays.
    if (!cfg) return cfg.error();
    Apply(*cfg, false);
    return {};
  }

  // The on-the-fly settings of PATCH /configs (a body CheckConfigPatch accepted).
  // The classic listeners and the TUN device are re-created only while the pipe
  // has them started.
  void Patch(const nlohmann::json& p, bool listenersStarted) {
    // Writes to the live owners and not to current_, so a later UpdateListeners opens the classic
    // listeners with the ports of current_ again.
    auto& m = listener::Default();
    // An entry that does not parse as a prefix is left out, so the list that replaces the old one
    // can be shorter than the body's, or empty.
    auto prefixes = [](const nlohmann::json& list) {
      std::vector<netip::Prefix> out;
      for (const auto& e : list)
        if (auto pr = netip::ParsePrefix(e.get<std::string>())) out.push_back(*pr);
      return out;
    };
    // The typed get calls throw when a value has another type, which is why the body must have
    // passed CheckConfigPatch before it comes here.
    if (auto it = p.find("allow-lan"); it != p.end()) m.SetAllowLan(it->get<bool>());
    if (auto it = p.find("skip-auth-prefixes"); it != p.end()) inbound::SetSkipAuthPrefixes(prefixes(*it));
    if (auto it = p.find("lan-allowed-ips"); it != p.end()) inbound::SetAllowedIPs(prefixes(*it));
    if (auto it = p.find("lan-disallowed-ips"); it != p.end()) inbound::SetDisAllowedIPs(prefixes(*it));
    // The bind address and the access lists are set before the re-creation further down, so that
    // listeners opened there start with the new values.
    if (auto it = p.find("bind-address"); it != p.end()) m.SetBindAddress(it->get<std::string>());
    if (auto it = p.find("sniffing"); it != p.end()) {
      const auto& t = tunnel_;
      bool on = it->get<bool>();
      // The coroutine holds its own copy of the tunnel pointer, and RunSync waits for it to end
      // before the next setting is looked at.
      runtime::RunSync([t, on]() -> runtime::awaitable<void> { co_await t->SetSniffing(on); });
    }
    if (auto it = p.find("tcp-concurrent"); it != p.end()) dialer::SetTcpConcurrent(it->get<bool>());
    if (auto it = p.find("interface-name"); it != p.end()) dialer::SetDefaultInterface(it->get<std::string>());
    if (listenersStarted) {
      constant::InboundHandlerPtr t = tunnel_;
      // A snapshot of the running values, used for each member the body does not name. With
      // mixed-port 7890 running and a body of {"port": 8080}, HTTP is asked for 8080 and the mixed
      // listener for 7890 again.
      const listener::Ports ports = m.GetPorts();
      auto port = [&p](const char* key, int64_t running) {
        auto it = p.find(key);
        return it == p.end() ? running : it->get<int64_t>();
      };
      auto text = [&p](const char* key, const std::string& running) {
        auto it = p.find(key);
        return it == p.end() ? running : it->get<std::string>();
      };
      m.ReCreateHTTP(port("port", ports.Port), t);
      m.ReCreateSocks(port("socks-port", ports.SocksPort), t);
      m.ReCreateRedir(port("redir-port", ports.RedirPort), t);
      m.ReCreateTProxy(port("tproxy-port", ports.TProxyPort), t);
      m.ReCreateMixed(port("mixed-port", ports.MixedPort), t);
      config::Tun tun = PatchedTun(p);
      // Recorded as the base for the next PATCH, which lays its own members over this record.
      SetLastTun(tun);
      ReCreateTun(m, tun, t);
      m.ReCreateShadowSocks(text("ss-config", ports.ShadowSocksConfig), t);
      m.ReCreateVmess(text("vmess-config", ports.VmessConfig), t);
      // The TUIC server is not part of this build: its record stays as it is.
    }
    if (auto it = p.find("mode"); it != p.end()) {
      // UnmarshalText gives a Result here, true on success; a mode it does not know is ignored,
      // whereas UpdateConfig returns the error.
      if (auto mode = tunnel::TunnelMode::UnmarshalText(it->get<std::string>())) tunnel_->SetMode(*mode);
    }
    if (auto it = p.find("find-process-mode"); it != p.end()) {
      process::FindProcessMode mode;
      // This UnmarshalText gives an Error, true on failure, so the negation means that the text
      // was accepted. The log level below works the same way.
      if (!mode.UnmarshalText(it->get<std::string>())) tunnel_->SetFindProcessMode(mode.Value());
    }
    if (auto it = p.find("log-level"); it != p.end()) {
      log::LogLevel level;
      if (!log::UnmarshalText(it->get<std::string>(), level)) log::SetLevel(level);
    }
    // The resolver keeps the switch the other way round, as "disabled", hence the negation.
    if (auto it = p.find("ipv6"); it != p.end()) resolver::SetIPv6Disabled(!it->get<bool>());
  }

  // Turns true when Apply stores a record, and that includes the default record used after a
  // failed parse.
  bool HasConfig() override {
    std::lock_guard l(mu_);
    return current_ != nullptr;
  }

  // Reads only the body and takes no lock. It looks at the range of mixed-port and the text of
  // find-process-mode; other members pass unchecked.
  Error CheckUpdate(const nlohmann::json& p) override {
    // A port beyond the field's range is refused before anything changes, never narrowed.
    if (auto it = p.find("mixed-port"); it != p.end() && it->is_number_integer()) {
      // An unsigned number is compared as uint64_t, because one beyond the int64_t range would
      // come out wrong if it were read as signed. 4294967297 is above 2147483647 and is refused;
      // narrowed to a 32-bit int it would have become port 1.
      const bool fits = it->is_number_unsigned()
                            ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                            : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                  it->get<int64_t>() <= std::numeric_limits<int>::max();
      if (!fits) {
        return Errorf("json: cannot unmarshal number %s into Go struct field UpdateParams.mixed-port of type int",
                      it->dump());
      }
    }
    if (auto it = p.find("find-process-mode"); it != p.end() && it->is_string()) {
      // The mode is parsed into a local that is thrown away; only the error matters here.
      process::FindProcessMode m;
      if (Error e = m.UnmarshalText(it->get<std::string>())) return e;
    }
    return {};
  }

  // Edits current_ in place, block by block, with mu_ held throughout. A member of an unexpected
  // JSON type is skipped, but a text that cannot be parsed as a mode or level returns at once, and
  // the blocks before it have then already taken effect. The order of the blocks is therefore part
  // of the behaviour.
  Error UpdateConfig(const nlohmann::json& p) override {
    std::lock_guard l(mu_);
    if (!current_) return Errorf("no configuration");
    auto& g = current_->General;
    // This flag, the mixed port and the TUN settings are only recorded; the listener side sees
    // them at the next UpdateListeners.
    if (auto it = p.find("allow-lan"); it != p.end() && it->is_boolean()) g.Inbound.AllowLan = it->get<bool>();
    if (auto it = p.find("mixed-port"); it != p.end() && it->is_number_integer()) g.Inbound.MixedPort = it->get<int>();
    if (auto it = p.find("mode"); it != p.end() && it->is_string()) {
      // Parsed into a local first, so a bad text leaves both the record and the tunnel's mode as
      // they were.
      auto m = tunnel::TunnelMode::UnmarshalText(it->get<std::string>());
      if (!m) return m.error();
      g.Mode = *m;
      tunnel_->SetMode(g.Mode);
    }
    if (auto it = p.find("log-level"); it != p.end() && it->is_string()) {
      if (Error e = log::UnmarshalText(it->get<std::string>(), g.LogLevel)) return e;
      log::SetLevel(g.LogLevel);
    }
    if (auto it = p.find("sniffing"); it != p.end() && it->is_boolean()) {
      g.Sniffing = it->get<bool>();
      const auto& t = tunnel_;
      bool on = g.Sniffing;
      auto job = [t, on]() -> runtime::awaitable<void> { co_await t->SetSniffing(on); };
      // Blocks while mu_ is held. std::mutex is not recursive, so nothing the job waits for may
      // call back into a method that takes mu_, such as LastTun or HasConfig.
      runtime::RunSync(std::move(job));
    }
    if (auto it = p.find("find-process-mode"); it != p.end() && it->is_string()) {
      if (Error e = g.FindProcessMode.UnmarshalText(it->get<std::string>())) return e;
      tunnel_->SetFindProcessMode(g.FindProcessMode.Value());
    }
    if (auto it = p.find("tcp-concurrent"); it != p.end() && it->is_boolean()) {
      g.TCPConcurrent = it->get<bool>();
      dialer::SetTcpConcurrent(g.TCPConcurrent);
    }
    if (auto it = p.find("external-controller"); it != p.end() && it->is_string()) {
      // Written into the record first, because ApplyRoute is given the whole configuration and not
      // the address alone.
      current_->Controller.ExternalController = it->get<std::string>();
      ApplyRoute(*current_);
    }
    if (auto it = p.find("interface-name"); it != p.end() && it->is_string()) {
      g.Interface = it->get<std::string>();
      dialer::SetDefaultInterface(g.Interface);
    }
    if (auto it = p.find("unified-delay"); it != p.end() && it->is_boolean()) {
      g.UnifiedDelay = it->get<bool>();
      adapter::UnifiedDelayEnabled = g.UnifiedDelay;
    }
    if (auto it = p.find("ipv6"); it != p.end() && it->is_boolean()) {
      g.IPv6 = it->get<bool>();
      resolver::SetIPv6Disabled(!g.IPv6);
    }
    if (auto it = p.find("tun"); it != p.end() && it->is_object()) {
      // Presence is checked before the first write, so an object that lacks one of these keys
      // leaves the stored TUN settings untouched. A key that is there with another type, null for
      // instance, passes here and its field keeps the old value.
      for (const char* key : {"device", "stack", "dns-hijack", "auto-route", "route-address"})
        if (!it->contains(key)) return Errorf("tun: missing %s", key);
      auto& tun = g.Inbound.Tun;
      tun.Enable = (*it)["enable"].is_boolean() && (*it)["enable"].get<bool>();
      if ((*it)["device"].is_string()) tun.Device = (*it)["device"].get<std::string>();
      if ((*it)["auto-route"].is_boolean()) tun.AutoRoute = (*it)["auto-route"].get<bool>();
      // The error is dropped on purpose of the cast: a stack name that is not known does not stop
      // the update.
      if ((*it)["stack"].is_string()) (void)tun.Stack.UnmarshalText((*it)["stack"].get<std::string>());
      if ((*it)["route-address"].is_array()) {
        // emplace puts a fresh empty list in place of the old one, so the body's array replaces
        // the routes and does not add to them. An empty array clears them; entries that are not
        // strings or not prefixes are left out.
        tun.RouteAddress.emplace();
        for (const auto& r : (*it)["route-address"]) {
          if (!r.is_string()) continue;
          if (auto prefix = netip::ParsePrefix(r.get<std::string>())) tun.RouteAddress->push_back(*prefix);
        }
      }
      if ((*it)["dns-hijack"].is_array()) {
        // Replaced as a whole like the routes, but the texts are stored as they come, without
        // being parsed.
        tun.DNSHijack.emplace();
        for (const auto& h : (*it)["dns-hijack"])
          if (h.is_string()) tun.DNSHijack->push_back(h.get<std::string>());
      }
    }
    if (auto it = p.find("geo-auto-update"); it != p.end() && it->is_boolean()) {
      g.GeoAutoUpdate = it->get<bool>();
      updater::SetGeoAutoUpdate(g.GeoAutoUpdate);
    }
    if (auto it = p.find("geo-update-interval"); it != p.end() && it->is_number_integer()) {
      g.GeoUpdateInterval = it->get<int>();
      updater::SetGeoUpdateInterval(g.GeoUpdateInterval);
    }
    // Reached by each update that returned no error above, not only by one that names a geo
    // member.
    if (updater::GeoAutoUpdate()) updater::RegisterGeoUpdaterWithCancel();
    return {};
  }

  Result<std::vector<std::string>> LookupCountry(const std::string& ip) override {
    auto addr = netip::ParseAddr(ip);
    // A text that is no IP address gives an empty list and not an error.
    if (!addr) return std::vector<std::string>{};
    return mmdb::IPInstance()->LookupCode(rules::common::AddrBytes(*addr));
  }

  void UpdateListeners() override {
    config::ConfigPtr cfg;
    {
      // Only the pointer is taken under mu_. The lock must be gone before the listeners are
      // re-created, because SetLastTun below locks mu_ again and would deadlock.
      std::lock_guard l(mu_);
      cfg = current_;
    }
    if (!cfg) return;
    const auto& in = cfg->General.Inbound;
    constant::InboundHandlerPtr t = tunnel_;
    // The named inbounds first, apart from the classic kinds.
    PatchNamedInbounds(*cfg, t);
    auto& m = listener::Default();
    m.SetAllowLan(in.AllowLan);
    // An absent list leaves the installed one alone; a list that is present, even an empty one,
    // replaces it.
    if (in.SkipAuthPrefixes) inbound::SetSkipAuthPrefixes(*in.SkipAuthPrefixes);
    if (in.LanAllowedIPs) inbound::SetAllowedIPs(*in.LanAllowedIPs);
    if (in.LanDisAllowedIPs) inbound::SetDisAllowedIPs(*in.LanDisAllowedIPs);
    m.SetBindAddress(in.BindAddress);
    m.ReCreateHTTP(in.Port, t);
    m.ReCreateSocks(in.SocksPort, t);
    m.ReCreateRedir(in.RedirPort, t);
    m.ReCreateTProxy(in.TProxyPort, t);
    m.ReCreateMixed(in.MixedPort, t);
    m.ReCreateShadowSocks(in.ShadowSocksConfig, t);
    m.ReCreateVmess(in.VmessConfig, t);
    ReCreateTuicServer(*cfg, t);
    // Makes these settings the base for a later PATCH, in place of those an earlier PATCH left
    // behind.
    SetLastTun(in.Tun);
    ReCreateTun(m, in.Tun, t);  // last: the device's routes come after every port
  }

  void ResetDNSConnections() override { resolver::ResetConnection(); }

  // The classic listeners and the TUN device; named inbounds and port forwards keep running.
  void StopListeners() override {
    listener::Default().StopListener();
    listener::Default().Cleanup();
  }

  void Shutdown() override {
    updater::StopGeoUpdater();
    listener::Default().Cleanup();
    FlushPersistentState();
    log::Warnln("Pendrel shutting down");
  }

  std::vector<std::string> ProxyNameList() override {
    auto names = config::GetProxyNameList();
    return names ? *names : std::vector<std::string>{};
  }

  std::map<std::string, constant::ProxyPtr> AllProxies() override { return tunnel_->AllProxies(); }
  // The main:: is needed: inside the class the plain name finds this method, which takes no
  // argument, and hides the free function.
  std::vector<std::string> ExternalProviderNames() override { return main::ExternalProviderNames(*tunnel_); }
  Result<hub::ExternalProvider> Summarize(const std::string& name) override { return SummarizeProvider(*tunnel_, name); }
  Error UpdateProvider(const std::string& name) override { return UpdateExternalProvider(*tunnel_, name); }
  Error SideLoadProvider(const std::string& name, std::string content) override {
    return SideLoadExternalProvider(*tunnel_, name, std::move(content));
  }

 private:
  // The apply with the tunnel suspended: log level, users, outbounds, rules and
  // mode; then inner loading and running.
  // The last applied TUN record with "enable" and the body's members over it.
  config::Tun PatchedTun(const nlohmann::json& p) {
    config::Tun tun = LastTun();
    auto it = p.find("tun");
    // Without a "tun" member the last record comes back as it is, and Patch re-creates the device
    // from the same settings.
    if (it == p.end()) return tun;
    tun.Enable = it->value("enable", false);
    config::fields::Reader reader;
    reader.Read(ToValue(*it), tun);
    // A complaint of the reader is logged and the patch goes on with the record as the reader left
    // it.
    if (Error e = reader.Result()) log::Warnln("[API] tun settings: %s", e.Text());
    // Set again after the reader has gone over the record, so the result is the body's own flag,
    // or false when it has none. A body of {"tun": {"device": "x"}} thus turns the device off,
    // even if it was on before.
    tun.Enable = it->value("enable", false);
    return tun;
  }

  // The field reader works on structure::Value and not on JSON, so the body is rebuilt in that
  // form, arrays and objects by recursion. Signed and unsigned numbers are kept apart, so one
  // above the signed 64-bit range keeps its value.
  static structure::Value ToValue(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::boolean:
        return structure::Value(j.get<bool>());
      case nlohmann::json::value_t::number_integer:
        return structure::Value(static_cast<long long>(j.get<int64_t>()));
      case nlohmann::json::value_t::number_unsigned:
        return structure::Value(static_cast<unsigned long long>(j.get<uint64_t>()));
      case nlohmann::json::value_t::number_float:
        return structure::Value(j.get<double>());
      case nlohmann::json::value_t::string:
        return structure::Value(j.get<std::string>());
      case nlohmann::json::value_t::array: {
        structure::List l;
        for (const auto& e : j) l.push_back(ToValue(e));
        return structure::Value(std::move(l));
      }
      case nlohmann::json::value_t::object: {
        structure::Map m;
        // The map is filled as a sequence of pairs, in the order nlohmann::json yields the
        // members, which is sorted by key.
        for (const auto& [k, e] : j.items()) m.emplace_back(structure::Value(k), ToValue(e));
        return structure::Value(std::move(m));
      }
      // A JSON null ends up here and becomes a default Value.
      default:
        return structure::Value();
    }
  }

  // Callers hold applyMu_; Apply does not lock it itself. The order of the steps is deliberate,
  // and only the short store of current_ takes mu_.
  void Apply(const config::ConfigPtr& cfg, bool recreateServers) {
    // A reload can arrive through the controller's own REST route, so it passes false and the
    // server that has to answer it stays up.
    if (recreateServers) ApplyRoute(*cfg);
    // Set early, so that lines logged during the rest of the apply already follow the new level.
    log::SetLevel(cfg->General.LogLevel);
    const auto& t = tunnel_;
    // Suspended from here on, so that traffic does not meet new outbounds together with old rules.
    t->OnSuspend();
    UpdateCertificates(cfg->TLS.CustomTrustCert);
    UpdateExperimental(cfg->Experimental);
    UpdateUsers(cfg->Users);
    tunnel::ProxyMap proxies(cfg->Proxies.begin(), cfg->Proxies.end());
    tunnel::ProviderMap providers(cfg->Providers.begin(), cfg->Providers.end());
    tunnel::RuleList rules = cfg->Rules;
    tunnel::SubRuleMap subRules;
    // Without sub-rules in the record the empty map is still passed on, so those of the previous
    // configuration do not survive.
    if (cfg->SubRules)
      for (const auto& [k, v] : *cfg->SubRules) subRules[k] = v;
    tunnel::RuleProviderMap ruleProviders(cfg->RuleProviders.begin(), cfg->RuleProviders.end());
    config::Sniffer sniffer = cfg->Sniffer;
    // Works on copies of the containers. The outbounds go in before the rules, which refer to them
    // by name, and the sniffer follows when both are in place.
    auto job = [t, proxies, providers, rules, subRules, ruleProviders, sniffer]() -> runtime::awaitable<void> {
      co_await t->UpdateProxies(proxies, providers);
      co_await t->UpdateRules(rules, subRules, ruleProviders);
      co_await executor::updateSniffer(t, sniffer);
    };
    runtime::RunSync(std::move(job));
    // The general settings (mode, dialer, resolver switches, keep-alive, downloads)
    // go to their owners before the resolvers are built.
    general::updateGeneral(cfg->General, true);
    UpdateNTP(cfg->NTP, t);
    ApplyDNS(*cfg);
    PatchForwards(*cfg, t);
    // The core's own downloads (providers, rule sets, databases) go through this
    // tunnel from here on, under the rules or the outbound they name; before the
    // first configuration they dial directly.
    inner::New(t);
    // Has to come before LoadProviders, whose downloads go through this tunnel and could not do so
    // while it is suspended.
    t->OnInnerLoading();
    // Providers load in tasks of their own; the set-up answers without waiting.
    LoadProviders(*cfg, providerLoaded);
    // The provider tasks may still be working at this point, so the tunnel can be running before
    // their contents have arrived.
    t->OnRunning();
    {
      // Published only now, so HasConfig and UpdateListeners do not see a first configuration
      // whose outbounds and rules are not installed yet.
      std::lock_guard l(mu_);
      current_ = cfg;
    }
    UpdateProfile(*cfg);
    UpdateUpdater(*cfg);
    // Upstream connections made for the configuration of before are dropped.
    resolver::ResetConnection();
  }

  // The store-selected switch, and with it on the choices kept in the cache file,
  // forced whether or not the group still has that member. The set-up's own
  // "selected-map" comes after and wins.
  void UpdateProfile(const config::Config& cfg) {
    profile::StoreSelected = cfg.Profile.StoreSelected;
    if (!cfg.Profile.StoreSelected) return;
    if (auto stored = services_->Cache->SelectedMap()) PatchSelectGroup(*tunnel_, *stored);
  }

  // Must stay declared before tunnel_, which is initialised from it: members are initialised in
  // the order of declaration, not in that of the constructor's list.
  const ServicesPtr services_;
  const tunnel::TunnelPtr tunnel_;
  // Held for a whole parse and apply: a REST reload and a pipe set-up never interleave.
  std::mutex applyMu_;
  // Guards the two records below. Apply takes it while holding applyMu_, so code that holds mu_
  // must not go on to take applyMu_.
  std::mutex mu_;
  // Null until the first Apply has stored its record; UpdateConfig then changes that record in
  // place.
  config::ConfigPtr current_;
  config::Tun lastTun_;  // under mu_
};

}  // namespace

void InstallRouteHooks(const std::shared_ptr<hub::Backend>& backend, std::function<bool()> listenersStarted) {
  // Used only as a type test: for a null pointer or another implementation of hub::Backend nothing
  // is installed. It is also what entitles the hooks below to use static_cast.
  auto* b = dynamic_cast<Backend*>(backend.get());
  if (b == nullptr) return;
  // The hooks are stored outside the backend and can outlive it; a shared pointer in them would
  // keep it alive for as long as they stay installed.
  std::weak_ptr<hub::Backend> weak = backend;
  // The live settings read back the listener side.
  auto& l = general::Listeners();
  // Reads the listener manager and not current_, so a port changed through PATCH shows up here.
  // Inbound fields that are not set below keep their defaults.
  l.GetPorts = [] {
    const listener::Ports p = listener::Default().GetPorts();
    config::Inbound in;
    in.Port = static_cast<int>(p.Port);
    in.SocksPort = static_cast<int>(p.SocksPort);
    in.RedirPort = static_cast<int>(p.RedirPort);
    in.TProxyPort = static_cast<int>(p.TProxyPort);
    in.MixedPort = static_cast<int>(p.MixedPort);
    in.ShadowSocksConfig = p.ShadowSocksConfig;
    in.VmessConfig = p.VmessConfig;
    return in;
  };
  l.GetTunConf = [weak] {
    auto keep = weak.lock();
    // Once the backend is gone a default TUN record is given; until then the locked pointer keeps
    // it alive for the length of the call.
    return keep ? static_cast<Backend&>(*keep).LastTun() : config::Tun();
  };
  l.AllowLan = [] { return listener::Default().AllowLan(); };
  l.BindAddress = [] { return listener::Default().BindAddress(); };
  l.SkipAuthPrefixes = [] { return config::PrefixList(inbound::SkipAuthPrefixes()); };
  l.LanAllowedIPs = [] { return config::PrefixList(inbound::AllowedIPs()); };
  l.LanDisAllowedIPs = [] { return config::PrefixList(inbound::DisAllowedIPs()); };
  route::Hooks h;
  h.General = [] {
    json::Writer w;
    config::fields::JSONWriter(w).Write(general::GetGeneral());
    return w.Take();
  };
  // Makes a hook from a function on Backend. The pointer from lock() is held until the function
  // returns, so the backend cannot be destroyed in the middle of the call.
  auto with = [weak](auto f) {
    return [weak, f](const auto&... args) {
      auto keep = weak.lock();
      return f(static_cast<Backend&>(*keep), args...);
    };
  };
  // Reload tells its two sources apart by which pointer is set, hence the null for the other one
  // here and in the next hook.
  h.ReloadPayload = with([](Backend& be, const std::string& text) { return be.Reload(&text, nullptr); });
  h.ReloadFile = with([](Backend& be, const std::string& file) { return be.Reload(nullptr, &file); });
  // listenersStarted is asked at each PATCH and not once at installation, because the listeners
  // can be started and stopped in between.
  h.Patch = with([listenersStarted](Backend& be, const nlohmann::json& body) { be.Patch(body, listenersStarted()); });
  // A choice made through the API is kept in the cache file (an empty one clears it).
  h.SetSelected = [](const std::string& group, const std::string& selected) {
    cachefile::Cache().SetSelected(group, selected);
  };
  h.UpdateGeoDatabases = [] { return updater::UpdateGeoDatabases(); };
  h.ExecutablePath = [] { return ProgramPath(); };
  h.UpgradeUI = []() -> Error {
    auto ui = component::updater::DefaultUiUpdater();
    // The updater is installed by UpdateUpdater near the end of Apply, so a request before the
    // first configuration gets this error.
    if (!ui) return Error::New("the dashboard updater is not set up yet");
    return ui->DownloadUI();
  };
  h.UpgradeCore = [](const std::string& exe, const std::string& channel, bool force) {
    // Built at the first upgrade request and shared by later ones; the language makes sure that
    // concurrent first calls construct it only once.
    static component::updater::CoreUpdater updater(
        component::updater::BuildSettings(std::string(config::kCoreVersion)));
    return updater.Update(exe, channel, force);
  };
  h.Restart = [weak](const std::string& exe) {
    auto keep = weak.lock();
    // With no backend left to hand to restartExecutable the process ends at once with status 1;
    // _Exit runs no static destructors and no atexit handlers.
    if (!keep) std::_Exit(1);
    restartExecutable(*keep, exe);
  };
  route::SetHooks(std::move(h));
}

Result<std::shared_ptr<hub::Backend>> NewBackend(ServicesPtr services) {
  // Comes before the construction of Backend, whose constructor takes its tunnel from these
  // services. On an error nothing further is set up, and the pointer is moved only at its last use
  // below.
  if (Error e = InstallServices(services)) return e;
  // The general settings read the geo updater's switch and interval from their owner.
  general::Listeners().GeoAutoUpdate = updater::GeoAutoUpdate;
  // The function itself is stored and not its result, so a later change of the interval is seen by
  // whoever reads the general settings.
  general::Listeners().GeoUpdateInterval = updater::GeoUpdateInterval;
  return std::shared_ptr<hub::Backend>(std::make_shared<Backend>(std::move(services)));
}

}  // namespace core::main
