// The helper API on its fixed address 127.0.0.1:47890, in a network namespace
// of this test's own, driven by real clients: curl over HTTP/1.1, HTTP/1.0 and
// HTTP/2 with prior knowledge, and nghttp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "allowed_core_sha256.h"
#include "core/common/network/loopback_testing.h"
#include "helper/src/service/routes.h"
#include "tests/helper/test_support.h"

namespace helper::service {
namespace {

using helper::testing::JsonString;
using helper::testing::ParseReport;
using helper::testing::Run;
using helper::testing::ShellQuote;

// Runs the helper's HTTP server in this process and checks its replies from outside, through curl,
// nghttp or a raw socket. Two threads and a worker pool are shared by the suite, while SetUp gives
// a test its own hub, server and stop trigger on the one fixed port. Call turns a client choice
// into a shell command and folds the output into a Reply; tests that need half-sent requests or
// must see a close use Connect, Send and ReadToEnd. TearDown fires the trigger and waits for the
// server coroutine before it stops the hub's core, so the port can be used again.
constexpr const char* kBase = "http://127.0.0.1:47890";

// The three curl values share one command in Call and differ by a version flag; kNghttp has its
// own branch, because its headers must be picked out of a frame trace.
enum class Client { kCurl11, kCurl10, kCurl2, kNghttp };

std::string Name(Client c) {
  switch (c) {
    case Client::kCurl11: return "curl --http1.1";
    case Client::kCurl10: return "curl --http1.0";
    case Client::kCurl2: return "curl --http2-prior-knowledge";
    case Client::kNghttp: return "nghttp";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// A status of 0 means that no HTTP reply was read, so a failed connection cannot pass for an
// answer.
struct Reply {
  int status = 0;
  // Unset when the reply has no such header; the tests tell this apart from a header with a value.
  std::optional<std::string> contentType;
  std::string body;
  std::string version;
};

// Puts the content in a new file and returns its name, which mkstemp has written over the X's. The
// caller must unlink it. Bodies travel this way because a file needs no shell quoting and is not
// bound by the length limit of a command line.
std::string TempFile(const std::string& content) {
  char path[] = "/tmp/helper_api_XXXXXX";
  int fd = mkstemp(path);
  size_t off = 0;
  while (off < content.size()) {
    // write may take fewer bytes than offered, so the offset moves on by what was taken.
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

// Reads the whole file unchanged; one that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request through a real client. `contentType` absent: no Content-Type header at all.
Reply Call(Client client, const std::string& method, const std::string& path,
           std::optional<std::string> contentType = std::nullopt, std::optional<std::string> body = std::nullopt,
           const std::string& extra = "") {
  Reply r;
  // The test is for presence, not content: an empty body still gets a file and is sent as a body
  // of zero length, which the case of an empty /start body relies on.
  std::string dataFile = body ? TempFile(*body) : "";
  std::string url = ShellQuote(std::string(kBase) + path);
  if (client == Client::kNghttp) {
    std::string args;
    // nghttp sends GET by itself and POST when it has -d, so only the rest needs an explicit
    // :method, such as DELETE or a POST without a body.
    if (method != "GET" && !(method == "POST" && body)) args += " -H " + ShellQuote(":method: " + method);
    if (body) args += " -d " + dataFile;
    if (contentType) args += " -H " + ShellQuote("content-type: " + *contentType);
    r.body = Run("nghttp" + args + " " + url);
    // The plain run prints the body alone, the verbose one mixes it with frames, so the request is
    // made twice. A request sent through nghttp must therefore give the same answer when repeated,
    // as a second /stop does.
    std::string verbose = Run("nghttp -v" + args + " " + url);
    std::istringstream lines(verbose);
    std::string line;
    while (std::getline(lines, line)) {
      // The marker is 11 characters long, so from "recv (stream_id=13) :status: 200" the rest
      // after pos + 11 is "200". Asking for "recv" as well keeps out the headers that the client
      // sent; the content type below works alike with 16 characters.
      auto pos = line.find(") :status: ");
      if (line.find("recv (stream_id=") != std::string::npos && pos != std::string::npos) {
        r.status = std::stoi(line.substr(pos + 11));
      }
      pos = line.find(") content-type: ");
      if (line.find("recv (stream_id=") != std::string::npos && pos != std::string::npos) {
        r.contentType = line.substr(pos + 16);
      }
    }
    // Set, not read from the output: nghttp speaks only HTTP/2.
    r.version = "2";
  } else {
    std::string bodyFile = TempFile("");
    // With the body sent to a file, standard output holds just the -w text, for example "200",
    // "1.1" and "text/plain; charset=utf-8" on three lines.
    std::string cmd = "curl -s -X " + ShellQuote(method) + " -o " + bodyFile +
                      " -w '%{http_code}\\n%{http_version}\\n%header{content-type}' ";
    cmd += client == Client::kCurl11 ? "--http1.1 " : client == Client::kCurl10 ? "--http1.0 " : "--http2-prior-knowledge ";
    // A header name with nothing after the colon makes curl drop that header. Without this it
    // would add its own form content type to every request with --data-binary.
    cmd += "-H " + ShellQuote(contentType ? "Content-Type: " + *contentType : "Content-Type:") + " ";
    if (body) cmd += "--data-binary @" + dataFile + " ";
    // The extra options go to the shell as they are, so the caller quotes them. Only the curl
    // branch uses them.
    cmd += extra + " " + url;
    std::istringstream out(Run(cmd));
    std::string status, version, ct;
    std::getline(out, status);
    std::getline(out, version);
    // Without a content type nothing follows the second line break, so this read fails or yields
    // an empty line; both leave the field unset.
    bool hasCt = static_cast<bool>(std::getline(out, ct));
    // stoi throws on an empty string, hence the guard. When no reply came curl prints 000, which
    // also becomes 0.
    r.status = status.empty() ? 0 : std::stoi(status);
    r.version = version;
    if (hasCt && !ct.empty()) r.contentType = ct;
    r.body = ReadFile(bodyFile);
    unlink(bodyFile.c_str());
  }
  if (body) unlink(dataFile.c_str());
  return r;
}

const Client kAllClients[] = {Client::kCurl11, Client::kCurl10, Client::kCurl2, Client::kNghttp};
const Client kPostClients[] = {Client::kCurl11, Client::kCurl2, Client::kNghttp};
const std::string kText = "text/plain; charset=utf-8";

// What is static lives for the whole suite; the hub and server are made anew for a test, so no
// core or log text carries over.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On Linux a network namespace belongs to a thread and is inherited by threads and processes
    // started later. It is therefore entered before the threads below exist and before a client is
    // run.
    netns_ = helper::testing::EnterOwnNetworkNamespace();
    io_ = new boost::asio::io_context();
    // Keeps run() from returning while no server has work pending, as between two tests.
    work_ = new auto(boost::asio::make_work_guard(*io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([] { io_->run(); });
    pool_ = new boost::asio::thread_pool(2);
  }
  // The order matters: the guard goes first, the threads are joined after stop(), and the
  // io_context is deleted last because the threads and the guard refer to it.
  static void TearDownTestSuite() {
    delete work_;
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    pool_->join();
    delete pool_;
    delete io_;
  }

  void SetUp() override {
    // The skip returns from SetUp at once and leaves server_ null, which TearDown takes as nothing
    // to shut down.
    if (!netns_) GTEST_SKIP() << helper::testing::kNeedsRoot;
    HubOptions o;
    o.allowedCoreSha256 = kAllowedCoreSha256;
    hub_ = std::make_shared<Hub>(o);
    server_ = core::httpserver::Server::Create(io_->get_executor(), RouteFilters(hub_, RunOn(pool_->get_executor())));
    // The result is checked before the coroutine is spawned, so a port that cannot be bound fails
    // here and not as an odd client error later.
    auto err = server_->Listen({boost::asio::ip::make_address_v4("127.0.0.1"), 47890});
    ASSERT_TRUE(err.IsNil()) << err.Text();
    auto [tx, rx] = StopTrigger::Create();
    trigger_ = std::move(tx);
    // The handler holds its own reference to the promise, which thus stays valid even if the
    // coroutine ends after the fixture is gone. It is fulfilled however the coroutine ended, so
    // the future tells of the end only.
    boost::asio::co_spawn(server_->Executor(), HubServer(server_, std::move(rx)),
                          [p = done_](std::exception_ptr) { p->set_value(); });
  }
  void TearDown() override {
    // Null after a skip, or after a test has shut the server down itself and reset the pointer.
    // Such a test has also taken the future, and get_future throws when called a second time on
    // one promise.
    if (!server_) return;
    trigger_.Fire();
    EXPECT_EQ(done_->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Comes after the wait for the server, so that a request still being served cannot start a
    // core behind it.
    hub_->StopCoreFinal();
  }

  static inline bool netns_ = false;
  static inline boost::asio::io_context* io_ = nullptr;
  static inline boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* work_ = nullptr;
  static inline std::vector<std::thread> threads_;
  static inline boost::asio::thread_pool* pool_ = nullptr;

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<core::httpserver::Server> server_;
  StopTrigger::Sender trigger_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

// Only the first path segment picks the route: a query, a trailing slash or further segments
// change nothing.
TEST_F(ApiTest, PingAnswersTheDigestForAnyMethodAndSuffix) {
  for (Client c : kAllClients) {
    for (auto [method, path] : {std::pair{"GET", "/ping"}, std::pair{"POST", "/ping/anything?x=1"},
                                std::pair{"DELETE", "/ping/"}}) {
      Reply r = Call(c, method, path);
      EXPECT_EQ(r.status, 200) << Name(c) << " " << method << " " << path;
      EXPECT_EQ(r.contentType, kText) << Name(c);
      EXPECT_EQ(r.body, kAllowedCoreSha256) << Name(c);
    }
  }
}

// Backs up the other tests, whose loops over clients would prove little if curl silently used
// another version.
TEST_F(ApiTest, TheClientsSpeakTheVersionTheyAskFor) {
  EXPECT_EQ(Call(Client::kCurl11, "GET", "/ping").version, "1.1");
  EXPECT_EQ(Call(Client::kCurl2, "GET", "/ping").version, "2");
}

TEST_F(ApiTest, OtherFirstSegmentsAreNotFound) {
  for (Client c : kAllClients) {
    // The match is exact and on the raw path: case counts, "/pings" is not taken by its prefix,
    // "%70" is not decoded to "p", and "//ping" has an empty first segment.
    for (const char* path : {"/PING", "/", "/pings", "/status", "/%70ing", "//ping"}) {
      Reply r = Call(c, "GET", path);
      EXPECT_EQ(r.status, 404) << Name(c) << " " << path;
      EXPECT_EQ(r.contentType, std::nullopt) << Name(c) << " " << path;
      EXPECT_EQ(r.body, "") << Name(c) << " " << path;
    }
  }
}

// An empty digest stands for a program that could not be hashed; the text then reads "is: . The
// helper program".
std::string Mismatch(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(kAllowedCoreSha256) + ".";
}

TEST_F(ApiTest, StartTakesNoContentTypeOrJsonOnly) {
  // The path does not exist, so an accepted request gets as far as the digest check and is
  // answered with 200 and the mismatch text. Nothing starts, and the cases can be repeated freely.
  const std::string body = R"({"path":"/nonexistent/core","arg":"x"})";
  // The accepted type is compared without regard to case and may carry a well-formed parameter. A
  // wildcard, a "+json" suffix or a parameter without a value is refused.
  struct Case {
    std::optional<std::string> contentType;
    int status;
    std::string body;
  } cases[] = {
      {std::nullopt, 200, Mismatch("")},
      {"application/json", 200, Mismatch("")},
      {"APPLICATION/JSON; charset=UTF-8", 200, Mismatch("")},
      {"text/plain", 415, "The request's content-type is not supported"},
      {"*/*", 415, "The request's content-type is not supported"},
      {"application/vnd.x+json", 415, "The request's content-type is not supported"},
      {"application/json; charset", 415, "The request's content-type is not supported"},
  };
  for (Client c : kPostClients) {
    for (const Case& k : cases) {
      Reply r = Call(c, "POST", "/start", k.contentType, body);
      EXPECT_EQ(r.status, k.status) << Name(c) << " " << k.contentType.value_or("(none)");
      EXPECT_EQ(r.contentType, kText) << Name(c);
      EXPECT_EQ(r.body, k.body) << Name(c) << " " << k.contentType.value_or("(none)");
    }
  }
}

TEST_F(ApiTest, StartBodyErrorsCarryTheirPositions) {
  // Columns count from 1 and point at the character where the error became certain. In the
  // duplicate case the second "path" fills columns 13 to 18, so its closing quote is named; a
  // missing field is noticed only at the closing bracket, column 11 of 11.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {"{\n \"path\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 10"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (Client c : kPostClients) {
    for (const Case& k : cases) {
      Reply r = Call(c, "POST", "/start", std::nullopt, k.body);
      EXPECT_EQ(r.status, 400) << Name(c) << " " << k.body;
      EXPECT_EQ(r.contentType, kText);
      EXPECT_EQ(r.body, "Request body deserialize error: " + k.error) << Name(c);
    }
  }
}

TEST_F(ApiTest, TheStartBodyIsBounded) {
  // Valid JSON of 1048598 bytes: 1048576 letters plus 22 around them. Size is thus the only ground
  // for refusal; the exact limit is not tested.
  std::string big = R"({"path":"/x","arg":")" + std::string(1 << 20, 'a') + R"("})";
  for (Client c : {Client::kCurl11, Client::kCurl2}) {
    Reply r = Call(c, "POST", "/start", "application/json", big);
    EXPECT_EQ(r.status, 400) << Name(c);
    EXPECT_EQ(r.body, "Request body read error: body limit exceeded") << Name(c);
  }
  // Other routes do not read the body.
  Reply r = Call(Client::kCurl11, "POST", "/ping", std::nullopt, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAllowedCoreSha256);
}

TEST_F(ApiTest, AChunkedBodyIsRead) {
  // Given this header curl sends chunks and no Content-Length, so the server must find the end of
  // the body from the chunks. The mismatch text shows that the array was parsed whole.
  Reply r = Call(Client::kCurl11, "POST", "/start", "application/json", R"(["/nonexistent","x"])",
                 "-H 'Transfer-Encoding: chunked'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Mismatch(""));
}

TEST_F(ApiTest, BrowserAndRebindingRequestsAreRefusedAndStartNothing) {
  // Names the real test core, so a request that got through would truly start a process.
  const std::string start = "{\"path\":" + JsonString(TEST_CORE_PATH) + ",\"arg\":\"wait\"}";
  struct Case {
    std::string what;
    std::string extra;  // curl options
    bool http1Only = false;
  } refused[] = {
      {"a page's typeless POST", "-H 'Origin: http://evil.example'"},
      {"an opaque origin", "-H 'Origin: null'"},
      {"a cross-site subresource", "-H 'Sec-Fetch-Site: cross-site'"},
      {"a same-site page on another port", "-H 'Sec-Fetch-Site: same-site'"},
      {"a rebound host name", "-H 'Host: evil.example:47890'"},
      {"another port", "-H 'Host: 127.0.0.1:80'"},
      {"no port", "-H 'Host: localhost'"},
      // Over HTTP/2 curl then sends an empty :authority, which the HTTP/2 layer refuses itself.
      {"no host", "-H 'Host:'", true},
  };
  for (Client c : {Client::kCurl11, Client::kCurl2}) {
    for (const Case& k : refused) {
      if (k.http1Only && c != Client::kCurl11) continue;
      for (const char* path : {"/start", "/stop", "/logs", "/ping"}) {
        // No content type is sent, which /start accepts, so the 403 can only come from the Host,
        // Origin or Sec-Fetch-Site header. /ping is refused as well, though it starts nothing.
        Reply r = Call(c, "POST", path, std::nullopt, start, k.extra);
        EXPECT_EQ(r.status, 403) << Name(c) << " " << k.what << " " << path;
      }
    }
  }
  // The status alone would not show a core that was started before the refusal was sent.
  EXPECT_FALSE(hub_->CorePid().has_value());
  // What the desktop application sends is served, under either name.
  for (const char* extra : {"", "-H 'Host: localhost:47890'", "-H 'Host: LOCALHOST:47890'",
                            "-H 'Sec-Fetch-Site: none'"}) {
    Reply r = Call(Client::kCurl11, "GET", "/ping", std::nullopt, std::nullopt, extra);
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_EQ(r.body, kAllowedCoreSha256) << extra;
  }
}

TEST_F(ApiTest, StartLogsAndStopOverEveryProtocol) {
  // Before any start the log is empty yet still 200, and its type has no charset, unlike the other
  // text replies.
  Reply logs = Call(Client::kNghttp, "GET", "/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.contentType, "text/plain");
  EXPECT_EQ(logs.body, "");
  EXPECT_EQ(Call(Client::kCurl2, "POST", "/stop", std::nullopt, "ignored").body, "");

  // The quotes, backslashes and double blank must come through JSON and process creation
  // unchanged.
  const std::string arg = R"(wait with "quotes", \back\slashes\ and  blanks)";
  std::string body = "{\"path\":" + JsonString(TEST_CORE_PATH) + ",\"arg\":" + JsonString(arg) + "}";
  Reply start = Call(Client::kCurl11, "POST", "/start", "application/json", body);
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.contentType, kText);
  EXPECT_EQ(start.body, "");
  auto pid = hub_->CorePid();
  ASSERT_TRUE(pid.has_value());
  // The reply to /start does not wait for the core's first output, so reading /logs at once could
  // find it empty.
  ASSERT_TRUE(hub_->Ring()->WaitFor([](const auto& e) { return !e.empty(); }, std::chrono::seconds(10)));

  for (Client c : kAllClients) {
    Reply r = Call(c, "GET", "/logs");
    EXPECT_EQ(r.status, 200) << Name(c);
    EXPECT_EQ(r.contentType, "text/plain") << Name(c);
    auto report = ParseReport(r.body);
    ASSERT_TRUE(report.has_value()) << Name(c) << ": " << r.body;
    EXPECT_EQ(report->pid, *pid);
    // The program name and one argument: the blanks did not split it.
    EXPECT_EQ(report->argc, 2);
    EXPECT_EQ(report->arg, arg);
    EXPECT_EQ(r.body.back(), '\n');
  }
  // Array form, over HTTP/2: the running core is replaced.
  std::string arrayBody = "[" + JsonString(TEST_CORE_PATH) + ",\"wait second\"]";
  // PUT and the extra segment show that /start, like /ping, looks neither at the method nor at the
  // rest of the path.
  EXPECT_EQ(Call(Client::kCurl2, "PUT", "/start/x", std::nullopt, arrayBody).body, "");
  auto second = hub_->CorePid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *pid);

  Reply stop = Call(Client::kNghttp, "POST", "/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.contentType, kText);
  EXPECT_EQ(stop.body, "");
  EXPECT_FALSE(hub_->CorePid().has_value());
}

int Connect() { return core::network::testing::ConnectLoopback(47890); }

// MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
// that ends the process. ASSERT leaves only this function, not the calling test.
void Send(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until the peer closes (or the read times out); returns what came.
std::string ReadToEnd(int fd, bool* closed) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) {
      *closed = true;
      return out;
    }
    // A timeout and a reset both end here, so closed is true only for an orderly end of the
    // stream; the bytes read so far are returned either way.
    if (n < 0) {
      *closed = false;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(ApiTest, IdleConnectionsDoNotCrowdOutTheApplication) {
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The limit of 10 seconds makes a request that is never served show up as status 0 instead of
  // hanging the test.
  Reply r = Call(Client::kCurl11, "GET", "/ping", std::nullopt, std::nullopt, "-m 10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAllowedCoreSha256);
  for (int fd : idle) close(fd);
}

TEST_F(ApiTest, Http10ClosesAfterTheReplyUnlessAskedToKeepAlive) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd, "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:47890\r\n\r\n");
  bool closed = false;
  std::string reply = ReadToEnd(fd, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  // The body is the last part of the reply, and a SHA-256 digest in hex has 64 digits.
  EXPECT_EQ(reply.substr(reply.size() - 64), kAllowedCoreSha256);

  fd = Connect();
  ASSERT_GE(fd, 0);
  // Both requests go out in one write. The first asks to keep the connection, so the second must
  // be answered on it; the second does not ask, so the close must follow.
  Send(fd, "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:47890\r\nConnection: keep-alive\r\n\r\n"
                "GET /nothing HTTP/1.0\r\nHost: 127.0.0.1:47890\r\n\r\n");
  reply = ReadToEnd(fd, &closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(reply.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos) << reply;
}

TEST_F(ApiTest, ShutdownClosesIdleConnectionsAndAnswersTheRequestInProgress) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n";
  int idle = Connect();
  ASSERT_GE(idle, 0);
  Send(idle, ping);
  char buf[4096];
  ssize_t n = read(idle, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");

  // The second connection has been served once, so it is surely accepted; then a
  // request is under way on it.
  int busy = Connect();
  ASSERT_GE(busy, 0);
  Send(busy, ping);
  n = read(busy, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The blank line that ends the headers is held back, so this request is still unfinished when
  // the trigger fires.
  Send(busy, "GET /ping HTTP/1.1\r\n");

  trigger_.Fire();
  bool closed = false;
  // An empty result together with closed means that the server hung up without sending anything
  // more.
  EXPECT_EQ(ReadToEnd(idle, &closed), "");
  EXPECT_TRUE(closed) << "the idle persistent connection stays open";

  // Completes the request after shutdown began: it still gets a full answer, with "Connection:
  // close" to say that no further one will be taken.
  Send(busy, "Host: 127.0.0.1:47890\r\n\r\n");
  std::string reply = ReadToEnd(busy, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_NE(reply.find(kAllowedCoreSha256), std::string::npos);
  close(idle);
  close(busy);
  EXPECT_EQ(done_->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server_.reset();  // already shut down
  // TearDown returns early once server_ is reset, so the core has to be stopped here.
  hub_->StopCoreFinal();
  // Nothing listens any more.
  EXPECT_LT(Connect(), 0);
}

}  // namespace
}  // namespace helper::service
