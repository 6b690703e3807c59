// https over HTTP/3: one QUIC connection per authority from the caller's dialQuic,
// shared by every request to it.
#include <algorithm>

#include "core/common/http3/client.h"
#include "core/common/httpclient/client.h"
#include "core/common/quic/endpoint.h"

namespace core::httpclient {

const Error ErrNoOpenH3Connection = Error::New("no open HTTP/3 connection");

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes a name already in lower case. These fields describe one HTTP/1.1 connection and have no
// place in HTTP/3; host is dropped because the authority set in RoundTripH3 carries it.
bool ConnectionSpecific(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

}  // namespace

// Empties the map under the lock and closes the connections once it is released, so Close does not
// run while mu_ is held.
void Client::CloseH3Connections() {
  std::map<std::string, std::shared_ptr<http3::ClientConn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(h3_);
  }
  for (auto& [k, c] : all) c->Close();
}

void Client::CloseIdleH3() {
  std::vector<std::shared_ptr<http3::ClientConn>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = h3_.begin(); it != h3_.end();) {
      // A connection with no open stream leaves the map in the same lock hold as the check, so
      // H3For cannot find it again; the vector keeps it alive until Close.
      if (it->second->session().OpenStreams() == 0) {
        idle.push_back(it->second);
        it = h3_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : idle) c->Close();
}

size_t Client::H3Connections() const {
  std::lock_guard lock(mu_);
  return h3_.size();
}

// Finds or makes the connection for a host and port. The first request to miss registers an Event
// in h3Dialing_ and dials; later ones wait on that Event and then look again, so a key has one
// dial at a time. With onlyOpen it neither dials nor waits.
awaitable<Result<std::shared_ptr<http3::ClientConn>>> Client::H3For(Context ctx, const URL& url, bool onlyOpen) {
  const std::string key = url.HostPort();
  for (;;) {
    std::shared_ptr<runtime::Event> wait;
    bool dial = false;
    {
      std::lock_guard lock(mu_);
      auto it = h3_.find(key);
      if (it != h3_.end()) {
        if (it->second->Usable()) co_return it->second;
        // Requests still running on it hold their own shared_ptr, so dropping it here just keeps
        // new ones away.
        h3_.erase(it);
      }
      if (onlyOpen) co_return ErrNoOpenH3Connection;
      auto d = h3Dialing_.find(key);
      if (d != h3Dialing_.end()) {
        wait = d->second;
      } else {
        wait = std::make_shared<runtime::Event>();
        h3Dialing_[key] = wait;
        dial = true;
      }
    }
    if (!dial) {
      // Another request is making the connection: it is shared once made.
      if (Error e = co_await wait->Wait(ctx)) co_return e;
      std::lock_guard lock(mu_);
      auto it = h3_.find(key);
      if (it == h3_.end()) co_return Error::New("http3: connecting to " + key + " failed");
      continue;
    }
    Result<std::shared_ptr<http3::ClientConn>> out = Error::New("unset");
    auto q = co_await options_.dialQuic(ctx, key, url.host);
    if (!q.ok()) {
      out = Errorf("http3: dial %s: %w", key, q.error());
    } else {
      http3::ClientOptions co;
      co.extraSettings = options_.h3Settings;
      co.maxResponseHeader = options_.maxResponseHeader;
      out = http3::ClientConn::New(*q, co);
      // With no ClientConn to end it, the QUIC connection has to be closed here.
      if (!out.ok()) (void)(*q)->CloseWithError(http3::kH3InternalError, "");
    }
    {
      // Both maps change in one lock hold and before Set. A woken waiter therefore finds the
      // result, and after a success a newcomer sees either the dial or the connection, not a gap
      // that would start a second dial.
      std::lock_guard lock(mu_);
      h3Dialing_.erase(key);
      if (out.ok()) h3_[key] = *out;
    }
    wait->Set();
    co_return out;
  }
}

awaitable<Result<Response>> Client::RoundTripH3(Context ctx, const Request& req) {
  if (req.body.size() > options_.maxRequestBody) co_return Error::New("http: request body too large");
  http3::RequestHead head;
  // The 0-RTT method is a local marker: the head says GET, with early set.
  head.method = req.method == kMethodGet0RTT ? std::string("GET") : req.method;
  head.early = req.method == kMethodGet0RTT;
  head.scheme = "https";
  head.authority = req.url.HostHeader();
  head.path = req.url.Target();
  for (const auto& [k, v] : req.header) {
    std::string name = Lower(k);
    if (ConnectionSpecific(name)) continue;
    head.headers.emplace_back(std::move(name), v);
  }
  // Two attempts at most: a rejection at attempt 0 goes round again while ctx is live, one at
  // attempt 1 is returned to the caller.
  for (int attempt = 0;; ++attempt) {
    auto c = co_await H3For(ctx, req.url, req.onlyOpenConnection);
    if (!c.ok()) co_return c.error();
    std::function<Error(std::string_view)> sink;
    if (req.onBody) sink = req.onBody;
    auto a = co_await (*c)->RoundTrip(ctx, head, req.body, options_.maxResponseBody, sink);
    if (!a.ok()) {
      // Refused before it was processed (GOAWAY): once more, on a new connection.
      if (attempt == 0 && As<http3::RejectedError>(a.error()) && !ctx.Err()) continue;
      if (auto* big = As<http3::BodyTooLargeError>(a.error())) co_return MakeError<TooLargeError>(big->Text());
      co_return a.error();
    }
    Response resp;
    resp.status = a->head.status;
    // HTTP/3 names arrive in lower case; this gives them the same form as the HTTP/1.1 reader
    // does.
    for (auto& [k, v] : a->head.headers) resp.header.emplace_back(CanonicalHeaderKey(k), v);
    resp.body = std::move(a->body);
    resp.url = req.url;
    co_return resp;
  }
}

}  // namespace core::httpclient
