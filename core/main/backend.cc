#include "core/main/backend.h"

#include <mutex>

#include "core/adapter/adapter.h"
#include "core/adapter/inbound/inbound.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/runtime/runtime.h"
#include "core/config/raw.h"
#include "core/constant/path.h"
// The SOCKS and mixed listeners come first: their headers say `auth::` for the
// component's store, which a later core::listener::auth would hide.
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
// After them.
#include "core/listener/auth/auth.h"
#include "core/listener/http/http.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(',');
    out.push_back(Trim(s.substr(0, i)));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// One rule line: "TYPE,PAYLOAD,TARGET[,PARAMS...]" or "MATCH,TARGET".
Result<constant::RulePtr> ParseRuleLine(const std::string& line, size_t index) {
  auto parts = SplitComma(line);
  std::string keyword = parts.empty() ? "" : parts[0];
  std::string payload, target;
  std::vector<std::string> params;
  if (parts.size() == 2) {
    target = parts[1];
  } else if (parts.size() >= 3) {
    payload = parts[1];
    target = parts[2];
    params.assign(parts.begin() + 3, parts.end());
  } else {
    return Errorf("rules[%d] [%s] error: format invalid", index, line);
  }
  for (auto& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto rule = rules::ParseRule(keyword, payload, target, params, nullptr);
  if (!rule) return Errorf("rules[%d] [%s] error: %s", index, line, rule.error().Text());
  return *rule;
}

std::string ListenAddr(const config::RawConfig& c, int port) {
  if (!c.AllowLan) return Sprintf("127.0.0.1:%d", port);
  if (c.BindAddress == "*" || c.BindAddress.empty()) return Sprintf(":%d", port);
  return Sprintf("%s:%d", c.BindAddress, port);
}

// The configuration side of the core until the full parse driver joins: the
// general settings, the built-in outbounds, the rules and the HTTP, SOCKS and mixed
// ports of "config.yaml".
class Backend final : public hub::Backend {
 public:
  Backend() {
    tunnel::TunnelPtr t = tunnel::Default();
    // The mixed port hands its HTTP clients to the HTTP inbound (with the classic
    // ports' store of that inbound).
    listener::mixed::SetHTTPHandler([t](network::ConnPtr conn, constant::TunnelPtr, core::auth::AuthStorePtr,
                                       listener::socks::Additions additions) {
      return listener::http::HandleConn(std::move(conn), t, listener::auth::GlobalAuthStore(), std::move(additions));
    });
  }

  Result<std::string> UnmarshalRawConfig(std::string_view content) override {
    auto raw = config::UnmarshalRawConfig(content);
    if (!raw) return raw.error();
    return json::Marshal(*raw);
  }

  Error ApplyConfig(const hub::SetupParams&) override {
    std::string file = constant::Path().Resolve("config.yaml");
    Error parseErr;
    auto cfg = Load(file);
    if (!cfg) {
      parseErr = cfg.error();
      cfg = Load("");
      if (!cfg) return cfg.error();
    }
    Apply(std::move(*cfg));
    return parseErr;
  }

  bool HasConfig() override {
    std::lock_guard l(mu_);
    return current_.has_value();
  }

  Error UpdateConfig(const nlohmann::json& p) override {
    std::lock_guard l(mu_);
    if (!current_) return Errorf("no configuration");
    auto& c = *current_;
    if (auto it = p.find("allow-lan"); it != p.end() && it->is_boolean()) c.AllowLan = it->get<bool>();
    if (auto it = p.find("mixed-port"); it != p.end() && it->is_number_integer()) c.MixedPort = it->get<int>();
    if (auto it = p.find("mode"); it != p.end() && it->is_string()) {
      auto m = tunnel::TunnelMode::UnmarshalText(it->get<std::string>());
      if (!m) return m.error();
      c.Mode = *m;
      tunnel::Default()->SetMode(c.Mode);
    }
    if (auto it = p.find("log-level"); it != p.end() && it->is_string()) {
      if (Error e = log::UnmarshalText(it->get<std::string>(), c.LogLevel)) return e;
      log::SetLevel(c.LogLevel);
    }
    if (auto it = p.find("unified-delay"); it != p.end() && it->is_boolean())
      adapter::UnifiedDelayEnabled = it->get<bool>();
    return {};
  }

  void UpdateListeners() override {
    std::lock_guard l(mu_);
    if (!current_) return;
    const auto& c = *current_;
    if (c.LanAllowedIPs) inbound::SetAllowedIPs(*c.LanAllowedIPs);
    if (c.LanDisAllowedIPs) inbound::SetDisAllowedIPs(*c.LanDisAllowedIPs);
    if (c.SkipAuthPrefixes) inbound::SetSkipAuthPrefixes(*c.SkipAuthPrefixes);
    Reopen(http_, c.Port, c, "HTTP");
    Reopen(socks_, c.SocksPort, c, "SOCKS");
    Reopen(mixed_, c.MixedPort, c, "Mixed(http+socks)");
  }

  void StopListeners() override {
    std::lock_guard l(mu_);
    http_.reset();
    socks_.reset();
    mixed_.reset();
  }

  std::vector<std::string> ProxyNameList() override {
    std::lock_guard l(mu_);
    return names_;
  }

 private:
  // One classic listener: kept while its address stays, reopened when it changes.
  template <class L>
  struct Slot {
    std::shared_ptr<L> listener;
    std::string addr;
    void reset() {
      if (listener) (void)listener->Close();
      listener.reset();
      addr.clear();
    }
  };

  template <class L>
  void Reopen(Slot<L>& slot, int port, const config::RawConfig& c, const char* kind) {
    std::string addr = port > 0 ? ListenAddr(c, port) : "";
    if (addr == slot.addr && (slot.listener || addr.empty())) return;
    slot.reset();
    if (addr.empty()) return;
    Result<std::shared_ptr<L>> opened = Open<L>(addr);
    if (!opened) {
      log::Errorln("Start %s server error: %v", kind, opened.error());
      return;
    }
    slot.listener = *opened;
    slot.addr = addr;
    log::Infoln("%s proxy listening at: %s", kind, slot.listener->Address());
  }

  template <class L>
  Result<std::shared_ptr<L>> Open(const std::string& addr) {
    constant::TunnelPtr t = tunnel::Default();
    if constexpr (std::is_same_v<L, listener::http::Listener>) {
      listener::auth::AuthServer server;
      server.Enable = true;
      server.Listen = addr;
      server.AuthStore = listener::auth::GlobalAuthStore();
      auto r = listener::http::NewWithConfig(server, t);
      if (!r) return r.error();
      return std::shared_ptr<L>(*r);
    } else {
      listener::config::AuthServer server;
      server.Enable = true;
      server.Listen = addr;
      return L::NewWithConfig(server, t);
    }
  }

  static Result<config::RawConfig> Load(const std::string& file) {
    std::string content;
    if (!file.empty()) {
      auto read = ReadFile(file);
      if (!read) return read.error();
      content = std::move(*read);
      if (content.empty()) return Errorf("configuration file %s is empty", file);
    }
    return config::UnmarshalRawConfig(content);
  }

  static Result<std::string> ReadFile(const std::string& file) {
    auto job = [file]() -> Result<std::string> {
      FILE* f = std::fopen(file.c_str(), "rb");
      if (f == nullptr) return Errorf("open %s: %s", file, ErrnoText(errno));
      std::string out;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
      std::fclose(f);
      return out;
    };
    return job();
  }

  // The fixed order: log level, suspend the tunnel, outbounds, rules, mode, then running.
  void Apply(config::RawConfig c) {
    log::SetLevel(c.LogLevel);
    auto t = tunnel::Default();
    t->OnSuspend();
    tunnel::ProxyMap proxies;
    auto add = [&proxies](constant::ProxyAdapterPtr a) {
      auto p = adapter::NewProxy(std::move(a));
      proxies[p->Name()] = p;
    };
    add(outbound::NewDirect());
    add(outbound::NewReject());
    add(outbound::NewRejectDrop());
    add(outbound::NewCompatible());
    add(outbound::NewPass());
    tunnel::RuleList rules;
    if (c.Rule) {
      for (size_t i = 0; i < c.Rule->size(); i++) {
        auto r = ParseRuleLine((*c.Rule)[i], i);
        if (!r) {
          log::Warnln("%v", r.error());
          continue;
        }
        rules.push_back(*r);
      }
    }
    auto job = [t, proxies, rules]() -> runtime::Task<void> {
      co_await t->UpdateProxies(proxies, {});
      co_await t->UpdateRules(rules, {}, {});
    };
    runtime::RunSync(std::move(job));
    t->SetMode(c.Mode);
    adapter::UnifiedDelayEnabled = c.UnifiedDelay;
    t->OnInnerLoading();
    t->OnRunning();
    std::lock_guard l(mu_);
    names_.clear();
    for (const auto& [name, p] : proxies) names_.push_back(name);
    current_ = std::move(c);
  }

  std::mutex mu_;
  std::optional<config::RawConfig> current_;
  std::vector<std::string> names_;
  Slot<listener::http::Listener> http_;
  Slot<listener::socks::Listener> socks_;
  Slot<listener::mixed::Listener> mixed_;
};

}  // namespace

std::shared_ptr<hub::Backend> NewBackend() { return std::make_shared<Backend>(); }

}  // namespace core::main
