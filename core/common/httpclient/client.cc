/*
 * Sends HTTP requests on dialed, pooled or shared connections and follows redirects. Do prepares
 * each hop and calls RoundTrip, which turns the request into bytes, gets a connection from Connect
 * and reads the answer; with HTTP/3 set up, https requests go to RoundTripH3 instead. Connect
 * prefers a shared HTTP/2 connection, then an idle HTTP/1.1 one, and dials last. A connection
 * whose answer ended cleanly returns through PutIdle, where a timer leads to Expire. The mutex mu_
 * guards the connection maps and counters, and is released before a connection is closed or a
 * coroutine waits.
 */
#include "core/common/httpclient/client.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "core/common/httpclient/h2.h"
#include "core/common/httpclient/response_reader.h"
#include "core/common/utils/utils.h"

namespace core::httpclient {

namespace {

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "Get", "Post": the method as Go's client errors print it.
std::string MethodWord(const std::string& method) {
  // The first character stays as it is and later capitals are lowered: "GET" gives "Get",
  // "GET_0RTT" gives "Get_0rtt".
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

std::string Base64(std::string_view in) {
  // Four output characters for each started group of three bytes, plus one because EVP_EncodeBlock
  // also writes a terminating NUL. Five bytes need 8 + 1; n is then 8, and the resize drops the
  // NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A CR or LF inside a value would end its line, and the rest would be read as further fields or as
// the body.
bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool ValidMethod(std::string_view m) { return !m.empty() && std::all_of(m.begin(), m.end(), IsTokenChar); }

// Methods that may be sent twice with the same effect; RoundTrip asks this before it repeats a
// request that has a body. The comparison is case-sensitive.
bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Builds the whole HTTP/1.1 message, body included, or fails on a method, field name or value that
// would break the framing.
Result<std::string> SerializeRequest(const Request& req) {
  if (!ValidMethod(req.method)) return Errorf("net/http: invalid method %q", req.method);
  std::string out = req.method + " " + req.url.Target() + " HTTP/1.1\r\n";
  out += "Host: " + req.url.HostHeader() + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : req.header) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), IsTokenChar)) return Errorf("net/http: invalid header field name %q", k);
    if (!ValidFieldValue(v)) return Errorf("net/http: invalid header field value for %q", k);
    // These fields are checked like the others and then left out: Host comes from the URL, and the
    // body goes out whole with a length, so a caller's Transfer-Encoding would contradict it.
    if (utils::EqualFoldASCII(k, "Host") || utils::EqualFoldASCII(k, "Transfer-Encoding") || utils::EqualFoldASCII(k, "Connection")) continue;
    // The length is computed from the body below, so a caller's own value cannot disagree with the
    // bytes sent.
    if (utils::EqualFoldASCII(k, "Content-Length")) {
      hasLength = true;
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  (void)hasLength;
  // POST, PUT and PATCH state their length even when the body is empty ("Content-Length: 0"); a
  // GET without a body sends no such field.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += req.body;
  return out;
}

// The scheme is part of the key, so a clear-text connection is not handed to an https request for
// the same host and port.
std::string PoolKey(const URL& u) { return u.scheme + "://" + u.HostPort(); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return std::string(name);
  std::string out(name);
  // True at the start and after each '-', so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (utils::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HeaderHas(const Header& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return utils::EqualFoldASCII(kv.first, name); });
}

void HeaderDel(Header& h, std::string_view name) {
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return utils::EqualFoldASCII(kv.first, name); }), h.end());
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  // The deletion runs before name is read again, so name must not point into h. The new value goes
  // to the end of the list, not to the old one's place.
  HeaderDel(h, name);
  h.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// A pooled HTTP/1.1 connection. Its id lets the timer callback name the entry without holding a
// pointer to it.
struct Client::Idle {
  uint64_t id = 0;
  std::string key;
  network::ConnPtr conn;
  clock::Timer timer;
};

// What Connect hands to RoundTrip: either conn or h2 is set, not both. reused marks a connection
// that existed before this request, which is what permits a second attempt.
struct Client::Exchange {
  network::ConnPtr conn;
  bool reused = false;
  std::shared_ptr<H2Conn> h2;  // set when the connection speaks HTTP/2
};

// The constructor is private, so make_shared cannot reach it. The client must be owned by a
// shared_ptr, because PutIdle gives its timers a weak_from_this.
std::shared_ptr<Client> Client::New(Options options) { return std::shared_ptr<Client>(new Client(std::move(options))); }

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() {
  CloseIdleConnections();
  CloseH3Connections();
}

void Client::CloseIdleConnections() {
  std::map<std::string, std::vector<std::shared_ptr<Idle>>> all;
  std::map<std::string, std::shared_ptr<H2Conn>> h2;
  {
    std::lock_guard lock(mu_);
    // The maps are swapped out under the lock and their connections closed after it, so Close
    // never runs with mu_ held.
    all.swap(idle_);
    h2.swap(h2_);
    idleCount_ = 0;
  }
  for (auto& [key, c] : h2) c->Close();
  CloseIdleH3();
  for (auto& [key, list] : all) {
    for (auto& i : list) {
      i->timer.Stop();
      i->conn->Close();
    }
  }
}

size_t Client::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idleCount_;
}

std::shared_ptr<Client::Idle> Client::TakeIdle(const std::string& key) {
  std::shared_ptr<Idle> taken;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    // Newest first: it is the least likely to have been closed by the server.
    taken = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    --idleCount_;
  }
  // The timer may already have fired. That does no harm: the entry has left the list, so Expire
  // finds no such id and closes nothing.
  taken->timer.Stop();
  return taken;
}

std::shared_ptr<H2Conn> Client::TakeH2(const std::string& key) {
  std::lock_guard lock(mu_);
  return TakeH2Locked(key);
}

// Gives nullptr when there is no connection, when it is closed (it is then forgotten), or when it
// can take no further request now. In the last case it stays in the map for later requests.
std::shared_ptr<H2Conn> Client::TakeH2Locked(const std::string& key) {
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  if (it->second->Closed()) {
    h2_.erase(it);
    return nullptr;
  }
  return it->second->CanTakeRequest() ? it->second : nullptr;
}

void Client::PutIdle(const std::string& key, network::ConnPtr conn) {
  std::vector<network::ConnPtr> evicted;
  {
    std::lock_guard lock(mu_);
    // This creates the list if the key is new; the check at the end removes it again if nothing
    // was stored. References into a std::map stay valid while other keys change.
    auto& list = idle_[key];
    if (options_.maxIdleConnsPerHost == 0 || options_.maxIdleConns == 0) {
      evicted.push_back(std::move(conn));
    } else {
      // With a limit of 2, a third connection pushes out the one at the front, which has been idle
      // longest for this key.
      if (list.size() >= options_.maxIdleConnsPerHost) {
        list.front()->timer.Stop();
        evicted.push_back(list.front()->conn);
        list.erase(list.begin());
        --idleCount_;
      }
      if (idleCount_ >= options_.maxIdleConns) {
        // Evict the oldest connection of any host.
        for (auto& [k, l] : idle_) {
          // An eviction below can leave another key with an empty list, so those are passed over.
          // The first non-empty list in key order gives up its front entry; one is enough, since
          // only one connection is added.
          if (l.empty()) continue;
          l.front()->timer.Stop();
          evicted.push_back(l.front()->conn);
          l.erase(l.begin());
          --idleCount_;
          break;
        }
      }
      auto idle = std::make_shared<Idle>();
      idle->id = nextId_++;
      idle->key = key;
      idle->conn = std::move(conn);
      // The callback holds the client weakly, so a pending timer does not keep it alive.
      std::weak_ptr<Client> weak = weak_from_this();
      const uint64_t id = idle->id;
      idle->timer = clock::Default().ScheduleAfter(options_.idleTimeout, [weak, id] {
        if (auto self = weak.lock()) self->Expire(id);
      });
      // mu_ is held since before the timer was set, so an Expire for this id cannot search until
      // the entry is listed.
      list.push_back(std::move(idle));
      ++idleCount_;
    }
    if (list.empty()) idle_.erase(key);
  }
  for (auto& c : evicted) c->Close();
}

// Looks for the id in every list. An entry that was taken or evicted in the meantime is not found,
// and the call does nothing.
void Client::Expire(uint64_t id) {
  network::ConnPtr expired;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      auto& list = it->second;
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i->id == id; });
      if (found == list.end()) continue;
      expired = (*found)->conn;
      list.erase(found);
      --idleCount_;
      // Erasing the map entry invalidates the iterator, so the loop has to stop right after.
      if (list.empty()) idle_.erase(it);
      break;
    }
  }
  if (expired) expired->Close();
}

namespace {

// Wakes every readIdle; a connection silent for that long gets a PING and is closed
// when its answer does not come within pingTimeout. Holds the connection weakly: the
// check ends with it.
awaitable<void> HealthCheck(std::weak_ptr<H2Conn> weak, clock::Duration readIdle, clock::Duration pingTimeout) {
  for (;;) {
    co_await runtime::Sleep(readIdle);
    auto c = weak.lock();
    if (!c || c->Closed()) co_return;
    // With readIdle at 30 s, a frame read 10 s before the wake-up skips the PING; if nothing more
    // arrives, the next wake-up sees 40 s and sends it. Silence can thus last almost twice
    // readIdle before it is tested.
    if (std::chrono::steady_clock::now() - c->LastRead() < readIdle) continue;
    const bool answered = co_await c->Ping(pingTimeout);
    if (!answered) {
      c->Close();
      co_return;
    }
  }
}

}  // namespace

// Returns a usable connection, letting one request per key dial while others wait wherever HTTP/2
// may come of it.
awaitable<Result<Client::Exchange>> Client::Connect(Context ctx, const URL& url) {
  const std::string key = PoolKey(url);
  const bool https = url.scheme == "https";
  bool mayBeH2 = https ? options_.http2 : options_.h2c;
  {
    std::lock_guard lock(mu_);
    if (http1Only_.count(key)) mayBeH2 = false;
  }
  std::shared_ptr<runtime::Event> mine;
  for (;;) {
    if (auto h2 = TakeH2(key)) co_return Exchange{nullptr, true, h2};
    if (auto idle = TakeIdle(key)) co_return Exchange{idle->conn, true, nullptr};
    // Where only HTTP/1.1 can result, requests dial side by side, since such a connection cannot
    // be shared.
    if (!mayBeH2) break;
    std::shared_ptr<runtime::Event> theirs;
    std::shared_ptr<H2Conn> ready;
    {
      std::lock_guard lock(mu_);
      auto& slot = dialing_[key];
      if (slot) {
        theirs = slot;
      } else if ((ready = TakeH2Locked(key))) {
        // A dial that ended since the look above left its connection (it is
        // stored before the dial is unmarked): share it rather than dial again.
        dialing_.erase(key);
      } else {
        // Claims the dial for this key; the Done object below gives the claim back.
        slot = mine = std::make_shared<runtime::Event>();
      }
    }
    if (ready) co_return Exchange{nullptr, true, ready};
    if (mine) break;
    Error waited = co_await theirs->Wait(ctx);
    if (waited) co_return waited;
    // Their connection may be HTTP/2 (take it) or HTTP/1.1 (then dial one of our own).
    if (auto h2 = TakeH2(key)) co_return Exchange{nullptr, true, h2};
    // Taken only after TakeH2, which locks the same non-recursive mutex. The next pass then looks
    // at the pools again and, if they are empty, can claim the dial itself.
    std::lock_guard lock(mu_);
    if (dialing_[key] == theirs) dialing_.erase(key);
  }
  // Whoever waits for this dial is woken however it ends.
  struct Done {
    // A raw pointer: the client must stay alive until this coroutine has ended.
    Client* self;
    std::string key;
    std::shared_ptr<runtime::Event> ev;
    ~Done() {
      if (!ev) return;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->dialing_.find(key);
        // Only this dial's own event is removed, so a claim made later by another request
        // survives.
        if (it != self->dialing_.end() && it->second == ev) self->dialing_.erase(it);
      }
      // Set after the claim is gone and, on success, after the connection is in h2_, so a woken
      // waiter finds either the connection or a free slot.
      ev->Set();
    }
  } done{this, key, mine};
  if (https && !options_.tls) co_return Error::New(std::string("https is not available on this client"));
  auto conn = co_await options_.dial(ctx, std::string("tcp"), url.HostPort());
  if (!conn) co_return conn.error();
  network::ConnPtr stream = *conn;
  bool speaksH2 = !https && options_.h2c;
  if (https) {
    std::vector<std::string> alpn;
    if (options_.http2) alpn.emplace_back("h2");
    alpn.emplace_back("http/1.1");
    auto tls = co_await options_.tls(ctx, stream, url.host, std::move(alpn));
    if (!tls) {
      stream->Close();
      co_return tls.error();
    }
    stream = tls->conn;
    speaksH2 = tls->alpn == "h2";
    // Remembered only when h2 was offered and not chosen; later requests to this key then skip the
    // waiting in Connect.
    if (!speaksH2 && options_.http2) {
      std::lock_guard lock(mu_);
      http1Only_.insert(key);
    }
  }
  if (!speaksH2) co_return Exchange{stream, false, nullptr};
  auto h2 = H2Conn::Start(stream, H2Conn::Limits{options_.maxResponseHeader, options_.maxResponseBody});
  if (!h2) {
    stream->Close();
    co_return h2.error();
  }
  {
    std::lock_guard lock(mu_);
    auto& slot = h2_[key];
    if (!slot || slot->Closed()) slot = *h2;  // a connection made meanwhile by another request stays
  }
  if (options_.h2ReadIdleTimeout > clock::Duration::zero()) {
    runtime::Spawn(HealthCheck(*h2, options_.h2ReadIdleTimeout, options_.h2PingTimeout));
  }
  co_return Exchange{nullptr, false, *h2};
}

awaitable<Result<Response>> Client::RoundTrip(Context ctx, const Request& req) {
  if (req.url.scheme == "https" && options_.http3 && options_.dialQuic) {
    auto r = co_await RoundTripH3(ctx, req);
    co_return r;
  }
  // Runs before any connection is made, so an invalid method or field also fails a request that
  // would go over HTTP/2. The bytes are kept for a second attempt.
  auto wire = SerializeRequest(req);
  if (!wire) co_return wire.error();
  const std::string key = PoolKey(req.url);
  // At most two passes: both retries below require attempt to be 0.
  for (int attempt = 0;; ++attempt) {
    if (Error e = ctx.Err()) co_return e;
    auto ex = co_await Connect(ctx, req.url);
    if (!ex) co_return ex.error();
    if (ex->h2) {
      auto resp = co_await ex->h2->RoundTrip(ctx, req);
      // A shared connection that went away before this stream started: once more.
      if (!resp && ex->reused && attempt == 0 && !ctx.Err() && ex->h2->Closed()) continue;
      if (resp) resp->url = req.url;
      co_return resp;
    }
    network::ConnPtr conn = ex->conn;
    // Closing the connection is how the end of ctx breaks a Write or Read that is still waiting.
    ContextSubscription sub = ctx.OnDone([conn] { conn->Close(); });

    bool received = false;
    Error failure;
    Response resp;
    bool reusable = false;
    auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
    if (w.err) failure = w.err;

    std::string buffer;
    std::array<uint8_t, 16 * 1024> chunk;
    // The reader must know about HEAD, whose answer may carry a Content-Length but has no body.
    ResponseReader reader(req.method == "HEAD", options_.maxResponseHeader, options_.maxResponseBody);
    if (req.onBody) reader.SetSink(req.onBody);
    while (!failure) {
      auto r = co_await conn->Read(chunk);
      // Bytes are handled before the error, since one Read can return both.
      if (r.n > 0) {
        received = true;
        buffer.append(reinterpret_cast<const char*>(chunk.data()), r.n);
        const auto state = reader.Feed(buffer);
        if (state == ResponseReader::State::kError) {
          failure = reader.error();
        } else if (state == ResponseReader::State::kDone) {
          resp = reader.Take();
          // Bytes left in the buffer lie beyond this response and would be taken for the start of
          // the next one, so such a connection is not pooled.
          reusable = reader.KeepAlive() && buffer.empty() && !r.err;
          break;
        }
      }
      if (failure) break;
      if (r.err) {
        if (!Is(r.err, ErrEOF)) {
          failure = r.err;
        } else if (reader.Eof(received) == ResponseReader::State::kDone) {
          resp = reader.Take();
        } else {
          failure = reader.error();
        }
        break;
      }
    }
    // Must come before PutIdle: otherwise the end of this request's ctx could close the connection
    // while another request uses it.
    sub.Stop();
    if (Error e = ctx.Err()) {
      conn->Close();
      co_return e;
    }
    if (failure) {
      conn->Close();
      // A pooled connection the server had already closed: try once more on a new one.
      if (ex->reused && !received && attempt == 0 && (Idempotent(req.method) || req.body.empty())) continue;
      co_return failure;
    }
    if (reusable) {
      PutIdle(key, conn);
    } else {
      conn->Close();
    }
    resp.url = req.url;
    co_return resp;
  }
}

awaitable<Result<Response>> Client::Do(Context ctx, Request req) {
  // Taken before any redirect, so errors name the caller's method even after it has become GET.
  const std::string word = MethodWord(req.method);
  auto fail = [&](const URL& u, const Error& e) { return Errorf("%s %q: %w", word, u.Redacted(), e); };
  if (!options_.dial) co_return fail(req.url, Error::New("no dial function"));
  if (req.body.size() > options_.maxRequestBody) {
    co_return fail(req.url, Errorf("request body larger than the limit of %d bytes", options_.maxRequestBody));
  }
  for (int redirects = 0;; ++redirects) {
    // An Authorization field given by the caller wins over the URL's credentials. This runs again
    // for each hop, so a redirect target with its own user information gets its own field.
    if (req.url.hasUser && !HeaderHas(req.header, "Authorization")) {
      HeaderSet(req.header, "Authorization", "Basic " + Base64(req.url.user + ":" + req.url.password));
    }
    auto resp = co_await RoundTrip(ctx, req);
    if (!resp) co_return fail(req.url, resp.error());
    const int s = resp->status;
    const std::string location = resp->Get("Location");
    if (!options_.followRedirects || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || location.empty()) {
      co_return resp;
    }
    // With a limit of 10, ten redirects are followed and the eleventh redirect answer is the
    // error; with 0 the first one is.
    if (redirects >= options_.maxRedirects) {
      co_return fail(req.url, Errorf("stopped after %d redirects", options_.maxRedirects));
    }
    auto next = req.url.Resolve(location);
    if (!next) co_return fail(req.url, Errorf("failed to parse Location header: %w", next.error()));
    const bool sameHost = next->host == req.url.host && next->port == req.url.port;
    // Credentials were meant for the old host, port and scheme, so a move from http to https on
    // the same host drops them too.
    if (!sameHost || next->scheme != req.url.scheme) {
      HeaderDel(req.header, "Authorization");
      HeaderDel(req.header, "Cookie");
      HeaderDel(req.header, "Www-Authenticate");
    }
    // The next request becomes a GET without a body, while HEAD stays HEAD. 307 and 308 skip this
    // and send the same method and body again.
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      HeaderDel(req.header, "Content-Type");
    }
    req.url = std::move(*next);
  }
}

}  // namespace core::httpclient
