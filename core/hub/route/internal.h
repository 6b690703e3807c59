// What the server and stream files of the control API share.
#pragma once

#include <string>
#include <string_view>

#include "core/common/httpserver/httpserver.h"
#include "core/hub/route/route.h"

namespace core::route {

namespace asio = boost::asio;

// The bad-request body's text.
inline constexpr std::string_view kBodyInvalid = "Body invalid";
// An answer that is ready at once, as a route's task.
inline asio::awaitable<httpserver::Response> Ready(httpserver::Response r) { co_return r; }

// A JSON answer: the text and one newline, Content-Type "application/json".
httpserver::Response JSONAnswer(int status, std::string json);
// {"message": message} as a JSON answer.
httpserver::Response ErrorAnswer(int status, std::string_view message);
// The "Upgrade" header is exactly "websocket".
bool IsWebSocketRequest(const httpserver::Request& req);
bool Authorized(const httpserver::Request& req, std::string_view secret);
httpserver::Middleware authentication(std::string secret);  // NOLINT(readability-identifier-naming)
httpserver::Middleware CorsMiddleware(Cors cors);

// The stream and connection routes; WebSocket streams remember the secret
// they were opened under.
void AddStreamRoutes(httpserver::Mux& api, const std::string& secret);
// Closes the WebSocket streams opened under a non-empty secret other than this one.
void CloseStreamsNotUnder(const std::string& secret);

// The proxy, group, provider and rule routes.
void AddProxyRoutes(httpserver::Mux& api);
// The configuration, DNS query and cache routes.
void AddConfigRoutes(httpserver::Mux& api);
// DNS over HTTPS, mounted at the configured path for every method.
asio::awaitable<httpserver::Response> ServeDoH(httpserver::Request req);
// POST /restart, /upgrade/ui and /upgrade.
void AddUpgradeRoutes(httpserver::Mux& api);
// The dashboards' storage routes (/storage/{key}) on the cache file.
void AddStorageRoutes(httpserver::Mux& api);

}  // namespace core::route
