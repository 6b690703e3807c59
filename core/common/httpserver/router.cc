#include <strings.h>

#include <boost/asio/this_coro.hpp>

#include "core/common/httpserver/httpserver.h"

namespace core::httpserver {

const std::string* Request::Find(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return &h.value;
    }
  }
  return nullptr;
}

Response Response::Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(contentType)});
  r.body = std::move(body);
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

std::string_view FirstSegment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash = path.find('/');
  return slash == std::string_view::npos ? path : path.substr(0, slash);
}

Router& Router::Route(std::string segment, Handler handler) {
  routes_.emplace_back(std::move(segment), std::move(handler));
  return *this;
}

asio::awaitable<Response> Router::Serve(Request req) const {
  std::string_view first = FirstSegment(req.path);
  for (const auto& [segment, handler] : routes_) {
    if (segment == first) {
      Response r = co_await handler(std::move(req));
      co_return r;
    }
  }
  co_return Response::Empty(404);
}

namespace {
// A free coroutine, so that the router it serves through lives in its frame.
asio::awaitable<Response> ServeThrough(std::shared_ptr<const Router> router, Request req) {
  Response r = co_await router->Serve(std::move(req));
  co_return r;
}
}  // namespace

Handler Router::AsHandler() const {
  auto self = std::make_shared<const Router>(*this);
  return [self](Request req) { return ServeThrough(self, std::move(req)); };
}

}  // namespace core::httpserver
