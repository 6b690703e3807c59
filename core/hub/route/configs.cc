// The configuration routes (read, reload, change on the fly), the DNS query,
// DNS over HTTPS and the cache flushes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/json/json.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/hub/route/internal.h"
#include "core/log/log.h"

namespace core::route {

using httpserver::Request;
using httpserver::Response;

namespace {

// Shared by two routes that wrap it differently: QueryDNS sends it inside a JSON message, ServeDoH
// as plain text.
constexpr std::string_view kDNSDisabled = "DNS section is disabled";

// The answer of a route whose hook has not been set. The routes test the hook before calling it,
// because calling an empty std::function throws.
Response NotBuilt(std::string_view what) { return ErrorAnswer(500, Sprintf("%s is not built yet", what)); }

// Runs a blocking hook on the pool, so that the request's thread stays free.
template <class F>
auto OffThread(F f) -> asio::awaitable<decltype(f())> {
  // The callers pass lambdas that capture their own locals by reference. That works because each
  // caller awaits the result at once, so its coroutine frame outlives f; starting f without
  // awaiting it would leave those references dangling.
  co_return co_await runtime::Blocking(std::move(f));
}

// A non-empty payload wins and the path is then not even looked at. Otherwise the path is used,
// with an empty one meaning the default config.yaml. A failure of the hook itself is answered with
// 400, like a bad body.
asio::awaitable<Response> Reload(Request req) {
  auto body = ParseReloadRequest(req.body);
  if (!body) co_return ErrorAnswer(400, kBodyInvalid);
  // A local copy, so that the functions tested on the next line are the very ones called after the
  // coroutine moves to the pool.
  Hooks hooks = GetHooks();
  // Both hooks are required up front, although one request uses only one of them.
  if (!hooks.ReloadPayload || !hooks.ReloadFile) co_return NotBuilt("configuration reload");
  Error err;
  if (!body->payload.empty()) {
    err = co_await OffThread([&] { return hooks.ReloadPayload(body->payload); });
  } else {
    std::string file = body->path;
    // The empty test must stay first, since front() on an empty string is undefined. The default
    // file skips the path checks, which apply only to a path the client sent.
    if (file.empty()) {
      file = constant::Path().Resolve("config.yaml");
    } else if (file.front() != '/') {
      co_return ErrorAnswer(400, "path is not a absolute path");
    } else if (!constant::Path().IsSafePath(file)) {
      co_return ErrorAnswer(400, constant::Path().ErrNotSafePath(file).Text());
    }
    err = co_await OffThread([&] { return hooks.ReloadFile(file); });
  }
  if (err) co_return ErrorAnswer(400, err.Text());
  co_return Response::Empty(204);
}

asio::awaitable<Response> Patch(Request req) {
  // CheckConfigPatch says which member was wrong, but that text is dropped here: the client sees
  // only the fixed message.
  auto body = CheckConfigPatch(req.body);
  if (!body) co_return ErrorAnswer(400, kBodyInvalid);
  Hooks hooks = GetHooks();
  if (!hooks.Patch) co_return NotBuilt("changing settings");
  // The body is checked completely before this call, so a patch with one bad member changes
  // nothing. No result is read from the hook, so the answer is 204 once it returns.
  co_await OffThread([&] { hooks.Patch(*body); });
  co_return Response::Empty(204);
}

// The JSON form of one record: owner, type number, TTL, the data text.
void WriteRecords(json::Writer& w, std::string_view key, const std::vector<dnsmsg::RR>& rrs) {
  // An empty section leaves its key out altogether instead of writing an empty array; "Question"
  // in QueryAnswer is written even when empty.
  if (rrs.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& rr : rrs) {
    w.BeginObject()
        .Member("TTL", static_cast<int64_t>(rr.ttl))
        .Member("data", RecordData(rr.String()))
        .Member("name", rr.name)
        .Member("type", static_cast<int64_t>(rr.type))
        .EndObject();
  }
  w.EndArray();
}

// Keys in byte order: "AD", "Additional", "Answer", "Authority", "CD", "Question", "RA", "RD", "Status", "TC".
std::string QueryAnswer(const dnsmsg::Msg& m) {
  // The writer emits members in call order, so the byte order of the keys rests on the order of
  // these calls. A new member has to be inserted at its sorted place.
  json::Writer w;
  w.BeginObject().Member("AD", m.authenticatedData);
  WriteRecords(w, "Additional", m.extra);
  WriteRecords(w, "Answer", m.answer);
  WriteRecords(w, "Authority", m.ns);
  w.Member("CD", m.checkingDisabled).Key("Question").BeginArray();
  for (const auto& q : m.question) {
    w.BeginObject()
        .Member("Name", q.name)
        .Member("Qclass", static_cast<int64_t>(q.qclass))
        .Member("Qtype", static_cast<int64_t>(q.qtype))
        .EndObject();
  }
  w.EndArray()
      .Member("RA", m.recursionAvailable)
      .Member("RD", m.recursionDesired)
      .Member("Status", static_cast<int64_t>(m.rcode))
      .Member("TC", m.truncated)
      .EndObject();
  return w.Take();
}

asio::awaitable<Response> QueryDNS(Request req) {
  // Loaded once and kept in r, so the lookup below runs on the same resolver that was tested here.
  auto r = resolver::CoreResolver.Load();
  if (!r) co_return ErrorAnswer(500, kDNSDisabled);
  std::string name = req.Query("name");
  std::string type = req.Query("type");
  if (type.empty()) type = "A";
  // Registered mnemonics only, in their own letter case ("TYPE99" and "aaaa" are not).
  auto qtype = dnsmsg::StringToType(type);
  // The order matters: qtype may be dereferenced only after the first test. Converting the number
  // back to text and comparing is what enforces the exact spelling.
  if (!qtype || !dnsmsg::IsKnownType(*qtype) || dnsmsg::TypeToString(*qtype) != type) {
    co_return ErrorAnswer(400, "invalid query type");
  }
  dnsmsg::Msg m;
  m.SetQuestion(dnsmsg::Fqdn(name), *qtype);
  auto [ctx, cancel] = WithTimeout(Background(), resolver::DNSTimeout);
  auto answer = co_await r->ExchangeContext(ctx, std::move(m));
  // Called before the result is examined, so that the success and the error path both release the
  // timeout.
  cancel();
  // Only a failed exchange becomes an HTTP error. A reply that arrives with rcode 3 is still HTTP
  // 200, with 3 in "Status".
  if (!answer) co_return ErrorAnswer(500, answer.error().Text());
  co_return JSONAnswer(200, QueryAnswer(*answer));
}

Response PlainError(int status, std::string_view text) { return Response::Text(status, std::string(text)); }

}  // namespace

// Turns a GET parameter or a POST body into the raw query bytes, checks that they unpack, then
// relays them unchanged. Errors go out as plain text, not as the JSON that the other routes here
// use.
asio::awaitable<Response> ServeDoH(Request req) {
  if (!resolver::CoreResolver.Load()) co_return PlainError(500, kDNSDisabled);
  std::vector<uint8_t> query;
  if (req.method == "GET") {
    auto q = DecodeDohQuery(req.Query("dns"));
    if (!q) co_return PlainError(500, q.error().Text());
    query = std::move(*q);
  } else if (req.method == "POST") {
    const std::string* ct = req.Find("Content-Type");
    // The comparison is exact, so a header with parameters after the media type is refused too.
    if (ct == nullptr || *ct != "application/dns-message") co_return PlainError(500, "invalid content-type");
    // A body error counts only when fewer than MaxMsgSize bytes arrived. With that many at hand
    // the query is taken from them, and the next line cuts off the rest.
    if (req.bodyError && req.body.size() < dnsmsg::MaxMsgSize) co_return PlainError(500, req.bodyError.Text());
    size_t n = std::min(req.body.size(), dnsmsg::MaxMsgSize);
    query.assign(req.body.begin(), req.body.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    co_return PlainError(405, "method not allowed");
  }
  // A query that does not unpack is the caller's fault, said before any lookup.
  if (auto m = dnsmsg::Msg::Unpack(query); !m) co_return PlainError(500, m.error().Text());
  auto [ctx, cancel] = WithTimeout(Background(), resolver::DNSTimeout);
  // The query is moved away here, so the unpack check has to come before. The message parsed there
  // served only as a test; the relay gets the original bytes.
  auto reply = co_await resolver::RelayDnsPacket(ctx, std::move(query), 2048);
  cancel();
  if (!reply) co_return PlainError(500, reply.error().Text());
  co_return Response::Text(200, std::string(reply->begin(), reply->end()), "application/dns-message");
}

// The handlers call GetHooks on each request, not at registration, so hooks set after the routes
// were added still take effect.
void AddConfigRoutes(httpserver::Mux& api) {
  api.Handle("GET", "/configs", [](Request) {
    Hooks hooks = GetHooks();
    if (!hooks.General) return Ready(NotBuilt("reading settings"));
    return Ready(JSONAnswer(200, hooks.General()));
  });
  api.Handle("PUT", "/configs", Reload);
  api.Handle("PATCH", "/configs", Patch);
  api.Handle("POST", "/configs/geo", [](Request) -> asio::awaitable<Response> {
    Hooks hooks = GetHooks();
    if (!hooks.UpdateGeoDatabases) co_return NotBuilt("the geo data updater");
    Error err = co_await OffThread([&] { return hooks.UpdateGeoDatabases(); });
    if (err) {
      log::Errorln("[GEO] update GEO databases failed: %v", err);
      co_return ErrorAnswer(500, err.Text());
    }
    co_return Response::Empty(204);
  });
  api.Handle("GET", "/dns/query", QueryDNS);
  api.Handle("POST", "/cache/fakeip/flush", [](Request) -> asio::awaitable<Response> {
    auto e = resolver::CoreEnhancer.Load();
    // Without an enhancer there is nothing to flush, which counts as success.
    if (!e) co_return Response::Empty(204);
    // The flush waits for the cache file's commit: off the runtime's threads.
    Error err = co_await OffThread([&] { return e->FlushFakeIP(); });
    if (err) co_return ErrorAnswer(400, err.Text());
    co_return Response::Empty(204);
  });
  api.Handle("POST", "/cache/dns/flush", [](Request) {
    // Runs directly on the request's thread, unlike the fake-IP flush above. A missing resolver
    // still gives 204.
    if (auto r = resolver::CoreResolver.Load()) r->ClearCache();
    return Ready(Response::Empty(204));
  });
}

}  // namespace core::route
