// The proxy, group, provider and rule routes: what the tunnel's tables hold,
// choices of group members, delay tests, provider refreshes and rule switches.
#include <charconv>
#include <mutex>

#include "core/adapter/outboundgroup/groupbase.h"
#include "core/adapter/provider/provider.h"
#include "core/common/json/json.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"
#include "core/hub/route/internal.h"
#include "core/rules/provider/provider.h"
#include "core/rules/wrapper/wrapper.h"
#include "core/tunnel/tunnel.h"

namespace core::route {

using httpserver::Request;
using httpserver::Response;

namespace {

constexpr std::string_view kNotFound = "Resource not found";

std::mutex gHooksMu;
Hooks& HooksSlot() {
  static auto* h = new Hooks();
  return *h;
}

// The tunnel's proxies, then every provider's under its own name (a provider's
// proxy replaces a configured one of that name). Built anew for every use.
std::map<std::string, constant::ProxyPtr> ProxiesWithProviders() { return tunnel::Default()->AllProxies(); }

Response ProxyJSON(const constant::Proxy& p) {
  auto j = p.MarshalJSON();
  if (!j) return Response::Text(500, std::string(j.error().Text()));
  return JSONAnswer(200, *j);
}

Response NotFound() { return ErrorAnswer(404, kNotFound); }
Response BadRequest() { return ErrorAnswer(400, kBodyInvalid); }

void StoreSelected(const std::string& group, const std::string& selected) {
  auto hooks = GetHooks();
  if (hooks.SetSelected) hooks.SetSelected(group, selected);
}

// The group behind a proxy (itself or the view it is wrapped in), or null.
outboundgroup::ProxyGroupPtr GroupOf(const constant::Proxy& p) { return outboundgroup::GroupOf(p.Adapter()); }

std::shared_ptr<outboundgroup::SelectAble> SelectAbleOf(const constant::Proxy& p) {
  return std::dynamic_pointer_cast<outboundgroup::SelectAble>(GroupOf(p));
}

bool IsSelector(const constant::Proxy& p) { return p.Type() == constant::Selector; }

// The query of a delay test: "url" as given, "timeout" in milliseconds within
// `bits` signed bits, "expected" status ranges; nothing when one does not parse.
struct DelayParams {
  std::string url;
  int64_t timeout = 0;
  constant::ExpectedStatus expected;
};
std::optional<DelayParams> ReadDelayParams(const Request& req, int bits) {
  auto timeout = ParseTimeout(req.Query("timeout"), bits);
  if (!timeout) return std::nullopt;
  auto expected = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!expected) return std::nullopt;
  return DelayParams{req.Query("url"), *timeout, std::move(*expected)};
}

// GET .../delay of one proxy: the timeout fits 16 bits; the deadline is not the
// request's, so the test (and its record in the history) runs on when the client goes.
asio::awaitable<Response> ProxyDelay(constant::ProxyPtr proxy, const Request& req) {
  auto params = ReadDelayParams(req, 16);
  if (!params) co_return BadRequest();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(params->timeout));
  auto delay = co_await proxy->URLTest(ctx, params->url, params->expected);
  bool timedOut = ctx.IsDone();
  cancel();
  if (timedOut) co_return ErrorAnswer(504, "Timeout");
  if (!delay || *delay == 0) co_return ErrorAnswer(503, "An error occurred in the delay test");
  json::Writer w;
  w.BeginObject().Member("delay", static_cast<int64_t>(*delay)).EndObject();
  co_return JSONAnswer(200, w.Take());
}

asio::awaitable<Response> GroupDelay(constant::ProxyPtr proxy, const Request& req) {
  auto group = GroupOf(*proxy);
  if (!group) co_return NotFound();
  // A url-test or fallback group forgets its fixed choice before anything else.
  if (auto sel = SelectAbleOf(*proxy); sel && !IsSelector(*proxy)) {
    sel->ForceSet("");
    StoreSelected(proxy->Name(), "");
  }
  auto params = ReadDelayParams(req, 32);
  if (!params) co_return BadRequest();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(params->timeout));
  auto delays = co_await group->URLTest(ctx, params->url, params->expected);
  cancel();
  if (!delays) co_return ErrorAnswer(504, delays.error().Text());
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, d] : *delays) w.Member(name, static_cast<int64_t>(d));
  w.EndObject();
  co_return JSONAnswer(200, w.Take());
}

asio::awaitable<Response> UpdateProxy(constant::ProxyPtr proxy, const Request& req) {
  auto body = json::Parse(req.body);
  if (!body || !(body->is_object() || body->is_null())) co_return BadRequest();
  std::string name;
  if (body->is_object()) {
    auto it = body->find("name");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) co_return BadRequest();
      name = it->get<std::string>();
    }
  }
  auto sel = SelectAbleOf(*proxy);
  if (!sel) co_return ErrorAnswer(400, "Must be a Selector");
  if (Error e = co_await sel->Set(name)) co_return ErrorAnswer(400, Sprintf("Selector update error: %s", e.Text()));
  StoreSelected(proxy->Name(), name);
  co_return Response::Empty(204);
}

Response UnfixProxy(const constant::ProxyPtr& proxy) {
  auto sel = SelectAbleOf(*proxy);
  if (!sel || IsSelector(*proxy)) return BadRequest();
  sel->ForceSet("");
  StoreSelected(proxy->Name(), "");
  return Response::Empty(204);
}

// The proxy a route's path names: the combined table's entry of that name,
// found without building the table or copying a provider's list. A provider's
// proxy (the last provider's, the last of that name, as in the table) comes
// before a configured one.
constant::ProxyPtr FindProxy(const Request& req) {
  std::string name = getEscapeParam(req, "name");
  const auto& t = tunnel::Default();
  const auto providers = t->Providers();
  for (auto it = providers.rbegin(); it != providers.rend(); ++it) {
    if (auto p = it->second->Proxy(name)) return p;
  }
  auto table = t->Proxies();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

provider::ProxyProviderPtr FindProvider(const Request& req) {
  std::string name = getEscapeParam(req, "providerName");
  auto table = tunnel::Default()->Providers();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

constant::ProxyPtr FindProviderProxy(const provider::ProxyProviderPtr& pd, const Request& req) {
  std::string name = getEscapeParam(req, "name");
  for (const auto& p : pd->Proxies())
    if (p && p->Name() == name) return p;
  return nullptr;
}

Result<std::string> ProviderJSON(const provider::ProxyProviderPtr& pd) {
  auto* j = dynamic_cast<const adapter::provider::baseProvider*>(pd.get());
  if (j == nullptr) return Errorf("provider %s has no JSON form", pd->Name());
  return j->MarshalJSON();
}

Result<std::string> RuleProviderJSON(const provider::RuleProviderPtr& pd) {
  auto* j = dynamic_cast<const rules::provider::baseProvider*>(pd.get());
  if (j == nullptr) return Errorf("provider %s has no JSON form", pd->Name());
  return j->MarshalJSON();
}

template <class Map, class F>
Response ProvidersAnswer(const Map& table, F toJSON) {
  json::Writer w;
  w.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, pd] : table) {
    auto j = toJSON(pd);
    if (!j) return Response::Text(500, std::string(j.error().Text()));
    w.Key(name).Raw(*j);
  }
  w.EndObject().EndObject();
  return JSONAnswer(200, w.Take());
}

// A time of a rule's statistics; never set is the zero time.
std::string RuleTime(clock::WallTime t) {
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  return constant::FormatRFC3339Nano(t);
}

Response Rules() {
  auto rules = tunnel::Default()->Rules();
  // One pass over the statistics for the whole list (and one consistent view of it).
  rules::wrapper::WalkStats::BatchReads batch;
  // About 200 bytes a rule with its statistics: the answer is written without being
  // moved again as it grows (pages not reached are never touched). The members are
  // written directly, in the order of the JSON writer's, with their constant keys as
  // they are: a listing of 100 000 rules spent most of its time in the general writer.
  std::string out;
  out.reserve(64 + rules->size() * 224);
  auto number = [&out](auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
  };
  out += R"({"rules":[)";
  int64_t index = 0;
  for (const auto& rule : *rules) {
    constant::RulePtr inner = rule;
    if (index != 0) out += ',';
    out += R"({"index":)";
    number(index++);
    auto* wrapper = dynamic_cast<const constant::RuleWrapper*>(rule.get());
    if (wrapper != nullptr) inner = wrapper->Unwrap();
    int64_t size = -1;
    auto type = inner->RuleType();
    if (type == constant::GEOIP || type == constant::GEOSITE) {
      if (auto* g = dynamic_cast<const constant::RuleGroup*>(inner.get())) size = g->GetRecodeSize();
    }
    out += R"(,"type":)";
    json::AppendString(out, rule->RuleType().String());
    out += R"(,"payload":)";
    json::AppendString(out, rule->Payload());
    out += R"(,"proxy":)";
    json::AppendString(out, rule->Adapter());
    out += R"(,"size":)";
    number(size);
    if (wrapper != nullptr) {
      out += wrapper->IsDisabled() ? R"(,"extra":{"disabled":true,"hitCount":)" : R"(,"extra":{"disabled":false,"hitCount":)";
      number(wrapper->HitCount());
      out += R"(,"hitAt":)";
      json::AppendString(out, RuleTime(wrapper->HitAt()));
      out += R"(,"missCount":)";
      number(wrapper->MissCount());
      out += R"(,"missAt":)";
      json::AppendString(out, RuleTime(wrapper->MissAt()));
      out += '}';
    }
    out += '}';
  }
  out += "]}";
  return JSONAnswer(200, std::move(out));
}

Response DisableRules(const Request& req) {
  auto entries = ParseDisableRules(req.body);
  if (!entries) return BadRequest();
  auto rules = tunnel::Default()->Rules();
  for (const auto& [index, disabled] : *entries) {
    if (index < 0 || static_cast<uint64_t>(index) >= rules->size()) continue;
    if (auto* w = dynamic_cast<constant::RuleWrapper*>((*rules)[static_cast<size_t>(index)].get())) {
      w->SetDisabled(disabled);
    }
  }
  return Response::Empty(204);
}

// A route on what its path names (found by `find`); 404 when there is none.
template <class Find, class F>
httpserver::Handler On(Find find, F f) {
  return [find, f](Request req) -> asio::awaitable<Response> {
    auto found = find(req);
    if (!found) co_return NotFound();
    co_return co_await f(std::move(found), std::move(req));
  };
}

template <class F>
httpserver::Handler OnProxy(F f) {
  return On(FindProxy, std::move(f));
}

template <class F>
httpserver::Handler OnProvider(F f) {
  return On(FindProvider, std::move(f));
}

template <class F>
httpserver::Handler OnProviderProxy(F f) {
  return OnProvider([f](provider::ProxyProviderPtr pd, Request req) -> asio::awaitable<Response> {
    auto proxy = FindProviderProxy(pd, req);
    if (!proxy) co_return NotFound();
    co_return co_await f(std::move(proxy), std::move(req));
  });
}

}  // namespace

void SetHooks(Hooks hooks) {
  std::lock_guard l(gHooksMu);
  HooksSlot() = std::move(hooks);
}

Hooks GetHooks() {
  std::lock_guard l(gHooksMu);
  return HooksSlot();
}

void AddProxyRoutes(httpserver::Mux& api) {
  using P = constant::ProxyPtr;
  api.Handle("GET", "/proxies", [](Request) -> asio::awaitable<Response> {
    json::Writer w;
    w.BeginObject().Key("proxies").BeginObject();
    for (const auto& [name, p] : ProxiesWithProviders()) {
      auto j = p->MarshalJSON();
      if (!j) co_return Response::Text(500, std::string(j.error().Text()));
      w.Key(name).Raw(*j);
    }
    w.EndObject().EndObject();
    co_return JSONAnswer(200, w.Take());
  });
  api.Handle("GET", "/proxies/{name}", OnProxy([](P p, Request) { return Ready(ProxyJSON(*p)); }));
  api.Handle("GET", "/proxies/{name}/delay", OnProxy([](P p, Request r) { return ProxyDelay(std::move(p), r); }));
  api.Handle("PUT", "/proxies/{name}", OnProxy([](P p, Request r) { return UpdateProxy(std::move(p), r); }));
  api.Handle("DELETE", "/proxies/{name}", OnProxy([](P p, Request) { return Ready(UnfixProxy(p)); }));

  // Only the configured groups: provider proxies are never groups.
  api.Handle("GET", "/group", [](Request) -> asio::awaitable<Response> {
    json::Writer w;
    w.BeginObject().Key("proxies").BeginArray();
    for (const auto& [name, p] : *tunnel::Default()->Proxies()) {
      (void)name;
      if (!GroupOf(*p)) continue;
      auto j = p->MarshalJSON();
      if (!j) co_return Response::Text(500, std::string(j.error().Text()));
      w.Raw(*j);
    }
    w.EndArray().EndObject();
    co_return JSONAnswer(200, w.Take());
  });
  auto groupOnly = [](P p, Request) {
    if (!GroupOf(*p)) return Ready(NotFound());
    return Ready(ProxyJSON(*p));
  };
  api.Handle("GET", "/group/{name}", OnProxy(groupOnly));
  api.Handle("GET", "/group/{name}/delay", OnProxy([](P p, Request r) { return GroupDelay(std::move(p), r); }));

  using PD = provider::ProxyProviderPtr;
  api.Handle("GET", "/providers/proxies", [](Request) {
    return Ready(ProvidersAnswer(tunnel::Default()->Providers(), ProviderJSON));
  });
  api.Handle("GET", "/providers/proxies/{providerName}", OnProvider([](PD pd, Request) {
    auto j = ProviderJSON(pd);
    return Ready(j ? JSONAnswer(200, *j) : Response::Text(500, std::string(j.error().Text())));
  }));
  api.Handle("PUT", "/providers/proxies/{providerName}", OnProvider([](PD pd, Request) -> asio::awaitable<Response> {
    if (Error e = co_await pd->Update()) co_return ErrorAnswer(503, e.Text());
    co_return Response::Empty(204);
  }));
  // Registered before the provider's proxies: "healthcheck" is the check, not a proxy.
  api.Handle("GET", "/providers/proxies/{providerName}/healthcheck",
             OnProvider([](PD pd, Request) -> asio::awaitable<Response> {
               co_await pd->HealthCheck();
               co_return Response::Empty(204);
             }));
  api.Handle("GET", "/providers/proxies/{providerName}/{name}",
             OnProviderProxy([](P p, Request) { return Ready(ProxyJSON(*p)); }));
  api.Handle("GET", "/providers/proxies/{providerName}/{name}/healthcheck",
             OnProviderProxy([](P p, Request r) { return ProxyDelay(std::move(p), r); }));

  api.Handle("GET", "/providers/rules", [](Request) {
    return Ready(ProvidersAnswer(tunnel::Default()->RuleProviders(), RuleProviderJSON));
  });
  api.Handle("PUT", "/providers/rules/{name}", [](Request req) -> asio::awaitable<Response> {
    auto pd = tunnel::Default()->RuleProvider(getEscapeParam(req, "name"));
    if (!pd) co_return NotFound();
    if (Error e = co_await pd->Update()) co_return ErrorAnswer(503, e.Text());
    co_return Response::Empty(204);
  });

  api.Handle("GET", "/rules", [](Request) { return Ready(Rules()); });
  api.Handle("PATCH", "/rules/disable", [](Request req) { return Ready(DisableRules(req)); });
}

}  // namespace core::route
