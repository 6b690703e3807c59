/*
 * Runs delay tests through a wrapped outbound and keeps their results. A test dials once, times a
 * HEAD request over that connection, and ends in Record whether it succeeds or fails. Record
 * stores the outcome twice, for the proxy as a whole and for the tested URL, and the two can
 * disagree: an unexpected status leaves the proxy alive but marks the URL dead. The getters read
 * this stored state and start no test, and MarshalJSON lays it over the outbound's own JSON.
 */
#include "core/adapter/adapter.h"

#include <mutex>

#include "core/common/httpclient/client.h"
#include "core/common/json/json.h"
#include "core/component/ca/ca.h"
#include "core/component/http/http.h"
#include "core/log/log.h"

namespace core::adapter {

// Read once at the start of each URLTest, so a change during a test affects later tests only.
std::atomic<bool> UnifiedDelayEnabled{false};

namespace {

std::mutex hookMu;
// Returns a reference to the shared hook, so callers must hold hookMu while they use it.
DelayNotifyHook& Hook() {
  static DelayNotifyHook hook;
  return hook;
}

constexpr size_t kMaxHistory = 10;
// Stands for "no usable delay" and is also the cap for slow tests, so a reader cannot tell the two
// apart.
constexpr uint16_t kNoDelay = 0xffff;

void Append(queue::Queue<constant::DelayHistory>& q, constant::DelayHistory entry) {
  q.Put(entry);
  // Appending and trimming are separate steps: overlapping tests may leave one extra
  // entry for a moment; each test trims one.
  if (q.Len() > static_cast<int64_t>(kMaxHistory)) q.Pop();
}

// Whole milliseconds, saturating: a slow test must never read as a fast one.
uint16_t DelayOf(clock::Duration d) {
  // Truncates to whole milliseconds, so a test under 1 ms yields 0. Without the cap below, 70 000
  // ms would wrap to 4464 in 16 bits.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms >= kNoDelay ? kNoDelay : static_cast<uint16_t>(ms);
}

}  // namespace

// A null hook turns notification off. A test that has already copied the old hook may still call
// it after this returns.
void SetDelayNotifyHook(DelayNotifyHook hook) {
  std::lock_guard lock(hookMu);
  Hook() = std::move(hook);
}

Result<constant::MetadataPtr> urlToMetadata(const std::string& url) {
  auto u = httpclient::ParseURL(url);
  if (!u) {
    // The client's parser refuses other schemes itself; keep the system's text for them.
    const size_t colon = url.find("://");
    if (colon != std::string::npos) {
      std::string scheme = url.substr(0, colon);
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme != "http" && scheme != "https") return Errorf("%s scheme not Support", url);
    }
    // Reached for text without "://" and for http or https URLs that are malformed in some other
    // way.
    return u.error();
  }
  auto m = std::make_shared<constant::Metadata>();
  if (Error e = m->SetRemoteAddress(u->HostPort())) return e;
  return constant::MetadataPtr(m);
}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

std::shared_ptr<Proxy::State> Proxy::StateOf(const std::string& url) const {
  // A lookup does not create an entry; an untested URL gives null, which the callers must handle.
  auto [state, ok] = extra_.Load(url);
  return ok ? state : nullptr;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  // A URL without a state of its own falls back to the proxy's overall health.
  if (auto s = StateOf(url)) return s->alive.load();
  return alive_.load();
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto s = StateOf(url);
  if (!s || !s->alive.load()) return kNoDelay;
  const constant::DelayHistory last = s->history.Last();
  // A test of under 1 ms was stored as 0 and reads as 65535 here; passed on as 0 it would look
  // like the fastest proxy.
  return last.Delay == 0 ? kNoDelay : last.Delay;
}

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(const std::string& url) const {
  auto s = StateOf(url);
  return s ? s->history.Copy() : std::vector<constant::DelayHistory>{};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  // Most proxies have no test URL of a group: no walk over the table's locks.
  if (!hasExtra_.load(std::memory_order_acquire)) return out;
  extra_.Range([&](const std::string& url, const std::shared_ptr<State>& s) {
    // Health and history are read one after the other, so a test finishing in between can leave
    // them from different rounds.
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

void Proxy::Record(const std::string& url, uint16_t delay, const Error& err, bool satisfied) {
  DelayNotifyHook hook;
  {
    // The hook is copied under the lock but called after it is released, so a hook may itself call
    // SetDelayNotifyHook without deadlock.
    std::lock_guard lock(hookMu);
    hook = Hook();
  }
  const bool alive = err.IsNil();
  // Runs before the stores below, so a hook that reads this proxy still sees the previous result.
  // An unexpected status is reported with its measured delay, not 0.
  if (hook) hook(url, Name(), alive ? delay : 0);
  const clock::WallTime now = clock::Now();
  const constant::DelayHistory entry{now, alive ? delay : uint16_t{0}};
  alive_.store(alive);
  Append(history_, entry);
  // Overlapping first tests of one URL end up sharing a single State.
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<State>(); });
  (void)loaded;
  // Must follow the insertion: the release pairs with the acquire in ExtraDelayHistories, so a
  // reader that sees true also finds the entry.
  hasExtra_.store(true, std::memory_order_release);
  state->alive.store(alive && satisfied);
  // With 200-299 expected, a 500 after 12 ms puts 12 in the overall history but 0 in this one.
  Append(state->history, constant::DelayHistory{now, satisfied ? entry.Delay : uint16_t{0}});
}

awaitable<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) {
  const bool unified = UnifiedDelayEnabled.load();
  auto fail = [&](const Error& e) {
    Record(url, 0, e, false);
    return e;
  };
  auto target = urlToMetadata(url);
  if (!target) co_return fail(target.error());
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) co_return fail(parsed.error());

  // Started before the dial, so an ordinary test counts connection setup as well as the request.
  clock::MonoTime start = clock::Mono();
  auto dialed = co_await adapter_->DialContext(ctx, *target);
  if (!dialed) co_return fail(dialed.error());
  network::ConnPtr conn = *dialed;
  // Closes the connection on every return below. It is declared before the client's guard, so it
  // is destroyed after it.
  struct CloseOnExit {
    network::ConnPtr c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};

  auto tlsConfig = ca::GetTLSConfig(ca::Option{});
  if (!tlsConfig) co_return fail(tlsConfig.error());
  httpclient::Options options;
  options.maxIdleConns = 100;
  options.idleTimeout = std::chrono::seconds(90);
  options.followRedirects = false;
  options.tls = http::NewTLSFunc(*tlsConfig);
  // Every dial of this client is the one connection made through the outbound.
  options.dial = [conn](Context, std::string, std::string) -> awaitable<Result<network::ConnPtr>> { co_return conn; };
  auto client = httpclient::Client::New(std::move(options));
  struct CloseIdle {
    std::shared_ptr<httpclient::Client> c;
    ~CloseIdle() { c->CloseIdleConnections(); }
  } idle{client};

  auto send = [&]() -> awaitable<Result<httpclient::Response>> {
    // The 30 seconds apply to each request separately; the dial above is bounded by the caller's
    // context alone.
    auto [rctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    httpclient::Request req;
    req.method = "HEAD";
    req.url = *parsed;
    auto r = co_await client->Do(rctx, std::move(req));
    cancel();
    co_return r;
  };
  auto resp = co_await send();
  if (!resp) co_return fail(resp.error());
  if (unified) {
    const clock::MonoTime second = clock::Mono();
    auto again = co_await send();
    // If the second request fails, the first response and the first start time stay in force, so
    // the delay then covers the dial and both attempts.
    if (again) {
      resp = std::move(again);
      start = second;
    } else if (url.rfind("http://", 0) == 0) {
      log::Errorln("%s failed to get the second response from %s: %v", Name(), url, again.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
          "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
          "repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }
  const bool satisfied = expected.empty() || expected.Check(static_cast<uint16_t>(resp->status));
  const uint16_t delay = DelayOf(clock::Mono() - start);
  Record(url, delay, {}, satisfied);
  co_return delay;
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner.error();
  // The outbound's own keys, kept as their JSON texts, then ours on top, all in key
  // order. (A group's member list is split off in place, not parsed and written again.)
  // Split in place where the text allows (views into it, no copies), else parsed.
  std::map<std::string, std::string> parsed;
  // Holds views into *inner or into parsed, so both must outlive the merge; that is why parsed is
  // declared outside the branch.
  json::MemberViews fields;
  if (auto views = json::ObjectMemberViews(*inner)) {
    fields = std::move(*views);
  } else {
    parsed = json::ObjectMembers(*inner);
    fields.reserve(parsed.size());
    for (const auto& [key, value] : parsed) fields.emplace_back(key, value);
  }
  auto text = [](auto&& write) {
    json::Writer w;
    write(w);
    return w.Take();
  };
  auto quoted = [](std::string_view s) { return json::QuoteString(s); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const constant::ProxyInfo info = ProxyInfo();
  // Ours, in byte order of the keys.
  const std::pair<std::string_view, std::string> ours[] = {
      {"alive", flag(alive_.load())},
      {"dialer-proxy", quoted(info.DialerProxy)},
      {"extra", text([&](json::Writer& w) { w.Value(ExtraDelayHistories()); })},
      {"history", text([&](json::Writer& w) { w.Value(DelayHistory()); })},
      {"interface", quoted(info.Interface)},
      {"mptcp", flag(info.MPTCP)},
      {"name", quoted(Name())},
      {"provider-name", quoted(info.ProviderName)},
      {"routing-mark", std::to_string(info.RoutingMark)},
      {"smux", flag(info.SMUX)},
      {"tfo", flag(info.TFO)},
      {"udp", flag(SupportUDP())},
      {"uot", flag(SupportUOT())},
      {"xudp", flag(info.XUDP)},
  };
  std::string out;
  out.reserve(inner->size() + 320);
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    out += value;
  };
  // Both lists are in key order: merged, ours winning on a key both have.
  auto it = fields.begin();
  // For an outbound with "id" and "type", "id" is written between "history" and "interface", and
  // "type" between "tfo" and "udp".
  for (const auto& [key, value] : ours) {
    for (; it != fields.end() && it->first < key; ++it) member(it->first, it->second);
    if (it != fields.end() && it->first == key) ++it;
    member(key, value);
  }
  // Writes the outbound's keys that sort after "xudp".
  for (; it != fields.end(); ++it) member(it->first, it->second);
  out += '}';
  return out;
}

}  // namespace core::adapter
