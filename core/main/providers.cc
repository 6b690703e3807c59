/*
 * Starts the first load of the configured providers in the background, restores group choices, and
 * lists, summarises, refreshes or overwrites the providers a tunnel holds. The calls that take a
 * provider's name share one lookup, then cast to the concrete set type where the common interface
 * is not enough. First loads run as separate tasks, while updates and side loads block the caller
 * until their coroutine ends. Nothing is kept here between calls.
 */
#include "core/main/providers.h"

#include <algorithm>

#include "core/adapter/provider/provider.h"
#include "core/common/json/json.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/rules/provider/provider.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

namespace {

namespace ap = adapter::provider;

// Loads one provider in a task of its own: the start line, the first load, then the
// hook on success or one warning on failure. `kind` names the table in that warning.
template <class P>
void LoadOne(P provider, std::string name, std::string_view kind, std::function<void(const std::string&)> loaded) {
  if (!provider) return;
  if (provider->VehicleType() == core::provider::Compatible) {
    log::Infoln("Start initial compatible provider %s", name);
  } else {
    log::Infoln("Start initial provider %s", name);
  }
  // Built before the task starts, because `kind` is only a view and need not outlive this call.
  // For "rule" it becomes "initial rule provider %s error: %v", filled in on failure.
  std::string format = "initial " + std::string(kind) + " provider %s error: %v";
  // Captures by value: the task may still run after the caller's arguments are gone, and its own
  // pointer keeps the provider alive.
  runtime::Spawn([provider, name, format, loaded]() -> runtime::awaitable<void> {
    Error err = co_await provider->Initial();
    if (err) {
      log::Warnln(format, name, err);
      co_return;
    }
    if (loaded) loaded(name);
  });
}

// The provider of that name in the tunnel's tables: a rule provider stands for a
// proxy provider of the same name, as in the list of names.
struct Found {
  core::provider::ProxyProviderPtr proxy;
  core::provider::RuleProviderPtr rule;
  // False when the name is in neither table, or when the entry found holds a null pointer.
  explicit operator bool() const { return proxy || rule; }
};
Found Find(const tunnel::Tunnel& t, const std::string& name) {
  Found f;
  auto rules = t.RuleProviders();
  if (auto it = rules.find(name); it != rules.end()) {
    f.rule = it->second;
    // A rule entry ends the search even if its pointer is null; the proxy table is then not
    // consulted.
    return f;
  }
  auto proxies = t.Providers();
  if (auto it = proxies.find(name); it != proxies.end()) f.proxy = it->second;
  return f;
}

// Narrower than the test in ExternalProviderNames, which rejects only Compatible: a provider of
// some further vehicle type would be listed there yet refused a summary.
bool External(core::provider::VehicleType t) { return t == core::provider::File || t == core::provider::HTTP; }

// A zero count is written as the first instant of year 1 rather than as a date in 1970.
std::string UpdateAt(clock::WallTime t) {
  return t.time_since_epoch().count() == 0 ? std::string("0001-01-01T00:00:00Z") : constant::FormatRFC3339Nano(t);
}

}  // namespace

void LoadProviders(const config::Config& cfg, std::function<void(const std::string&)> loaded) {
  for (const auto& [name, p] : cfg.Providers) LoadOne(p, name, "proxy", loaded);
  for (const auto& [name, p] : cfg.RuleProviders) LoadOne(p, name, "rule", loaded);
}

void PatchSelectGroup(const tunnel::Tunnel& t, const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : t.AllProxies()) {
    auto it = selected.find(name);
    if (it == selected.end() || !proxy) continue;
    // Adapters that do not implement SelectAble fail the cast and stay as they are, even when
    // `selected` names them.
    if (auto* sel = dynamic_cast<hub::SelectAble*>(proxy->Adapter().get())) sel->ForceSet(it->second);
  }
}

std::vector<std::string> ExternalProviderNames(const tunnel::Tunnel& t) {
  std::vector<std::string> names;
  for (const auto& [name, p] : t.Providers())
    if (p && p->VehicleType() != core::provider::Compatible) names.push_back(name);
  for (const auto& [name, p] : t.RuleProviders()) {
    if (!p || p->VehicleType() == core::provider::Compatible) continue;
    // With proxies a and b and rules b and c, b is already present and is not added again, so
    // three names result.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

Result<hub::ExternalProvider> SummarizeProvider(const tunnel::Tunnel& t, const std::string& name) {
  Found f = Find(t, name);
  hub::ExternalProvider out;
  out.name = name;
  if (f.rule) {
    auto set = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(f.rule);
    if (!set || !External(set->VehicleType())) return Errorf("not external provider");
    out.type = "Rule";
    out.vehicleType = std::string(set->VehicleType().String());
    out.count = set->Count();
    out.path = set->Vehicle()->Path();
    out.updateAt = UpdateAt(set->UpdatedAt());
    return out;
  }
  // An unknown name also ends here: f.proxy is null, the cast of null gives null, and the error is
  // the same as for a provider of the wrong type.
  auto set = std::dynamic_pointer_cast<ap::ProxySetProvider>(f.proxy);
  if (!set || !External(set->VehicleType())) return Errorf("not external provider");
  out.type = "Proxy";
  out.vehicleType = std::string(set->VehicleType().String());
  out.count = set->Count();
  out.path = set->Vehicle()->Path();
  out.updateAt = UpdateAt(set->UpdatedAt());
  if (auto info = set->GetSubscriptionInfo()) {
    json::Writer w;
    w.BeginObject();
    w.Key("Upload").Int(info->Upload);
    w.Key("Download").Int(info->Download);
    w.Key("Total").Int(info->Total);
    w.Key("Expire").Int(info->Expire);
    w.EndObject();
    out.subscriptionInfo = w.Take();
  }
  return out;
}

Error UpdateExternalProvider(const tunnel::Tunnel& t, const std::string& name) {
  Found f = Find(t, name);
  if (!f) return Errorf("external provider is not exist");
  std::shared_ptr<core::provider::Provider> p = f.rule;
  if (!p) p = f.proxy;
  return runtime::RunSync([p]() -> runtime::awaitable<Error> {
    Error e = co_await p->Update();
    co_return e;
  });
}

Error SideLoadExternalProvider(const tunnel::Tunnel& t, const std::string& name, std::string content) {
  Found f = Find(t, name);
  if (!f) return Errorf("external provider is not exist");
  std::vector<uint8_t> bytes(content.begin(), content.end());
  if (f.rule) {
    auto rules = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(f.rule);
    if (!rules) return Errorf("not external provider");
    // `mutable` lets the body move the bytes out of the closure. This branch returns, so the proxy
    // branch below still has its content.
    return runtime::RunSync([rules, bytes = std::move(bytes)]() mutable -> runtime::awaitable<Error> {
      Error e = co_await rules->SideUpdate(std::move(bytes));
      co_return e;
    });
  }
  auto set = std::dynamic_pointer_cast<ap::ProxySetProvider>(f.proxy);
  if (!set) return Errorf("not external provider");
  return runtime::RunSync([set, bytes = std::move(bytes)]() mutable -> runtime::awaitable<Error> {
    Error e = co_await set->SideUpdate(std::move(bytes));
    co_return e;
  });
}

}  // namespace core::main
