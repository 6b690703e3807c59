#include "core/main/backend.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

// The SOCKS and mixed listeners come first: their headers say `auth::` for the
// component's store, which a later core::listener::auth would hide.
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
// After them.
#include "core/adapter/adapter.h"
#include "core/adapter/inbound/inbound.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/authenticator.h"
#include "core/component/dialer/dialer.h"
#include "core/config/config.h"
#include "core/config/raw.h"
#include "core/constant/path.h"
#include "core/hub/executor/sniffer/sniffer.h"
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/main/builders.h"
#include "core/main/providers.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

namespace {

template <class L>
Result<listener::PortListenerPtr> OpenPort(const listener::auth::AuthServer& s, constant::TunnelPtr t) {
  return listener::AdaptPort(L::NewWithConfig(s, std::move(t)));
}

Result<listener::PortListenerPtr> OpenSocksUDP(const std::string& addr, constant::TunnelPtr t) {
  return listener::AdaptPort(listener::socks::UDPListener::NewUDP(addr, std::move(t)));
}

Result<std::string> ReadFile(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", file, ErrnoText(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return Errorf("read %s: failed", file);
  return out;
}

// The home folder's "config.yaml" parsed whole; a missing or empty file fails.
Result<config::ConfigPtr> ParseWithPath(const std::string& file) {
  auto content = ReadFile(file);
  if (!content) return content.error();
  if (content->empty()) return Errorf("configuration file %s is empty", file);
  return config::Parse(*content);
}

// The configuration side of the core: the parse driver, the tunnel, the local
// users and the classic listeners.
class Backend final : public hub::Backend {
 public:
  Backend() {
    InstallBuilders();
    listener::Factory f = listener::DefaultFactory();
    f.socks = OpenPort<listener::socks::Listener>;
    f.mixed = OpenPort<listener::mixed::Listener>;
    f.socksUDP = OpenSocksUDP;
    listener::Default().SetFactory(std::move(f));
  }

  Result<std::string> UnmarshalRawConfig(std::string_view content) override {
    auto raw = config::UnmarshalRawConfig(content);
    if (!raw) return raw.error();
    return json::Marshal(*raw);
  }

  Error ApplyConfig(const hub::SetupParams& params) override {
    std::string file = constant::Path().Resolve("config.yaml");
    Error parseErr;
    auto cfg = ParseWithPath(file);
    if (!cfg) {
      parseErr = cfg.error();
      config::RawConfig raw = config::DefaultRawConfig();
      cfg = config::ParseRawConfig(raw);
      if (!cfg) return cfg.error();
    }
    Apply(*cfg);
    PatchSelectGroup(params.selectedMap);
    return parseErr;
  }

  bool HasConfig() override {
    std::lock_guard l(mu_);
    return current_ != nullptr;
  }

  Error CheckUpdate(const nlohmann::json& p) override {
    // A port beyond the field's range is refused before anything changes, never narrowed.
    if (auto it = p.find("mixed-port"); it != p.end() && it->is_number_integer()) {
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
      process::FindProcessMode m;
      if (Error e = m.UnmarshalText(it->get<std::string>())) return e;
    }
    return {};
  }

  Error UpdateConfig(const nlohmann::json& p) override {
    std::lock_guard l(mu_);
    if (!current_) return Errorf("no configuration");
    auto& g = current_->General;
    if (auto it = p.find("allow-lan"); it != p.end() && it->is_boolean()) g.Inbound.AllowLan = it->get<bool>();
    if (auto it = p.find("mixed-port"); it != p.end() && it->is_number_integer()) g.Inbound.MixedPort = it->get<int>();
    if (auto it = p.find("mode"); it != p.end() && it->is_string()) {
      auto m = tunnel::TunnelMode::UnmarshalText(it->get<std::string>());
      if (!m) return m.error();
      g.Mode = *m;
      tunnel::Default()->SetMode(g.Mode);
    }
    if (auto it = p.find("log-level"); it != p.end() && it->is_string()) {
      if (Error e = log::UnmarshalText(it->get<std::string>(), g.LogLevel)) return e;
      log::SetLevel(g.LogLevel);
    }
    if (auto it = p.find("sniffing"); it != p.end() && it->is_boolean()) {
      g.Sniffing = it->get<bool>();
      auto t = tunnel::Default();
      bool on = g.Sniffing;
      auto job = [t, on]() -> runtime::Task<void> { co_await t->SetSniffing(on); };
      runtime::RunSync(std::move(job));
    }
    if (auto it = p.find("find-process-mode"); it != p.end() && it->is_string()) {
      if (Error e = g.FindProcessMode.UnmarshalText(it->get<std::string>())) return e;
      tunnel::Default()->SetFindProcessMode(g.FindProcessMode.Value());
    }
    if (auto it = p.find("tcp-concurrent"); it != p.end() && it->is_boolean()) {
      g.TCPConcurrent = it->get<bool>();
      dialer::SetTcpConcurrent(g.TCPConcurrent);
    }
    if (auto it = p.find("interface-name"); it != p.end() && it->is_string()) {
      g.Interface = it->get<std::string>();
      dialer::SetDefaultInterface(g.Interface);
    }
    if (auto it = p.find("unified-delay"); it != p.end() && it->is_boolean()) {
      g.UnifiedDelay = it->get<bool>();
      adapter::UnifiedDelayEnabled = g.UnifiedDelay;
    }
    if (auto it = p.find("ipv6"); it != p.end() && it->is_boolean()) g.IPv6 = it->get<bool>();
    if (auto it = p.find("tun"); it != p.end() && it->is_object()) {
      for (const char* key : {"device", "stack", "dns-hijack", "auto-route", "route-address"})
        if (!it->contains(key)) return Errorf("tun: missing %s", key);
      auto& tun = g.Inbound.Tun;
      tun.Enable = (*it)["enable"].is_boolean() && (*it)["enable"].get<bool>();
      if ((*it)["device"].is_string()) tun.Device = (*it)["device"].get<std::string>();
      if ((*it)["auto-route"].is_boolean()) tun.AutoRoute = (*it)["auto-route"].get<bool>();
      if ((*it)["dns-hijack"].is_array()) {
        tun.DNSHijack.emplace();
        for (const auto& h : (*it)["dns-hijack"])
          if (h.is_string()) tun.DNSHijack->push_back(h.get<std::string>());
      }
    }
    return {};
  }

  void UpdateListeners() override {
    config::ConfigPtr cfg;
    {
      std::lock_guard l(mu_);
      cfg = current_;
    }
    if (!cfg) return;
    const auto& in = cfg->General.Inbound;
    auto& m = listener::Default();
    m.SetAllowLan(in.AllowLan);
    if (in.SkipAuthPrefixes) inbound::SetSkipAuthPrefixes(*in.SkipAuthPrefixes);
    if (in.LanAllowedIPs) inbound::SetAllowedIPs(*in.LanAllowedIPs);
    if (in.LanDisAllowedIPs) inbound::SetDisAllowedIPs(*in.LanDisAllowedIPs);
    m.SetBindAddress(in.BindAddress);
    constant::TunnelPtr t = tunnel::Default();
    m.ReCreateHTTP(in.Port, t);
    m.ReCreateSocks(in.SocksPort, t);
    m.ReCreateRedir(in.RedirPort, t);
    m.ReCreateTProxy(in.TProxyPort, t);
    m.ReCreateMixed(in.MixedPort, t);
  }

  // The classic listeners and the TUN device; named inbounds keep running.
  void StopListeners() override {
    listener::Default().StopListener();
    listener::Default().Cleanup();
  }

  void Shutdown() override {
    listener::Default().Cleanup();
    log::Warnln("Pendrel shutting down");
  }

  std::vector<std::string> ProxyNameList() override {
    auto names = config::GetProxyNameList();
    return names ? *names : std::vector<std::string>{};
  }

  std::vector<std::string> ExternalProviderNames() override { return main::ExternalProviderNames(); }
  Result<hub::ExternalProvider> Summarize(const std::string& name) override { return SummarizeProvider(name); }
  Error UpdateProvider(const std::string& name) override { return UpdateExternalProvider(name); }
  Error SideLoadProvider(const std::string& name, std::string content) override {
    return SideLoadExternalProvider(name, std::move(content));
  }

 private:
  // The apply with the tunnel suspended: log level, users, outbounds, rules and
  // mode; then inner loading and running.
  void Apply(const config::ConfigPtr& cfg) {
    log::SetLevel(cfg->General.LogLevel);
    auto t = tunnel::Default();
    t->OnSuspend();
    std::vector<core::auth::AuthUser> users;
    for (const auto& u : cfg->Users) users.push_back({u.User, u.Pass});
    listener::auth::GlobalAuthStore()->SetAuthenticator(core::auth::NewAuthenticator(users));
    tunnel::ProxyMap proxies(cfg->Proxies.begin(), cfg->Proxies.end());
    tunnel::ProviderMap providers(cfg->Providers.begin(), cfg->Providers.end());
    tunnel::RuleList rules = cfg->Rules;
    tunnel::SubRuleMap subRules;
    if (cfg->SubRules)
      for (const auto& [k, v] : *cfg->SubRules) subRules[k] = v;
    tunnel::RuleProviderMap ruleProviders(cfg->RuleProviders.begin(), cfg->RuleProviders.end());
    config::Sniffer sniffer = cfg->Sniffer;
    auto job = [t, proxies, providers, rules, subRules, ruleProviders, sniffer]() -> runtime::Task<void> {
      co_await t->UpdateProxies(proxies, providers);
      co_await t->UpdateRules(rules, subRules, ruleProviders);
      co_await executor::updateSniffer(t, sniffer);
    };
    runtime::RunSync(std::move(job));
    ApplyDNS(*cfg);
    t->SetMode(cfg->General.Mode);
    t->SetFindProcessMode(cfg->General.FindProcessMode.Value());
    adapter::UnifiedDelayEnabled = cfg->General.UnifiedDelay;
    t->OnInnerLoading();
    // Providers load in tasks of their own; the set-up answers without waiting.
    LoadProviders(*cfg, providerLoaded);
    t->OnRunning();
    std::lock_guard l(mu_);
    current_ = cfg;
  }

  std::mutex mu_;
  config::ConfigPtr current_;
};

}  // namespace

std::shared_ptr<hub::Backend> NewBackend() { return std::make_shared<Backend>(); }

}  // namespace core::main
