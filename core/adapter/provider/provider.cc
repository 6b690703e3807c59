/*
 * Keeps proxy lists and serves them to concurrent readers, on one base shared by fetched,
 * configured and fixed lists. The builder functions fill the list through initProxies before the
 * provider is handed out; later content of a ProxySetProvider arrives through the fetcher's
 * callback and setProxies, which swaps list, name index and version under one lock and then
 * informs the health check. Subscription figures travel beside the list: a response header is
 * parsed into memory and its raw text goes to the installed store, from which Initial restores
 * them when memory has none. Construction starts no loop and no fetch; Initial does both.
 */
#include "core/adapter/provider/provider.h"

#include <cmath>
#include <limits>

#include "core/common/json/json.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

namespace core::adapter::provider {
namespace {

namespace rt = core::runtime;

std::mutex storeMu;
// Callers hold storeMu while they use the returned reference, since it is the shared slot itself
// and not a copy.
std::shared_ptr<SubscriptionStore>& Store() {
  static std::shared_ptr<SubscriptionStore> s;
  return s;
}
// Hands out a copy of the pointer, so the lock is released before the store's own methods run and
// a store replaced meanwhile lives until the caller is done. Null means that none is installed.
std::shared_ptr<SubscriptionStore> CurrentStore() {
  std::lock_guard lock(storeMu);
  return Store();
}

// Strips spaces and tabs only, not line breaks. The result points into the argument's characters,
// so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value tree as JSON text, which YAML reads as well.
void WriteValue(json::Writer& w, const structure::Value& v) {
  using T = structure::Value::Type;
  switch (v.type()) {
    case T::Null: w.Null(); break;
    case T::Bool: w.Bool(v.AsBool()); break;
    case T::Int: w.Int(v.AsInt()); break;
    case T::Uint: w.Uint(v.AsUint()); break;
    case T::Float: w.Double(v.AsFloat()); break;
    case T::String: w.String(v.AsString()); break;
    case T::List:
      w.BeginArray();
      for (const auto& e : v.AsList()) WriteValue(w, e);
      w.EndArray();
      break;
    case T::Map:
      w.BeginObject();
      for (const auto& [k, e] : v.AsMap()) {
        // A JSON key must be a string, so keys of other types are written in their text form.
        w.Key(k.IsString() ? k.AsString() : k.String());
        WriteValue(w, e);
      }
      w.EndObject();
      break;
  }
}

// Encodes the payload as a document with a "proxies" list, so configured entries pass through the
// same parser, and thus the same filters and overrides, as loaded content.
Result<ProxyList> ParsePayload(const structure::List& payload, const ProxiesParser& parser) {
  json::Writer w;
  w.BeginObject();
  w.Key("proxies");
  WriteValue(w, structure::Value(payload));
  w.EndObject();
  const std::string text = w.Take();
  return parser(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The pointer is taken by value so that the coroutine frame shares ownership: the health check
// outlives a provider destroyed while the loop or run is suspended.
rt::awaitable<void> HealthCheckLoop(HealthCheckPtr hc) { co_await hc->process(); }
rt::awaitable<void> HealthCheckRun(HealthCheckPtr hc) { co_await hc->check(); }

void WriteInfo(json::Writer& w, const SubscriptionInfo& i) {
  w.BeginObject();
  w.Key("Upload").Int(i.Upload);
  w.Key("Download").Int(i.Download);
  w.Key("Total").Int(i.Total);
  w.Key("Expire").Int(i.Expire);
  w.EndObject();
}

}  // namespace

void SetSubscriptionStore(std::shared_ptr<SubscriptionStore> store) {
  std::lock_guard lock(storeMu);
  Store() = std::move(store);
}

// Tries a whole number first, which keeps integers above 2^53 exact, and falls back to floating
// point. For "1e10" strtoll stops at the "e", so the end test fails and strtod yields 10000000000.
Result<int64_t> parseValue(std::string_view text) {
  const std::string s(Trim(text));
  if (s.empty()) return Errorf("failed to parse value '%s'", s);
  // strtoll sets errno on overflow but does not clear it on success; a stale value would push a
  // valid integer onto the floating-point path.
  errno = 0;
  char* end = nullptr;
  const long long whole = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() + s.size() && errno == 0) return static_cast<int64_t>(whole);
  end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "10GB" is an error. Not-a-number is refused here because
  // it compares false with both limits below and would reach the cast.
  if (end != s.c_str() + s.size() || std::isnan(d)) return Errorf("failed to parse value '%s'", s);
  // Beyond the 64-bit range (and the infinities) the value saturates.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  // The range checks have to come first, as casting a double outside the 64-bit range is
  // undefined. The cast cuts toward zero: -2.5 becomes -2.
  return static_cast<int64_t>(d);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  SubscriptionInfo info;
  size_t start = 0;
  // The last pair ends at text.size(), which sets start to size + 1 and ends the loop. Empty text
  // takes one pass with an empty pair and returns all zeros.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = Trim(text.substr(start, end - start));
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      log::Warnln("[Provider] invalid subscription pair %q", std::string(pair));
      continue;
    }
    // Keys match in any letter case. When a key repeats, the last value that parses wins; unknown
    // keys are dropped.
    const std::string key = Lower(Trim(pair.substr(0, eq)));
    const std::string_view value = Trim(pair.substr(eq + 1));
    auto v = parseValue(value);
    if (!v) {
      log::Warnln("[Provider] invalid subscription value %s=%q: %s", key, std::string(value), v.error());
      continue;
    }
    if (key == "upload") info.Upload = *v;
    else if (key == "download") info.Download = *v;
    else if (key == "total") info.Total = *v;
    else if (key == "expire") info.Expire = *v;
  }
  return info;
}

// ---- baseProvider -------------------------------------------------------------

int64_t baseProvider::Count() const {
  std::shared_lock lock(mutex_);
  return static_cast<int64_t>(proxies_.size());
}

ProxyList baseProvider::Proxies() const {
  std::shared_lock lock(mutex_);
  return proxies_;
}

constant::ProxyPtr baseProvider::Proxy(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = byName_.find(name);
  // The stored position is valid only for the list it was built from, so the lookup and the access
  // share one lock.
  return it == byName_.end() ? nullptr : proxies_[it->second];
}

// Null entries get no name, and a later duplicate replaces an earlier one: names A, B, A give A at
// 2 and B at 1.
baseProvider::NameIndex baseProvider::IndexOf(const ProxyList& proxies) {
  NameIndex index;
  for (size_t i = 0; i < proxies.size(); ++i)
    if (proxies[i]) index.insert_or_assign(proxies[i]->Name(), i);
  return index;
}

uint32_t baseProvider::Version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

awaitable<Error> baseProvider::Initial() {
  if (healthCheck_->auto_()) SpawnHere(HealthCheckLoop(healthCheck_));
  co_return Error();
}

void baseProvider::initProxies(ProxyList proxies) {
  healthCheck_->setProxies(proxies);
  // Built before the list is moved from below.
  NameIndex index = IndexOf(proxies);
  std::unique_lock lock(mutex_);
  proxies_ = std::move(proxies);
  byName_ = std::move(index);
}

// The index is built outside the lock to keep writers brief, then the three fields change
// together, so a reader cannot pair a name with a position from another list.
void baseProvider::setProxies(ProxyList proxies) {
  NameIndex index = IndexOf(proxies);
  {
    std::unique_lock lock(mutex_);
    proxies_ = proxies;
    byName_ = std::move(index);
    ++version_;
  }
  // Runs after the lock is released, so readers of the list are not held up by the health check.
  healthCheck_->setProxies(std::move(proxies));
  if (healthCheck_->auto_()) SpawnHere(HealthCheckRun(healthCheck_));
}

Error baseProvider::Close() {
  healthCheck_->close();
  return Error();
}

std::string baseProvider::marshal(std::string_view vehicleType, clock::WallTime updatedAt,
                                  const std::optional<SubscriptionInfo>& info) const {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(name_);
  w.Key("type").String(Type().String());
  w.Key("vehicleType").String(vehicleType);
  w.Key("proxies").BeginArray();
  // Proxies() returns a copy, so the list lock is not held while the entries are encoded.
  for (const auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (j) {
      w.Raw(*j);
    } else {
      // A proxy that fails to encode still takes a slot, which keeps the array as long as the
      // list.
      w.Null();
    }
  }
  w.EndArray();
  w.Key("testUrl").String(healthCheck_->url());
  w.Key("expectedStatus").String(healthCheck_->expectedStatus().String());
  // A time never set is the zero time of the format, not the Unix epoch.
  w.Key("updatedAt").String(updatedAt.time_since_epoch().count() == 0 ? std::string("0001-01-01T00:00:00Z")
                                                                      : constant::FormatRFC3339Nano(updatedAt));
  if (info) {
    w.Key("subscriptionInfo");
    WriteInfo(w, *info);
  }
  w.EndObject();
  return w.Take();
}

// ---- ProxySetProvider ------------------------------------------------------------

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, clock::Duration interval,
                                                              const structure::List& payload, ProxiesParser parser,
                                                              cp::VehiclePtr vehicle, HealthCheckPtr healthCheck) {
  auto p = std::make_shared<ProxySetProvider>(name, std::move(healthCheck));
  if (!payload.empty()) {
    // The payload is parsed before the parser is moved into the fetcher below.
    auto proxies = ParsePayload(payload, parser);
    if (!proxies) return proxies.error();
    p->initProxies(std::move(*proxies));
  }
  // The provider owns the fetcher, so a strong pointer in the callback would form a cycle and the
  // destructor would not run.
  std::weak_ptr<ProxySetProvider> weak = p;
  p->fetcher_ = resource::Fetcher<ProxyList>::New(name, interval, vehicle, nullptr, std::move(parser),
                                                   [weak](const ProxyList& list) {
                                                     if (auto self = weak.lock()) self->setProxies(list);
                                                   });
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    http->SetInRead([weak](const httpclient::Response& resp) {
      const std::string header = resp.Get("subscription-userinfo");
      // A response without the header leaves the earlier figures in place.
      if (header.empty()) return;
      auto self = weak.lock();
      if (!self) return;
      self->SetSubscriptionInfo(NewSubscriptionInfo(header));
      // The raw header is stored, not the parsed figures; Initial parses it again with the same
      // function.
      if (auto store = CurrentStore()) store->SetSubscriptionInfo(self->Name(), header);
    });
  }
  return p;
}

ProxySetProvider::~ProxySetProvider() { (void)Close(); }

void ProxySetProvider::SetSubscriptionInfo(SubscriptionInfo info) {
  std::lock_guard lock(infoMu_);
  subscriptionInfo_ = info;
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lock(infoMu_);
  return subscriptionInfo_;
}

void ProxySetProvider::closeAllConnections() {
  const std::string name = Name();
  statistic::GlobalManager().Range([&name](const statistic::TrackerPtr& t) {
    for (const auto& p : t->ProviderChains()) {
      if (p == name) {
        (void)t->Close();
        // One match is enough; leaving here closes a connection once even if the name occurs twice
        // in its chain.
        break;
      }
    }
    return true;
  });
}

awaitable<Error> ProxySetProvider::Initial() {
  // Keeps the provider alive while the coroutine is suspended. This requires that a shared_ptr
  // already owns it, as NewProxySetProvider ensures.
  auto self = shared_from_this();
  Error started = co_await baseProvider::Initial();
  (void)started;  // starting the health-check loop does not fail
  Result<ProxyList> first = co_await fetcher_->Initial();
  // A failed first load returns with the health-check loop already started, and neither restores
  // figures nor closes connections.
  if (!first) co_return first.error();
  // A local copy carries no header: take the figures kept from the last download.
  if (Vehicle()->Type() == cp::HTTP && !GetSubscriptionInfo()) {
    if (auto store = CurrentStore()) {
      if (auto header = store->GetSubscriptionInfo(Name())) SetSubscriptionInfo(NewSubscriptionInfo(*header));
    }
  }
  closeAllConnections();
  co_return Error();
}

awaitable<Error> ProxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  co_return r ? Error() : r.error();
}

awaitable<Error> ProxySetProvider::SideUpdate(std::vector<uint8_t> bytes) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  co_return r ? Error() : r.error();
}

Error ProxySetProvider::Close() {
  baseProvider::Close();
  // fetcher_ is still null when a payload error ends NewProxySetProvider early and the destructor
  // calls Close.
  if (fetcher_) return fetcher_->Close();
  return Error();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  std::string_view vt = "Unknown";
  if (VehicleType() == cp::File || VehicleType() == cp::HTTP) vt = VehicleType().String();
  return marshal(vt, UpdatedAt(), GetSubscriptionInfo());
}

// ---- InlineProvider and CompatibleProvider ----------------------------------------------

InlineProvider::InlineProvider(std::string name, HealthCheckPtr healthCheck)
    : baseProvider(std::move(name), std::move(healthCheck)) {
  // The time is kept as a raw tick count so that it fits an atomic integer; MarshalJSON turns it
  // back into a time.
  updateAt_.store(clock::Now().time_since_epoch().count());
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                          ProxiesParser parser, HealthCheckPtr healthCheck) {
  auto p = std::make_shared<InlineProvider>(std::move(name), std::move(healthCheck));
  auto proxies = ParsePayload(payload, parser);
  if (!proxies) return proxies.error();
  p->initProxies(std::move(*proxies));
  return p;
}

awaitable<Error> InlineProvider::Update() {
  updateAt_.store(clock::Now().time_since_epoch().count());
  co_return Error();
}

Result<std::string> InlineProvider::MarshalJSON() const {
  return marshal("Inline", clock::WallTime(clock::Duration(updateAt_.load())), std::nullopt);
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr healthCheck) {
  if (proxies.empty()) return Error::New(std::string("provider need one proxy at least"));
  auto p = std::make_shared<CompatibleProvider>(std::move(name), std::move(healthCheck));
  p->initProxies(std::move(proxies));
  return p;
}

Result<std::string> CompatibleProvider::MarshalJSON() const {
  // The default time has a zero count, which marshal writes as "0001-01-01T00:00:00Z".
  return marshal("Compatible", clock::WallTime{}, std::nullopt);
}

}  // namespace core::adapter::provider
