/*
 * Picks the handler for a request by its path, in two ways. Router compares only the first path
 * segment, while Mux matches whole patterns and methods, nests other Muxes under prefixes and
 * wraps the result in middleware. AsHandler copies the routes of either one, so routes added later
 * do not reach a handler already made. The request is moved down the chain, and a Mux adds
 * captured parameters and shortens the path on the way.
 */
#include <strings.h>

#include <boost/asio/this_coro.hpp>

#include "core/common/httpserver/httpserver.h"

namespace core::httpserver {

// The first header with the name wins, whatever its letter case. The pointer refers into headers,
// so it is valid only until that list changes; null means no such header.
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
  r.headers.reserve(4);  // room for what middleware adds (CORS, say)
  r.headers.push_back({"Content-Type", std::move(contentType)});
  r.body = std::move(body);
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// "/a/b" and "a/b" both give "a". "/" gives an empty segment, so a route registered as "" serves
// the root.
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
      // first is a view into req.path and must not be used once req has been moved.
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
  // The handler shares a copy, so it does not depend on this Router staying alive.
  auto self = std::make_shared<const Router>(*this);
  return [self](Request req) { return ServeThrough(self, std::move(req)); };
}

}  // namespace core::httpserver

namespace core::httpserver {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be inside s: "%4" fails here (0 + 2 >= 2), while "%41" goes on and gives
      // 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    // A key with a broken escape is skipped, not an error for the whole query. The first matching
    // key decides: "a=1&a=2" gives "1".
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto value = Unescape(part.substr(eq + 1), true);
    // A broken escape in the value gives the empty string, which callers cannot tell from a
    // missing name or an empty value.
    return value ? *value : std::string();
  }
  return {};
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Walks pattern and path in step, one segment at a time; "/a/{id}" on "/a/7" stores id = "7".
// Captures made before a mismatch stay in params, so the map means something only when the result
// is true.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string, std::less<>>* params) {
  auto next = [](std::string_view& s) {
    // Both start with "/" (or are empty); take one segment.
    if (!s.empty() && s.front() == '/') s.remove_prefix(1);
    size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    return seg;
  };
  if (pattern.empty() || path.empty() || path.front() != '/') return false;
  while (!pattern.empty()) {
    if (pattern == "/*") {
      if (params) (*params)["*"] = std::string(path);
      return true;
    }
    if (path.empty()) return false;
    std::string_view want = next(pattern);
    std::string_view got = next(path);
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      if (got.empty()) return false;
      if (params) (*params)[std::string(want.substr(1, want.size() - 2))] = std::string(got);
    } else if (want != got) {
      return false;
    }
  }
  // Leftover path is a mismatch: "/a" does not match "/a/", where "/" remains.
  return path.empty();
}

struct Mux::Route {
  std::string method;  // empty: any
  std::string pattern;
  Handler handler;
};

struct Mux::Mounted {
  std::string prefix;
  Mux sub;
};

Mux& Mux::Use(Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

Mux& Mux::Handle(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(std::make_shared<Route>(Route{std::move(method), std::move(pattern), std::move(handler)}));
  return *this;
}

Mux& Mux::Any(std::string pattern, Handler handler) { return Handle("", std::move(pattern), std::move(handler)); }

Mux& Mux::Mount(std::string prefix, Mux sub) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  mounts_.push_back(std::make_shared<Mounted>(Mounted{std::move(prefix), std::move(sub)}));
  return *this;
}

namespace {

bool UnderPrefix(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  // The character after the prefix must end a segment: "/api" covers "/api" and "/api/x" but not
  // "/apix". The comparison comes first and keeps the index in range.
  return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string_view Rest(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return path;
  path.remove_prefix(prefix.size());
  return path.empty() ? "/" : path;
}

}  // namespace

// Looks at paths only, not methods, so a mounted Mux that knows the path under another method
// still gets the request and answers 405 itself.
bool Mux::Matches(std::string_view path) const {
  for (const auto& r : routes_)
    if (MatchPattern(r->pattern, path, nullptr)) return true;
  for (const auto& m : mounts_)
    if (UnderPrefix(m->prefix, path) && m->sub.Matches(Rest(m->prefix, path))) return true;
  return false;
}

Handler Mux::AsHandler() const {
  // The dispatch of this level; the middleware wraps it, so that it runs
  // before any route (and before 404 and 405) of this Mux.
  struct Table {
    std::vector<std::shared_ptr<Route>> routes;
    std::vector<std::pair<std::string, Handler>> mounts;
  };
  auto table = std::make_shared<Table>();
  table->routes = routes_;
  for (const auto& m : mounts_) table->mounts.emplace_back(m->prefix, m->sub.AsHandler());
  std::vector<std::shared_ptr<Mounted>> mounts = mounts_;
  // The coroutine reads its captures through the lambda object, so the Handler it was called
  // through must live until the response is ready.
  Handler dispatch = [table, mounts](Request req) -> asio::awaitable<Response> {
    std::string allow;
    for (const auto& r : table->routes) {
      // A fresh map for each route keeps captures of a failed match out of the request.
      std::map<std::string, std::string, std::less<>> params;
      if (!MatchPattern(r->pattern, req.path, &params)) continue;
      // A wrong method does not end the search; a later route or a mount may still take the
      // request.
      if (!r->method.empty() && r->method != req.method) {
        if (!allow.empty()) allow += ", ";
        allow += r->method;
        continue;
      }
      for (auto& [k, v] : params) req.params[k] = std::move(v);
      co_return co_await r->handler(std::move(req));
    }
    for (size_t i = 0; i < table->mounts.size(); ++i) {
      const auto& [prefix, handler] = table->mounts[i];
      if (!UnderPrefix(prefix, req.path) || !mounts[i]->sub.Matches(Rest(prefix, req.path))) continue;
      // Rest returns a view into req.path, so it is copied to a new string before the assignment.
      // target is unchanged, and Query still works below.
      req.path = std::string(Rest(prefix, req.path));
      co_return co_await handler(std::move(req));
    }
    if (!allow.empty()) {
      Response r = Response::Text(405, "");
      r.headers.clear();
      r.headers.push_back({"Allow", allow});
      co_return r;
    }
    co_return Response::Text(404, "404 page not found\n");
  };
  Handler h = dispatch;
  // Wrapping from last to first makes the middleware added first the outermost: Use(A), Use(B)
  // runs A, then B, then dispatch.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace core::httpserver
