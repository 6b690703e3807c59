#include "core/common/httpclient/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::httpclient {
namespace {

namespace rt = core::runtime;
using boost::asio::ip::tcp;

// A blocking loopback HTTP server on its own thread. For each request it calls the
// handler with the request text and the connection's number, and writes back what the
// handler returns; an empty answer closes the connection without a reply.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::string& request, int conn)>;
  explicit ScriptedServer(Handler h, bool closeAfterReply = false)
      : handler_(std::move(h)), closeAfterReply_(closeAfterReply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = network::testing::LoopbackAddress(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int index = accepted_++;
      conns_.emplace_back([this, c, index] { Serve(c, index); });
    }
  }
  void Serve(int c, int index) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      const size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
      while (in.size() < end + 4 + length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string request = in.substr(0, end + 4 + length);
      in.erase(0, request.size());
      {
        std::lock_guard lock(mu_);
        last_ = request;
      }
      const std::string out = handler_(request, index);
      if (out.empty() || ::write(c, out.data(), out.size()) < 0) break;
      if (closeAfterReply_ || out.rfind("HTTP/1.0", 0) == 0 || out.find("Connection: close") != std::string::npos) break;
    }
    ::close(c);
  }

  Handler handler_;
  bool closeAfterReply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::string last_;
};

std::string Ok(std::string_view body, std::string_view extra = "") {
  return Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s", body.size(), extra, body);
}

Options LoopbackOptions() {
  Options o;
  o.dial = [](Context, std::string, std::string address) -> awaitable<Result<network::ConnPtr>> {
    const size_t colon = address.rfind(':');
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                     static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    auto c = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    co_return network::ConnPtr(*c);
  };
  return o;
}

Result<Response> Get(const std::shared_ptr<Client>& client, const std::string& url, Header header = {},
                     Context ctx = Background()) {
  Request req;
  auto u = ParseURL(url);
  if (!u) return u.error();
  req.url = *u;
  req.header = std::move(header);
  return rt::RunSync(client->Do(ctx, std::move(req)));
}

TEST(ClientTest, KeepAliveReusesOneConnection) {
  ScriptedServer server([](const std::string&, int) { return Ok("hello"); });
  auto client = Client::New(LoopbackOptions());
  const std::string url = Sprintf("http://127.0.0.1:%d/x", server.port());
  for (int i = 0; i < 3; ++i) {
    auto r = Get(client, url);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(client->IdleConnections(), 1u);
}

TEST(ClientTest, BasicAuthFromUserInfoAndCallerHeadersKept) {
  ScriptedServer server([](const std::string&, int) { return Ok("ok"); });
  auto client = Client::New(LoopbackOptions());
  auto r = Get(client, Sprintf("http://alice:s%%3Acret@127.0.0.1:%d/p?q=1", server.port()),
               {{"User-Agent", "mine/1"}, {"X-Multi", "a"}, {"X-Multi", "b"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string req = server.lastRequest();
  EXPECT_EQ(req.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Basic YWxpY2U6czpjcmV0\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: mine/1\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nX-Multi: a\r\nX-Multi: b\r\n"), std::string::npos);
  EXPECT_NE(req.find(Sprintf("\r\nHost: 127.0.0.1:%d\r\n", server.port())), std::string::npos);
}

TEST(ClientTest, TenRedirectsAreFollowedAndAnEleventhIsAnError) {
  ScriptedServer server([](const std::string& req, int) {
    const size_t start = req.find("/r") + 2;
    const int n = std::stoi(req.substr(start));
    if (n == 0) return Ok("done");
    return Sprintf("HTTP/1.1 302 Found\r\nLocation: /r%d?token=secret\r\nContent-Length: 0\r\n\r\n", n - 1);
  });
  auto client = Client::New(LoopbackOptions());
  auto ok = Get(client, Sprintf("http://127.0.0.1:%d/r10", server.port()));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->url.path, "/r0");
  auto tooMany = Get(client, Sprintf("http://u:secret@127.0.0.1:%d/r11?token=secret", server.port()));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().Text(), Sprintf("Get \"http://127.0.0.1:%d/r1\": stopped after 10 redirects", server.port()));
}

TEST(ClientTest, PostRedirectedBy303BecomesGet) {
  ScriptedServer server([](const std::string& req, int) {
    if (req.rfind("POST /form", 0) == 0) return std::string("HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
    return Ok(req.substr(0, req.find(' ')));
  });
  auto client = Client::New(LoopbackOptions());
  Request req;
  req.method = "POST";
  req.url = *ParseURL(Sprintf("http://127.0.0.1:%d/form", server.port()));
  req.body = "a=1";
  auto r = rt::RunSync(client->Do(Background(), req));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "GET");
}

TEST(ClientTest, ChunkedBodiesAndResponseLimit) {
  ScriptedServer server([](const std::string& req, int) {
    if (req.find("/big") != std::string::npos) return Ok(std::string(2000, 'x'));
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  });
  Options o = LoopbackOptions();
  o.maxResponseBody = 1000;
  auto client = Client::New(o);
  auto chunked = Get(client, Sprintf("http://127.0.0.1:%d/c", server.port()));
  ASSERT_TRUE(chunked.ok()) << chunked.error().Text();
  EXPECT_EQ(chunked->body, "abcde");
  auto big = Get(client, Sprintf("http://127.0.0.1:%d/big", server.port()));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("response body larger than the limit of 1000 bytes"), std::string_view::npos)
      << big.error().Text();
  // The request body is bounded too, before anything is sent.
  Options small = LoopbackOptions();
  small.maxRequestBody = 4;
  Request req;
  req.method = "POST";
  req.url = *ParseURL(Sprintf("http://127.0.0.1:%d/p", server.port()));
  req.body = "12345";
  const int before = server.accepted();
  auto r = rt::RunSync(Client::New(small)->Do(Background(), req));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.accepted(), before);
}

TEST(ClientTest, ResponseWithoutLengthEndsAtCloseAndIsNotPooled) {
  ScriptedServer server([](const std::string&, int) { return std::string("HTTP/1.0 200 OK\r\n\r\nuntil-close"); });
  auto client = Client::New(LoopbackOptions());
  auto r = Get(client, Sprintf("http://127.0.0.1:%d/", server.port()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "until-close");
  EXPECT_EQ(client->IdleConnections(), 0u);
}

TEST(ClientTest, StalePooledConnectionIsRetriedOnANewOne) {
  // The server answers once per connection and then closes it without saying so.
  ScriptedServer server([](const std::string&, int) { return Ok("one"); }, /*closeAfterReply=*/true);
  auto client = Client::New(LoopbackOptions());
  const std::string url = Sprintf("http://127.0.0.1:%d/", server.port());
  ASSERT_TRUE(Get(client, url).ok());
  EXPECT_EQ(client->IdleConnections(), 1u);
  auto second = Get(client, url);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->body, "one");
  EXPECT_EQ(server.accepted(), 2);
}

// With a limit of 2 connections to a host, 6 concurrent HTTP/1.1 requests share 2
// connections and all succeed; one waiting for a free connection ends with its context.
TEST(ClientTest, ConnectionsPerHostAreCapped) {
  std::atomic<int> busy{0}, most{0};
  ScriptedServer server([&](const std::string&, int) {
    const int now = ++busy;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --busy;
    return Ok("hello");
  });
  auto o = LoopbackOptions();
  o.maxConnsPerHost = 2;
  auto client = Client::New(std::move(o));
  const std::string url = Sprintf("http://127.0.0.1:%d/x", server.port());
  auto results = rt::RunSync([](std::shared_ptr<Client> client, std::string url) -> rt::awaitable<int> {
    auto wg = std::make_shared<rt::WaitGroup>();
    auto good = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 6; ++i) {
      wg->Add(1);
      rt::Spawn([client, url, wg, good]() -> rt::awaitable<void> {
        Request req;
        req.url = *ParseURL(url);
        auto r = co_await client->Do(Background(), std::move(req));
        if (r.ok() && r->body == "hello") ++*good;
        wg->Done();
      });
    }
    co_await wg->Wait();
    co_return good->load();
  }(client, url));
  EXPECT_EQ(results, 6);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(most.load(), 2);

  // Both connections held by requests that get no answer: a third waits, then ends
  // with its context.
  std::atomic<bool> release{false};
  ScriptedServer slow([&](const std::string&, int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Ok("late", "Connection: close\r\n");
  });
  const std::string slowURL = Sprintf("http://127.0.0.1:%d/slow", slow.port());
  auto held = rt::RunSync([](std::shared_ptr<Client> client, std::string url) -> rt::awaitable<Error> {
    for (int i = 0; i < 2; ++i) {
      rt::Spawn([client, url]() -> rt::awaitable<void> {
        Request req;
        req.url = *ParseURL(url);
        (void)co_await client->Do(Background(), std::move(req));
      });
    }
    co_await rt::Sleep(std::chrono::milliseconds(100));
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
    Request req;
    req.url = *ParseURL(url);
    auto r = co_await client->Do(ctx, std::move(req));
    cancel();
    co_return r.ok() ? Error{} : r.error();
  }(client, slowURL));
  EXPECT_TRUE(Is(held, ErrContextDeadline)) << held.Text();
  EXPECT_EQ(slow.accepted(), 2);
  release = true;
  client->CloseIdleConnections();  // the servers' threads end with their connections
}

TEST(ClientTest, CancelledContextEndsTheExchange) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](const std::string&, int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string();
  });
  auto client = Client::New(LoopbackOptions());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    while (server.lastRequest().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  auto r = Get(client, Sprintf("http://127.0.0.1:%d/slow", server.port()), {}, ctx);
  canceller.join();
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
}

TEST(ClientTest, IdleConnectionsCloseAfterTheIdleTime) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  ScriptedServer server([](const std::string&, int) { return Ok("x"); });
  auto client = Client::New(LoopbackOptions());
  ASSERT_TRUE(Get(client, Sprintf("http://127.0.0.1:%d/", server.port())).ok());
  EXPECT_EQ(client->IdleConnections(), 1u);
  fake.Advance(std::chrono::seconds(29));
  EXPECT_EQ(client->IdleConnections(), 1u);
  fake.Advance(std::chrono::seconds(1));
  EXPECT_EQ(client->IdleConnections(), 0u);
}

TEST(ClientTest, StreamedBodiesGoToTheSinkAndASinkErrorEndsTheRequest) {
  const std::string big(300 * 1024, 'z');
  ScriptedServer server([&](const std::string& req, int) {
    if (req.find("/chunked") != std::string::npos) {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 50; ++i) out += "400\r\n" + std::string(1024, static_cast<char>('a' + i % 26)) + "\r\n";
      return out + "0\r\n\r\n";
    }
    return Ok(big);
  });
  auto client = Client::New(LoopbackOptions());
  for (const char* path : {"/chunked", "/plain"}) {
    Request req;
    req.url = *ParseURL(Sprintf("http://127.0.0.1:%d%s", server.port(), path));
    std::string got;
    int pieces = 0;
    req.onBody = [&](std::string_view chunk) {
      got.append(chunk);
      ++pieces;
      return Error();
    };
    auto r = rt::RunSync(client->Do(Background(), std::move(req)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got.size(), std::string(path) == "/chunked" ? 50u * 1024 : big.size());
    EXPECT_GT(pieces, 1) << path;
  }
  Request stop;
  stop.url = *ParseURL(Sprintf("http://127.0.0.1:%d/plain", server.port()));
  stop.onBody = [](std::string_view) { return Error::New("disk full"); };
  auto r = rt::RunSync(client->Do(Background(), std::move(stop)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("disk full"), std::string_view::npos);
}

TEST(ClientTest, HeaderInjectionAndBadMethodsAreRefused) {
  ScriptedServer server([](const std::string&, int) { return Ok("x"); });
  auto client = Client::New(LoopbackOptions());
  auto r = Get(client, Sprintf("http://127.0.0.1:%d/", server.port()), {{"X-Evil", "a\r\nInjected: 1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("invalid header field value"), std::string_view::npos);
  Request bad;
  bad.method = "GE T";
  bad.url = *ParseURL(Sprintf("http://127.0.0.1:%d/", server.port()));
  EXPECT_FALSE(rt::RunSync(client->Do(Background(), bad)).ok());
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
}

}  // namespace
}  // namespace core::httpclient

namespace core::httpclient {
namespace {

// An HTTP/2 server that takes the connection and never sends a frame: the health check
// PINGs it, gets no answer and closes the connection, so the request fails at once
// rather than at the end of its context (which comes before the server lets go).
TEST(ClientTest, SilentHTTP2ConnectionIsClosedByTheHealthCheck) {
  ScriptedServer server([](const std::string&, int) {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    return std::string();
  });
  Options o = LoopbackOptions();
  o.h2c = true;
  o.h2ReadIdleTimeout = std::chrono::milliseconds(100);
  o.h2PingTimeout = std::chrono::milliseconds(100);
  auto client = Client::New(o);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(6));
  auto r = Get(client, Sprintf("http://127.0.0.1:%d/", server.port()), {}, ctx);
  const bool ended = ctx.IsDone();
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(ended) << r.error().Text();
  EXPECT_FALSE(Is(r.error(), ErrContextDeadline)) << r.error().Text();
}

}  // namespace
}  // namespace core::httpclient
