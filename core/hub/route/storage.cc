// The dashboards' key/value storage: GET, PUT and DELETE /storage/{key}, kept in the
// cache file's "storage" bucket.
#include <nlohmann/json.hpp>

#include "core/component/profile/cachefile/cachefile.h"
#include "core/hub/route/internal.h"

namespace core::route {

namespace {

using httpserver::Request;
using httpserver::Response;

// The 413 text in SetStorage spells this limit out as 1MB, so a change of the constant needs that
// text changed too.
constexpr size_t kStorageBodyMax = cachefile::kStoragePayloadMax;

asio::awaitable<Response> GetStorage(Request req) {
  const std::string key = getEscapeParam(req, "key");
  auto value = cachefile::Cache().GetStorage(key);
  // The bytes go out as SetStorage took them, with no re-encoding. A key without a value still
  // answers 200, with the JSON literal null, which a client can't tell from a stored null.
  Response r = Response::Text(200, value ? std::string(value->begin(), value->end()) : std::string("null"),
                              "application/json");
  co_return r;
}

asio::awaitable<Response> SetStorage(Request req) {
  // Checked before the parse, so an oversized body costs no JSON scan; a body of exactly the limit
  // passes.
  if (req.body.size() > kStorageBodyMax) co_return ErrorAnswer(413, "payload exceeds 1MB limit");
  // Only checks the syntax and builds no document; an empty body isn't JSON and gets the 400.
  if (!nlohmann::json::accept(req.body)) co_return ErrorAnswer(400, "Body invalid");
  const std::string key = getEscapeParam(req, "key");
  co_await cachefile::Cache().SetStorage(key, std::vector<uint8_t>(req.body.begin(), req.body.end()));
  co_return Response::Empty(204);
}

asio::awaitable<Response> DeleteStorage(Request req) {
  cachefile::Cache().DeleteStorage(getEscapeParam(req, "key"));
  co_return Response::Empty(204);
}

}  // namespace

void AddStorageRoutes(httpserver::Mux& api) {
  api.Handle("GET", "/storage/{key}", GetStorage);
  api.Handle("PUT", "/storage/{key}", SetStorage);
  api.Handle("DELETE", "/storage/{key}", DeleteStorage);
}

}  // namespace core::route
