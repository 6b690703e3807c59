// The route table, the stop trigger and the API server.
#include "helper/src/service/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <string_view>

#include "core/common/format/format.h"

namespace helper::service {

using core::Sprintf;

// ---------------------------------------------------------------------------
// Routes.

namespace {

using core::httpserver::Request;
using core::httpserver::Response;

asio::awaitable<std::string> RunBlocking(asio::any_io_executor pool, std::function<std::string()> work) {
  auto task = [work]() -> asio::awaitable<std::string> { co_return work(); };
  std::string result = co_await asio::co_spawn(pool, task, asio::use_awaitable);
  co_return result;
}

asio::awaitable<Response> Forbidden() { co_return Response::Text(403, "Forbidden"); }

asio::awaitable<Response> Ping(std::shared_ptr<Hub> hub) { co_return Response::Text(200, hub->AllowedCoreSha256()); }

asio::awaitable<Response> Start(std::shared_ptr<Hub> hub, BlockingRunner blocking, Request req) {
  if (const std::string* ct = req.Find("Content-Type"); ct != nullptr && !IsJsonContentType(*ct)) {
    co_return Response::Text(415, "The request's content-type is not supported");
  }
  if (req.bodyError) co_return Response::Text(400, Sprintf("Request body read error: %s", req.bodyError));
  auto params = DecodeStartParams(req.body);
  if (!params.ok()) co_return Response::Text(400, Sprintf("Request body deserialize error: %s", params.error()));
  // Named locals: a temporary inside a co_await expression is not safe with every compiler.
  StartParams p = std::move(*params);
  std::function<std::string()> work = [hub, p] { return hub->StartCore(p); };
  std::string text = co_await blocking(work);
  co_return Response::Text(200, std::move(text));
}

asio::awaitable<Response> Stop(std::shared_ptr<Hub> hub, BlockingRunner blocking) {
  std::function<std::string()> work = [hub] { return hub->StopCoreRequest(); };
  std::string text = co_await blocking(work);
  co_return Response::Text(200, std::move(text));
}

asio::awaitable<Response> Logs(std::shared_ptr<Hub> hub, BlockingRunner blocking) {
  std::function<std::string()> work = [hub] { return hub->LogsText(); };
  std::string text = co_await blocking(work);
  co_return Response::Text(200, std::move(text), "text/plain");
}

}  // namespace

bool FromAllowedClient(const Request& req, uint16_t port) {
  // Browsers send Origin on every cross-origin fetch and form post; the desktop
  // application sends none.
  if (req.Find("Origin") != nullptr) return false;
  // A page's subresource (an <img>, a no-cors fetch) carries the fetch site.
  if (const std::string* site = req.Find("Sec-Fetch-Site")) {
    if (!boost::beast::iequals(*site, "none") && !boost::beast::iequals(*site, "same-origin")) return false;
  }
  // DNS rebinding reaches us under the attacker's host name.
  std::string portText = ":" + std::to_string(port);
  return boost::beast::iequals(req.authority, "127.0.0.1" + portText) || boost::beast::iequals(req.authority, "localhost" + portText);
}

BlockingRunner RunOn(asio::any_io_executor pool) {
  return [pool](std::function<std::string()> work) { return RunBlocking(pool, std::move(work)); };
}

core::httpserver::Handler RouteFilters(std::shared_ptr<Hub> hub, BlockingRunner blocking, uint16_t port) {
  core::httpserver::Router router;
  router.Route("ping", [hub](Request) { return Ping(hub); });
  router.Route("start", [hub, blocking](Request req) { return Start(hub, blocking, std::move(req)); });
  router.Route("stop", [hub, blocking](Request) { return Stop(hub, blocking); });
  router.Route("logs", [hub, blocking](Request) { return Logs(hub, blocking); });
  core::httpserver::Handler routes = router.AsHandler();
  return [routes, port](Request req) -> asio::awaitable<Response> {
    if (!FromAllowedClient(req, port)) return Forbidden();
    return routes(std::move(req));
  };
}

// ---------------------------------------------------------------------------
// The stop trigger and the server.

struct StopTrigger::Sender::State {
  std::mutex mu;
  bool fired = false;
  std::function<void()> action;
};

std::pair<StopTrigger::Sender, StopTrigger::Receiver> StopTrigger::Create() {
  auto state = std::make_shared<Sender::State>();
  Sender s;
  s.state_ = state;
  Receiver r;
  r.state_ = state;
  return {std::move(s), std::move(r)};
}

void StopTrigger::Sender::Fire() {
  if (!state_) return;
  std::function<void()> action;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    action = std::move(state_->action);
  }
  if (action) action();
}

void StopTrigger::Receiver::OnFire(std::function<void()> action) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      state_->action = std::move(action);
      return;
    }
  }
  action();
}

asio::awaitable<void> HubServer(std::shared_ptr<core::httpserver::Server> server, StopTrigger::Receiver stop) {
  std::weak_ptr<core::httpserver::Server> weak = server;
  stop.OnFire([weak] {
    if (auto s = weak.lock()) s->Shutdown();
  });
  co_await server->Serve();
}

}  // namespace helper::service
