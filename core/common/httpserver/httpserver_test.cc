#include "core/common/httpserver/httpserver.h"
#include "core/common/network/loopback_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <fstream>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "core/common/clock/clock.h"
#include "core/common/httpserver/connection.h"
#include "tests/support/shell.h"

namespace core::httpserver {
namespace {

TEST(PathTest, FirstSegmentAndTargetPath) {
  struct {
    const char* path;
    const char* first;
  } segs[] = {{"/ping", "ping"}, {"/ping/x", "ping"}, {"ping", "ping"}, {"/", ""}, {"//a", ""}, {"", ""}};
  for (auto& s : segs) EXPECT_EQ(FirstSegment(s.path), s.first) << s.path;
  struct {
    const char* target;
    const char* path;
  } targets[] = {{"/a?b=1", "/a"},          {"/a/b/", "/a/b/"}, {"http://h:1/a/b?c", "/a/b"},
                 {"http://h?x", "/"},       {"*", "*"},         {"/q?x=/y", "/q"}};
  for (auto& t : targets) EXPECT_EQ(PathOfTarget(t.target), t.path) << t.target;
}

// A latch the handlers wait on (on a pool thread of their own).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  bool WaitEntered(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

constexpr size_t kHugeSize = 16 << 20;

// Answers of every shape a handler gives: known and unknown statuses, no
// headers, repeated ones, ones the server sets itself, odd spacing, no body.
struct Shape {
  int status;
  std::vector<Header> headers;
  std::string body;
};
const std::vector<Shape>& Shapes() {
  static const auto* shapes = new std::vector<Shape>{
      {200, {{"Content-Type", "application/json"}, {"Vary", "Origin"}}, "{}\n"},
      {201, {}, "made"},
      {299, {{"X-A", "1"}, {"X-A", "2"}}, "odd status"},
      {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"},
      {500, {{"Content-Type", "text/plain"}}, ""},
      {204, {{"Vary", "Origin"}}, ""},
      {304, {}, ""},
      {200, {{"Connection", "keep-alive"}}, "conn"},
      {200, {{"Content-Length", "4"}}, "four"},
      {200, {{"X-Spaced", " padded "}}, "spaced"},
      {307, {{"Location", "/ui/"}}, ""},
  };
  return *shapes;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    gate_->Open();
    if (server_) {
      server_->Abort();
      Finished();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  void Start(Options options = {}) {
    auto gate = gate_;
    auto* pool = &pool_;
    Router router;
    router.Route("big", [](Request) -> asio::awaitable<Response> {
      co_return Response::Text(200, std::string(100 * 1024, 'b'));
    });
    // More than the sockets between server and client hold.
    router.Route("huge", [](Request) -> asio::awaitable<Response> {
      co_return Response::Text(200, std::string(kHugeSize, 'h'));
    });
    router.Route("shape", [](Request r) -> asio::awaitable<Response> {
      const Shape& shape = Shapes().at(std::stoul(r.Query("i")));
      Response resp;
      resp.status = shape.status;
      resp.headers = shape.headers;
      resp.body = shape.body;
      co_return resp;
    });
    router.Route("echo", [](Request r) -> asio::awaitable<Response> {
      if (r.bodyError) co_return Response::Text(413, std::string(r.bodyError.Text()));
      co_return Response::Text(200, r.method + " " + r.path + " " + r.body);
    });
    // Answers "both" once two requests are inside at the same time.
    router.Route("pair", [gate, pool](Request) -> asio::awaitable<Response> {
      auto wait = [gate]() -> asio::awaitable<Response> {
        std::unique_lock l(gate->mu);
        ++gate->entered;
        gate->cv.notify_all();
        bool both = gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->entered >= 2; });
        co_return Response::Text(200, both ? "both" : "alone");
      };
      Response r = co_await asio::co_spawn(*pool, wait, asio::use_awaitable);
      co_return r;
    });
    // Answers once the gate is opened.
    router.Route("gate", [gate, pool](Request) -> asio::awaitable<Response> {
      auto wait = [gate]() -> asio::awaitable<Response> {
        std::unique_lock l(gate->mu);
        ++gate->entered;
        gate->cv.notify_all();
        gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->open; });
        co_return Response::Text(200, "released");
      };
      Response r = co_await asio::co_spawn(*pool, wait, asio::use_awaitable);
      co_return r;
    });
    // A streamed answer in two pieces; with ?wait the second comes once the gate opens.
    router.Route("stream", [gate, pool](Request r) -> asio::awaitable<Response> {
      Response resp;
      resp.headers.push_back({"Content-Type", "text/plain"});
      const bool wait = !r.Query("wait").empty();
      resp.stream = [gate, pool, wait](BodyStream& out) -> asio::awaitable<void> {
        if (!co_await out.Write("first\n")) co_return;
        if (wait) {
          auto opened = [gate]() -> asio::awaitable<void> {
            std::unique_lock l(gate->mu);
            ++gate->entered;
            gate->cv.notify_all();
            gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->open; });
            co_return;
          };
          co_await asio::co_spawn(*pool, opened, asio::use_awaitable);
        }
        co_await out.Write("second\n");
      };
      co_return resp;
    });
    // 64 KiB pieces until a write fails; floodEnded_ counts the ends.
    auto ended = floodEnded_;
    router.Route("flood", [ended](Request) -> asio::awaitable<Response> {
      Response resp;
      resp.stream = [ended](BodyStream& out) -> asio::awaitable<void> {
        const std::string piece(64 * 1024, 'f');
        while (co_await out.Write(piece)) {
        }
        ended->fetch_add(1);
      };
      co_return resp;
    });
    // Takes the connection and writes one line on it.
    router.Route("take", [](Request) -> asio::awaitable<Response> {
      Response resp;
      resp.takeover = [](TakenConnection c) -> asio::awaitable<void> {
        const std::string line = "taken\n";
        co_await asio::async_write(c.socket, asio::buffer(line), asio::use_awaitable);
      };
      co_return resp;
    });
    server_ = Server::Create(io_.get_executor(), router.AsHandler(), options);
    Error err = server_->Listen({asio::ip::make_address_v4("127.0.0.1"), 0});
    ASSERT_TRUE(err.IsNil()) << err.Text();
    port_ = server_->LocalEndpoint().port();
    asio::co_spawn(server_->Executor(), server_->Serve(), [p = done_](std::exception_ptr) { p->set_value(); });
  }

  bool Finished() { return done_->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int Connect() {
    return core::network::testing::ConnectLoopback(port_);
  }

  static std::string ReadToEnd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  static void Send(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{4};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Server> server_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> floodEnded_ = std::make_shared<std::atomic<int>>(0);
  uint16_t port_ = 0;
};

using testsupport::ShOut;

TEST_F(ServerTest, PipelinedRequestsOnOnePersistentConnection) {
  Start();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd,
       "POST /echo/a?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = ReadToEnd(fd);
  close(fd);
  size_t first = all.find("POST /echo/a abc");
  size_t notFound = all.find("HTTP/1.1 404 Not Found");
  size_t last = all.find("GET /echo ");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(notFound, std::string::npos) << all;
  EXPECT_NE(last, std::string::npos) << all;
  EXPECT_LT(first, notFound);
  EXPECT_LT(notFound, last);
}

// On a kept-alive HTTP/1.1 connection every answer is byte for byte what
// Beast's serializer writes for it.
TEST_F(ServerTest, Http1AnswersAreWhatTheSerializerWrites) {
  Start();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t i = 0; i < Shapes().size(); ++i) {
    const Shape& shape = Shapes()[i];
    namespace http = boost::beast::http;
    http::response<http::string_body> want;
    want.version(11);
    want.result(static_cast<unsigned>(shape.status));
    for (const Header& h : shape.headers) want.insert(h.name, h.value);
    want.body() = shape.body;
    want.keep_alive(true);
    want.prepare_payload();
    std::ostringstream text;
    text << want;
    const std::string expected = text.str();
    Send(fd, "GET /shape?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.size() < expected.size()) {
      ssize_t n = read(fd, buf, std::min(sizeof buf, expected.size() - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, expected) << "shape " << i;
  }
  close(fd);
}

TEST_F(ServerTest, MalformedHeadsAreAnsweredAndClosed) {
  Start();
  int fd = Connect();
  Send(fd, "GARBAGE\r\n\r\n");
  EXPECT_EQ(ReadToEnd(fd).substr(0, 24), "HTTP/1.1 400 Bad Request");
  close(fd);
  fd = Connect();
  Send(fd, "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(ReadToEnd(fd).substr(0, 12), "HTTP/1.1 431");
  close(fd);
}

// The interim answer is the bare head, sent before the body is read: a client that
// waits for it sends the body only then, and the final answer follows.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start();
  for (const char* version : {"1.1", "1.0"}) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, std::string("POST /echo HTTP/") + version +
                 "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    const std::string interim = std::string("HTTP/") + version + " 100 Continue\r\n\r\n";
    std::string got;
    char buf[256];
    while (got.size() < interim.size()) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << version;
      ssize_t n = read(fd, buf, std::min(sizeof buf, interim.size() - got.size()));
      ASSERT_GT(n, 0) << version;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, interim);
    Send(fd, "abc");
    std::string rest = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(rest.substr(0, 15), std::string("HTTP/") + version + " 200 OK") << rest;
    EXPECT_NE(rest.find("\r\n\r\nPOST /echo abc"), std::string::npos) << rest;
  }
}

TEST_F(ServerTest, BodiesPastTheBoundAreFlaggedOnBothProtocols) {
  Options o;
  o.maxBodySize = 16;
  Start(o);
  std::string small = ShOut("curl -s --http2-prior-knowledge --data-binary 0123456789 " + Url("/echo"));
  EXPECT_EQ(small, "POST /echo 0123456789");
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    std::string out = ShOut(std::string("curl -s -w ' %{http_code}' ") + flag + " --data-binary " +
                         std::string(100, 'z') + " " + Url("/echo"));
    EXPECT_EQ(out, "body limit exceeded 413") << flag;
    out = ShOut(std::string("curl -s -w ' %{http_code}' -H 'Transfer-Encoding: chunked' --http1.1 --data-binary ") +
             std::string(100, 'z') + " " + Url("/echo"));
    EXPECT_EQ(out, "body limit exceeded 413") << "chunked";
  }
}

TEST_F(ServerTest, Http2StreamsOfOneConnectionRunConcurrently) {
  Start();
  // Two streams on one connection; each answers "both" only while the other is inside too.
  std::string out = ShOut("nghttp -m 2 " + Url("/pair"));
  EXPECT_EQ(out, "bothboth");
}

TEST_F(ServerTest, Http2ShutdownLetsTheOpenStreamFinish) {
  Start();
  auto client = std::async(std::launch::async, [&] { return ShOut("nghttp " + Url("/gate") + "; echo \" $?\""); });
  ASSERT_TRUE(gate_->WaitEntered(1));
  server_->Shutdown();
  // The listener closes while the stream is still open.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    int fd = Connect();
    refused = fd < 0;
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(refused);
  gate_->Open();
  EXPECT_EQ(client.get(), "released 0\n");
  EXPECT_TRUE(Finished());
  server_.reset();
}

TEST_F(ServerTest, Http1ShutdownLetsTheOpenRequestFinish) {
  Start();
  auto client = std::async(std::launch::async, [&] { return ShOut("curl -s --http1.1 " + Url("/gate")); });
  ASSERT_TRUE(gate_->WaitEntered(1));
  int idle = Connect();  // accepted before the shutdown? a served request proves it
  Send(idle, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[512];
  ASSERT_GT(read(idle, buf, sizeof buf), 0);
  server_->Shutdown();
  EXPECT_EQ(ReadToEnd(idle), "");  // the idle connection is closed
  close(idle);
  gate_->Open();
  EXPECT_EQ(client.get(), "released");
  EXPECT_TRUE(Finished());
  server_.reset();
}

TEST_F(ServerTest, AbortClosesEverythingAtOnce) {
  Start();
  auto client = std::async(std::launch::async,
                           [&] { return ShOut("curl -s -o /dev/null -w '%{http_code}' --http2-prior-knowledge " + Url("/gate")); });
  ASSERT_TRUE(gate_->WaitEntered(1));
  server_->Abort();
  EXPECT_EQ(client.get(), "000");  // the connection went away without a reply
  EXPECT_TRUE(Finished());
  server_.reset();
}

// Waits (in real time, bounded) until the earliest timer of the fake clock is due at `due`.
bool WaitForDeadline(const clock::FakeClock& fake, clock::MonoTime due) {
  for (int i = 0; i < 10000; ++i) {
    if (fake.NextTimer() == due) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether the server closes `fd` within `wait` of real time.
// Bytes the server writes first (an HTTP/2 GOAWAY) are read and skipped.
bool ClosedWithin(int fd, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int leftMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, leftMs) != 1) return false;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (leftMs == 0) return false;
  }
}

class DeadlineTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    options_.headerTimeout = std::chrono::seconds(5);
    options_.idleTimeout = std::chrono::seconds(7);
    options_.bodyTimeout = std::chrono::seconds(11);
  }
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
  Options options_;
};

TEST_F(DeadlineTest, EachStageOfAConnectionHasItsDeadline) {
  Start(options_);
  using std::chrono::seconds;
  struct Case {
    std::string what;
    std::string send;  // after connecting
    bool served;       // whether a reply comes first (a kept-alive connection)
    seconds timeout;
  } cases[] = {
      {"nothing sent", "", false, seconds(5)},
      {"a head that never ends", "GET /echo HTTP/1.1\r\nHost: x\r\n", false, seconds(5)},
      {"a body that never ends", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, seconds(11)},
      {"idle after a reply", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", true, seconds(7)},
      {"an HTTP/2 connection without streams", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9),
       false, seconds(7)},
  };
  for (const Case& c : cases) {
    clock::MonoTime start = fake_.Mono();
    int fd = Connect();
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) {
      // The fresh connection's idle deadline is armed first; a millisecond later
      // the bytes go out, so the deadline the server arms once it has read them
      // is told apart from that one (however late the server gets to them).
      ASSERT_TRUE(WaitForDeadline(fake_, start + seconds(5))) << c.what;
      fake_.Advance(std::chrono::milliseconds(1));
      start = fake_.Mono();
      Send(fd, c.send);
    }
    if (c.served) {
      char buf[512];
      ASSERT_GT(read(fd, buf, sizeof buf), 0) << c.what;
    }
    // The connection's deadline is armed for its stage: just before it nothing
    // happens, at it the connection is closed.
    ASSERT_TRUE(WaitForDeadline(fake_, start + c.timeout)) << c.what;
    fake_.Advance(c.timeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(ClosedWithin(fd, 0)) << c.what;
    fake_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(ClosedWithin(fd, 5000)) << c.what;
    close(fd);
  }
}

TEST_F(DeadlineTest, AHandlerTakesTheTimeItNeeds) {
  Start(options_);
  int fd = Connect();
  Send(fd, "GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_->WaitEntered(1));
  fake_.Advance(std::chrono::seconds(60));
  gate_->Open();
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
  close(fd);
}

// An HTTP/2 tunnel (a duplex stream) whose peer stops reading for longer than
// the write deadline, as a proxy in front does while its own client is slow:
// the connection waits for it, and every byte arrives once it reads again.
TEST_F(DeadlineTest, ATunnelWaitsForItsSlowReader) {
  constexpr size_t kTotal = 16 << 20;
  options_.duplexRoute = [](const Request& head) -> DuplexHandler {
    if (head.path != "/tunnel") return nullptr;
    return [](Request, std::shared_ptr<Duplex> io) -> asio::awaitable<void> {
      std::vector<uint8_t> piece(65536, 't');
      for (size_t sent = 0; sent < kTotal; sent += piece.size())
        if (co_await io->Write(piece)) co_return;
    };
  };
  Start(options_);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 * 1024;  // the server stalls well before the body's end
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = network::testing::LoopbackAddress(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto frame = [](uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(id >> shift);
    return f + payload;
  };
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Windows as large as they go (the proxy leaves pacing to TCP), then a POST
  // (HPACK: :method POST, :scheme http, :authority x, :path /tunnel) whose body stays open.
  const uint32_t kMax = 0x7fffffff;
  Send(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, std::string("\0\4", 2) + u32(kMax)) +
               frame(8, 0, 0, u32(kMax - 65535)) + frame(1, 4, 1, std::string("\x83\x86\x01\x01x\x04\x07/tunnel", 14)));
  // The server fills what the socket takes and waits; far past its write
  // deadline the reader comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fake_.Advance(options_.writeTimeout * 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t body = 0;
  bool ended = false;
  std::string in;
  char buf[65536];
  while (!ended) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t off = 0;
    while (in.size() - off >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(in.data() + off);
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (in.size() - off < 9 + len) break;
      if (h[3] == 0) body += len;  // DATA
      if ((h[3] == 0 || h[3] == 1) && (h[4] & 1) != 0) ended = true;
      off += 9 + len;
    }
    in.erase(0, off);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(body, kTotal);
  close(fd);
}

// The frames of an HTTP/2 client written by hand: one frame, and the preface with
// the default 65 535-byte windows followed by a GET (HPACK: :method GET, :scheme
// http, :authority x, :path) on stream 1.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(id >> shift);
  return f + payload;
}
std::string H2Get(uint32_t id, const std::string& path) {
  return H2Frame(1, 5, id, std::string("\x82\x86\x01\x01x\x04", 6) + static_cast<char>(path.size()) + path);
}
// Frames read until one of the type arrives on the stream (or the connection ends).
bool H2SeesFrame(int fd, uint8_t type, uint32_t id, int waitMs) {
  std::string in;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    size_t off = 0;
    while (in.size() - off >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(in.data() + off);
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (in.size() - off < 9 + len) break;
      const uint32_t sid = (uint32_t{h[5] & 0x7fu} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      if (h[3] == type && sid == id) return true;
      off += 9 + len;
    }
    in.erase(0, off);
  }
  return false;
}

// Streamed answers go out piece by piece on both protocols; a connection is taken
// on HTTP/1.1 only, HTTP/2 answering 500 with the reason.
TEST_F(ServerTest, StreamedAnswersAndTakeoverOnBothProtocols) {
  Start();
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(ShOut(std::string("curl -sN ") + flag + " " + Url("/stream")), "first\nsecond\n") << flag;
  }
  // The first piece reaches the HTTP/2 client while the handler still waits.
  const std::string file = ::testing::TempDir() + "h2-stream-" + std::to_string(getpid());
  auto curl = std::async(std::launch::async, [&] {
    return ShOut("curl -sN --http2-prior-knowledge -o " + file + " -w '%{http_version}' " + Url("/stream?wait=1"));
  });
  ASSERT_TRUE(gate_->WaitEntered(1));
  std::string seen;
  for (int i = 0; i < 500 && seen != "first\n"; ++i) {
    std::ifstream in(file);
    seen.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, "first\n");
  gate_->Open();
  EXPECT_EQ(curl.get(), "2");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");
  std::remove(file.c_str());

  int fd = Connect();
  Send(fd, "GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadToEnd(fd), "taken\n");
  close(fd);
  EXPECT_EQ(ShOut("curl -s -w ' %{http_code}' --http2-prior-knowledge " + Url("/take")),
            "connection takeover is not supported on HTTP/2 500");
}

// A streamed answer whose client takes nothing for the stream write limit ends:
// on HTTP/1.1 the connection closes, on HTTP/2 the stream is reset (its window
// never opened) and the connection serves on.
// A whole answer larger than the sockets hold: a client that reads late gets
// all of it; one that stops reading is cut off at the write limit.
TEST_F(DeadlineTest, AWholeAnswerTheClientStopsTakingEndsAtItsWriteLimit) {
  Start(options_);
  auto request = [this] {
    int fd = Connect();
    Send(fd, "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server fills what the sockets take
    return fd;
  };
  auto bodyBytes = [](int fd) {
    std::string in = ReadToEnd(fd);
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos || in.find_first_not_of('h', head + 4) != std::string::npos) return size_t{0};
    return in.size() - head - 4;
  };
  int fd = request();
  fake_.Advance(options_.writeTimeout - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::shutdown(fd, SHUT_WR);  // the server closes after the answer
  EXPECT_EQ(bodyBytes(fd), kHugeSize);
  close(fd);

  fd = request();
  fake_.Advance(options_.writeTimeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(bodyBytes(fd), kHugeSize);
  close(fd);
}

TEST_F(DeadlineTest, AStalledStreamEndsAfterItsWriteLimit) {
  Start(options_);
  // HTTP/1.1, a client that stops reading.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = network::testing::LoopbackAddress(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Send(fd, "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server fills what the socket takes
  fake_.Advance(options_.streamWriteTimeout - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(floodEnded_->load(), 0);
  fake_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ClosedWithin(fd, 5000));
  close(fd);
  for (int i = 0; i < 500 && floodEnded_->load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(floodEnded_->load(), 1);

  // HTTP/2, a client that never opens its stream window.
  fd = Connect();
  Send(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(4, 0, 0, "") + H2Get(1, "/flood"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fake_.Advance(options_.streamWriteTimeout - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(floodEnded_->load(), 1);
  fake_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(H2SeesFrame(fd, 3, 1, 5000));  // RST_STREAM
  for (int i = 0; i < 500 && floodEnded_->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(floodEnded_->load(), 2);
  Send(fd, H2Get(3, "/echo"));
  EXPECT_TRUE(H2SeesFrame(fd, 1, 3, 5000));  // the answer's HEADERS
  close(fd);
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  Options o;
  o.maxConnections = 2;
  Start(o);
  const std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  int held[2];
  char buf[512];
  for (int& fd : held) {
    fd = Connect();
    Send(fd, req);
    ASSERT_GT(read(fd, buf, sizeof buf), 0);  // served, so counted
  }
  int over = Connect();
  ASSERT_GE(over, 0);
  EXPECT_EQ(ReadToEnd(over), "");
  close(over);
  // Once one goes, there is room again (its end reaches the server shortly).
  close(held[0]);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    int fd = Connect();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    served = read(fd, buf, sizeof buf) > 0;
    close(fd);
  }
  EXPECT_TRUE(served);
  close(held[1]);
}

TEST_F(ServerTest, OneHttp2ConnectionHoldsBoundedMemory) {
  Options o;
  o.http2MaxConnectionMemory = 64 * 1024;
  Start(o);
  // A body under the per-request bound but past the connection's is flagged.
  std::string out = ShOut("head -c 100000 /dev/zero | tr '\\0' z | curl -s -w ' %{http_code}' --http2-prior-knowledge "
                       "--data-binary @- " + Url("/echo"));
  EXPECT_EQ(out, "body limit exceeded 413");
  // A reply past it is refused, not queued.
  out = ShOut("curl -s -o /dev/null -w '%{http_code}' --http2-prior-knowledge " + Url("/big") + "; echo \" $?\"");
  EXPECT_NE(out.substr(out.size() - 3), " 0\n") << out;
  // Within the bound everything still works.
  EXPECT_EQ(ShOut("curl -s --http2-prior-knowledge --data-binary small " + Url("/echo")), "POST /echo small");
}

}  // namespace
}  // namespace core::httpserver
