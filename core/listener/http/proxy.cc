// Serving one HTTP proxy client: the request loop, authentication, forwarding
// through the per-connection client, CONNECT and upgrade requests.
#include <boost/beast/http.hpp>

#include "core/common/atomic/atomic.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/bufio.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/utils.h"
#include "core/component/http/http.h"
#include "core/listener/http/http.h"
#include "core/listener/http/message.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::http {

namespace bhttp = boost::beast::http;
using network::awaitable;

namespace {

constexpr size_t kMaxHeader = 1 << 20;
constexpr size_t kMaxRequestBody = 64 << 20;
constexpr const char* kProxyFields[] = {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"};

// What the dial function of the forwarding client needs of its connection. The
// user slot is replaced between requests while a dial may read it.
struct Shared {
  constant::TunnelPtr tunnel;
  network::ConnPtr client;
  std::vector<inbound::Addition> base;
  atomic::TypedValue<std::optional<std::string>> user;

  std::vector<inbound::Addition> Additions() const {
    auto out = base;
    auto u = user.Load();
    out.push_back(u ? inbound::WithInUser(*u) : inbound::Placeholder);
    return out;
  }
};

runtime::Task<void> ToTunnel(constant::TunnelPtr tunnel, network::ConnPtr conn, constant::MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

awaitable<Result<network::ConnPtr>> DialThroughTunnel(std::shared_ptr<Shared> shared, std::string network,
                                                      std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Error::New("unsupported network " + network);
  }
  socks5::Addr target = socks5::ParseAddr(address);
  if (target.Empty()) co_return socks5::NewError(socks5::ErrAddressNotSupported);
  auto [near, far] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(target, shared->client, far, shared->Additions());
  runtime::Spawn(ToTunnel(shared->tunnel, conn, metadata));
  co_return network::ConnPtr(near);
}

std::shared_ptr<httpclient::Client> NewForwardingClient(const std::shared_ptr<Shared>& shared) {
  httpclient::Options o;
  o.dial = [shared](Context, std::string network, std::string address) {
    return DialThroughTunnel(shared, std::move(network), std::move(address));
  };
  o.tls = core::http::NewTLSFunc(nullptr);
  o.http2 = false;
  o.maxIdleConns = 100;
  o.idleTimeout = std::chrono::seconds(90);
  o.followRedirects = false;
  o.maxRequestBody = kMaxRequestBody;
  return httpclient::Client::New(std::move(o));
}

// The credentials of a Basic "Proxy-Authorization" value, or nothing.
std::optional<std::string> BasicCredentials(const std::string& value) {
  if (value.size() <= 5 || !utils::EqualFoldASCII(std::string_view(value).substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  return value.substr(6);
}

struct AuthResult {
  std::optional<Message> refusal;
  std::string user;
};

AuthResult Authenticate(const Message& req, const core::auth::AuthenticatorPtr& authenticator,
                        const std::string& remote) {
  auto credentials = BasicCredentials(HeaderValue(req.header, "Proxy-Authorization"));
  if (!credentials && authenticator) {
    Message resp = MadeResponse(req, 407);
    resp.header.emplace_back("Proxy-Authenticate", "Basic");
    return {std::move(resp), ""};
  }
  std::string user;
  std::string pass;
  bool valid = false;
  if (credentials) {
    if (auto decoded = DecodeBase64(*credentials)) {
      const size_t colon = decoded->find(':');
      if (colon != std::string::npos) {
        user = decoded->substr(0, colon);
        pass = decoded->substr(colon + 1);
        valid = true;
      }
    }
  }
  if (!authenticator || (valid && authenticator->Verify(user, pass))) {
    log::Debugln("Auth success from %s -> %s", remote, user);
    return {std::nullopt, valid ? user : std::string()};
  }
  log::Infoln("Auth failed from %s", remote);
  return {MadeResponse(req, 403), user};
}

// Holds the peek lock (taken by the caller) while it waits for the client's
// next byte; a client that went away cancels the request in flight.
runtime::Task<void> BackgroundPeek(std::shared_ptr<runtime::Mutex> mu, std::shared_ptr<net::BufferedConn> conn,
                                   CancelFunc cancel) {
  auto got = co_await conn->Peek(1);
  mu->Unlock();
  if (!got) cancel();
}

bool IsUpgrade(const Message& req) {
  for (const auto& [k, v] : req.header) {
    if (!utils::EqualFoldASCII(k, "Connection")) continue;
    for (const auto& token : SplitTrim(v)) {
      if (utils::EqualFoldASCII(token, "Upgrade")) return true;
    }
  }
  return false;
}

awaitable<void> ServeUpgrade(std::shared_ptr<Shared> shared, std::shared_ptr<net::BufferedConn> client, Message req,
                             std::string host) {
  for (const char* name : kProxyFields) HeaderDelete(req.header, name);
  host = StripPort80(host);
  std::string target = host;
  if (!netip::SplitHostPort(target)) target = netip::JoinHostPort(host, "80");
  socks5::Addr addr = socks5::ParseAddr(target);
  if (addr.Empty()) {
    client->Close();
    co_return;
  }
  auto [nearEnd, farEnd] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(addr, client, farEnd, shared->Additions());
  runtime::Spawn(ToTunnel(shared->tunnel, conn, metadata));
  auto upstream = net::NewBufferedConn(nearEnd);

  HeaderSet(req.header, "Host", host);
  req.target = OriginForm(req.target);
  std::string head = SerializeRequest(req);
  auto wrote = co_await upstream->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (wrote.err) {
    upstream->Close();
    client->Close();
    co_return;
  }
  auto resp = co_await ReadResponse(*upstream, req.method == "HEAD", kMaxHeader, kMaxRequestBody);
  if (!resp) {
    upstream->Close();
    client->Close();
    co_return;
  }
  for (const char* name : kProxyFields) HeaderDelete(resp->header, name);
  std::string out = SerializeResponse(*resp, resp->status != 101);
  wrote = co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  if (!wrote.err && resp->status == 101) {
    co_await net::Relay(client, upstream);
    co_return;
  }
  upstream->Close();
  client->Close();
}

// The forwarded request's URL from its target and host, or nothing when it has
// no scheme or host.
std::optional<httpclient::URL> ForwardURL(const std::string& target, const std::string& host) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos || scheme == 0 || host.empty()) return std::nullopt;
  auto parsed = httpclient::ParseURL(target);
  if (!parsed) return std::nullopt;
  auto url = httpclient::ParseURL(parsed->scheme + "://" + host + parsed->Target());
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

awaitable<void> HandleConn(network::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           std::vector<inbound::Addition> additions) {
  auto client = net::NewBufferedConn(std::move(conn));
  auto shared = std::make_shared<Shared>();
  shared->tunnel = tunnel;
  shared->client = client;
  shared->base = std::move(additions);
  // Made at the first forwarded request: a connection that only tunnels never needs it.
  std::shared_ptr<httpclient::Client> forwarder;
  auto closeIdle = [&forwarder] {
    if (forwarder) forwarder->CloseIdleConnections();
  };
  auto [ctx, cancel] = WithCancel(Background());
  auto peekMu = std::make_shared<runtime::Mutex>();
  core::auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string lastUser;
  auto remoteAddr = client->RemoteAddr();
  const std::string remote = remoteAddr ? remoteAddr->String() : std::string();

  for (;;) {
    co_await peekMu->Lock();
    auto read = co_await ReadRequest(*client, kMaxHeader, kMaxRequestBody);
    peekMu->Unlock();
    if (!read) {
      if (Is(read.error(), ErrAmbiguousFraming)) {
        Message bad;
        bad.major = 1;
        bad.minor = 1;
        Message resp = MadeResponse(bad, 400);
        resp.close = true;
        std::string out = SerializeResponse(resp, true);
        co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      }
      break;
    }
    Message req = std::move(*read);
    const bool keepAlive = LowerTrim(HeaderValue(req.header, "Proxy-Connection")) == "keep-alive";
    AuthResult auth = Authenticate(req, authenticator, remote);
    if (!auth.refusal) trusted = true;
    shared->user.Store(auth.user);

    Message resp;
    if (trusted) {
      if (req.method == "CONNECT") {
        std::string established = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.major, req.minor, 200, "Connection established");
        auto wrote = co_await client->Write(
            std::span(reinterpret_cast<const uint8_t*>(established.data()), established.size()));
        if (wrote.err) break;
        auto [c, metadata] = inbound::NewHTTPS(req.target, client, shared->Additions());
        cancel();
        closeIdle();
        forwarder.reset();
        co_await tunnel->HandleTCPConn(c, metadata);
        co_return;
      }
      std::string host = HeaderValue(req.header, "Host");
      if (host.empty()) host = AuthorityOf(req.target);
      if (IsUpgrade(req)) {
        cancel();
        closeIdle();
        forwarder.reset();
        co_await ServeUpgrade(shared, client, std::move(req), std::move(host));
        co_return;
      }
      if (auth.user != lastUser) {
        closeIdle();
        lastUser = auth.user;
      }
      RemoveHopByHop(req.header);
      HeaderDelete(req.header, "Expect");
      host = StripPort80(host);
      auto url = ForwardURL(req.target, host);
      if (!url) {
        resp = MadeResponse(req, 400);
      } else {
        httpclient::Request out;
        out.method = req.method;
        out.url = *url;
        for (auto& [k, v] : req.header) {
          if (!utils::EqualFoldASCII(k, "Host")) out.header.emplace_back(k, v);
        }
        out.body = std::move(req.body);
        if (!forwarder) forwarder = NewForwardingClient(shared);
        co_await peekMu->Lock();
        runtime::Spawn(BackgroundPeek(peekMu, client, cancel));
        auto got = co_await forwarder->Do(ctx, std::move(out));
        if (!got) {
          resp = MadeResponse(req, 502);
        } else {
          resp.major = 1;
          resp.minor = 1;
          resp.status = got->status;
          resp.reason = got->reason;
          resp.header = std::move(got->header);
          resp.body = std::move(got->body);
          resp.close = HasToken(resp.header, "Connection", "close");
          resp.head = req.method == "HEAD";
          RemoveHopByHop(resp.header);
        }
      }
    } else {
      resp = std::move(*auth.refusal);
    }

    if (!keepAlive) {
      resp.close = true;
    } else if (ResponseLength(resp) > 0) {
      resp.close = false;
    }
    if (!resp.close) {
      HeaderSet(resp.header, "Proxy-Connection", "keep-alive");
      HeaderSet(resp.header, "Connection", "keep-alive");
      HeaderSet(resp.header, "Keep-Alive", "timeout=4");
    }
    std::string out = SerializeResponse(resp, true);
    auto wrote = co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (wrote.err || resp.close) break;
  }
  client->Close();
  cancel();
  closeIdle();
}

}  // namespace core::listener::http
