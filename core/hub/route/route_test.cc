/*
 * Checks the control API's request handling in process, without opening a listener. Req builds a
 * request by hand, which goes either straight to one rule, such as Authorized or wsCheck, or
 * through Serve into a whole router, so that the order of CORS, secret check and route lookup
 * shows in the answer. The cases are mostly tables whose loops print the failing input. Two
 * settings belong to the whole process and not to a test: the dashboard folder of SetUIPath and
 * the XDG_RUNTIME_DIR variable.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/hub/route/internal.h"
#include "core/hub/route/route.h"

namespace core::route {
namespace {

using httpserver::Request;
using httpserver::Response;

Request Req(std::string method, std::string target, std::vector<httpserver::Header> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Without a "?" find gives npos and substr takes the whole target, so "/version" is its own
  // path, while "/logs?level=warn" is cut to "/logs".
  r.path = r.target.substr(0, r.target.find('?'));
  // The WebSocket checks refuse a request without an authority ("bad Host header"), so one is
  // filled in here and the case that needs it empty clears it.
  r.authority = "127.0.0.1";
  r.headers = std::move(headers);
  return r;
}

// Runs a handler to its end on an io_context of its own. The run must come before the get: this
// thread is the one that drives the coroutine, so waiting on the future first would block for
// good. An exception thrown in the handler comes out of get and fails the test.
Response Serve(const httpserver::Handler& h, Request req) {
  asio::io_context io;
  auto f = asio::co_spawn(io, h(std::move(req)), asio::use_future);
  io.run();
  return f.get();
}

// Besides equal texts, the table has a difference in the last byte alone, inputs of unequal length
// (one of them empty) and two control bytes, so neither a common prefix nor an empty side may
// count as equal.
TEST(SafeEqualTest, Table) {
  struct {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {{"", "", true}, {"s3cret", "s3cret", true}, {"s3cret", "s3creT", false},
               {"s3cret", "s3cre", false}, {"a", "", false}, {"\x01", "\x02", false}};
  for (auto& c : cases) EXPECT_EQ(safeEqual(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

// The header must be "Bearer", one space and the exact secret: another letter case of the scheme,
// a missing or doubled space and a trailing space all fail. The query token is percent-decoded
// before the compare (%63 is "c"), and an empty token counts as none, which hands the decision
// back to the header.
TEST(AuthTest, BearerHeaderAndWebSocketToken) {
  const std::string secret = "s3cret";
  struct {
    std::vector<httpserver::Header> headers;
    const char* target;
    bool pass;
  } cases[] = {
      {{{"Authorization", "Bearer s3cret"}}, "/", true},
      {{{"Authorization", "bearer s3cret"}}, "/", false},
      {{{"Authorization", "Bearers3cret"}}, "/", false},
      {{{"Authorization", "Bearer s3cret "}}, "/", false},
      {{{"Authorization", "Bearer  s3cret"}}, "/", false},
      {{}, "/", false},
      {{{"Authorization", "Bearer wrong"}}, "/", false},
      // A WebSocket request's token decides alone when it is non-empty.
      {{{"Upgrade", "websocket"}}, "/traffic?token=s3cret", true},
      {{{"Upgrade", "websocket"}}, "/traffic?token=s3%63ret", true},
      {{{"Upgrade", "websocket"}, {"Authorization", "Bearer s3cret"}}, "/traffic?token=nope", false},
      {{{"Upgrade", "websocket"}, {"Authorization", "Bearer s3cret"}}, "/traffic?token=", true},
      {{{"Upgrade", "websocket"}}, "/traffic?token=", false},
      // Another letter case is not a WebSocket request here: the header decides.
      {{{"Upgrade", "WebSocket"}}, "/traffic?token=s3cret", false},
      {{{"Upgrade", "WebSocket"}, {"Authorization", "Bearer s3cret"}}, "/traffic?token=nope", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Authorized(Req("GET", c.target, c.headers), secret), c.pass) << c.target;
  }
}

TEST(CorsTest, OriginRules) {
  using V = std::vector<std::string>;
  struct {
    V list;
    const char* origin;
    bool ok;
  } cases[] = {
      {{}, "http://a.example", true},
      {{"*"}, "http://a.example", true},
      {{"http://A.example"}, "http://a.EXAMPLE", true},
      {{"http://a.example"}, "http://b.example", false},
      {{"http://*.example:8080"}, "http://x.y.example:8080", true},
      {{"http://*.example:8080"}, "http://x.example:9090", false},
      {{"http://*.example"}, "http://.exampl", false},
      {{"http://b.example", "http://127.0.0.1:*"}, "http://127.0.0.1:5173", true},
  };
  for (auto& c : cases) EXPECT_EQ(OriginAllowed(c.list, c.origin), c.ok) << c.origin;
}

TEST(CorsTest, PreflightEndsAtTheMiddleware) {
  auto h = router(false, "s3cret", "", {"http://127.0.0.1:*"}, true);
  // The preflight carries no Authorization although the router has a secret, as browsers send none
  // with it. A 401 here would mean that the secret check had moved in front of the CORS step.
  Response r = Serve(h, Req("OPTIONS", "/configs",
                           {{"Origin", "http://127.0.0.1:5173"},
                            {"Access-Control-Request-Method", "PATCH"},
                            {"Access-Control-Request-Headers", "authorization, content-type"},
                            {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(r.status, 204);
  // Captures r by reference, so after r is assigned again the same lambda reads the newer answer.
  // "(none)" tells an absent header from one with an empty value. Names are compared exactly,
  // letter case included.
  auto find = [&](std::string_view name) -> std::string {
    for (auto& hd : r.headers)
      if (hd.name == name) return hd.value;
    return "(none)";
  };
  EXPECT_EQ(find("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(find("Access-Control-Allow-Methods"), "PATCH");
  EXPECT_EQ(find("Access-Control-Max-Age"), "300");
  EXPECT_EQ(find("Access-Control-Allow-Private-Network"), "true");
  // The answer to the request itself names the origin too.
  r = Serve(h, Req("GET", "/version", {{"Origin", "http://127.0.0.1:5173"}, {"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(find("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  // An origin off the list: the preflight still ends here, without an allowance.
  r = Serve(h, Req("OPTIONS", "/version", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(find("Access-Control-Allow-Origin"), "(none)");
}

TEST(RouterTest, SecretNotFoundAndMethods) {
  auto h = router(false, "s3cret", "", {"*"}, true);
  Response r = Serve(h, Req("GET", "/version"));
  EXPECT_EQ(r.status, 401);
  // Bodies are compared byte for byte, so the closing newline and the order of the members are
  // part of what clients are promised.
  EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
  r = Serve(h, Req("GET", "/version", {{"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"quorl\":true,\"version\":\"1.10.0\"}\n");
  r = Serve(h, Req("GET", "/", {{"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.body, "{\"hello\":\"pendrel\"}\n");
  r = Serve(h, Req("POST", "/version", {{"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.status, 405);
  r = Serve(h, Req("GET", "/nothing-here"));
  EXPECT_EQ(r.status, 404);  // no route: not an API path, so no secret is asked
  r = Serve(h, Req("GET", "/logs?level=warn", {{"Authorization", "Bearer s3cret"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  // These requests carry a complete, valid handshake, so the 400 can come only from the interval:
  // zero, not a number, negative. The takeover must stay unset as well, or the connection would
  // leave plain HTTP although the request was refused.
  for (const char* t : {"/connections?interval=0", "/connections?interval=abc", "/connections?interval=-5"}) {
    r = Serve(h, Req("GET", t,
                     {{"Authorization", "Bearer s3cret"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}}));
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_FALSE(r.takeover) << t;
  }
  // No secret: everything passes.
  auto open = router(false, "", "", {"*"}, true);
  EXPECT_EQ(Serve(open, Req("GET", "/version")).status, 200);
  // The debug routes pass the same check.
  auto debug = router(true, "s3cret", "", {"*"}, true);
  // The pair shows that the 401 comes from the secret check and not from a missing route: the same
  // request with the header is answered 200.
  EXPECT_EQ(Serve(debug, Req("PUT", "/debug/gc")).status, 401);
  EXPECT_EQ(Serve(debug, Req("PUT", "/debug/gc", {{"Authorization", "Bearer s3cret"}})).status, 200);
}

TEST(WebSocketTest, HandshakeChecksInOrder) {
  std::vector<httpserver::Header> good = {{"Upgrade", "websocket"},
                                          {"Connection", "keep-alive, Upgrade"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}};
  // Copies the good headers with one of them left out, or given another value when replace is set.
  // Each refusal below therefore has a single cause, and its text can be matched exactly.
  auto without = [&](std::string_view name, const char* replace = nullptr) {
    std::vector<httpserver::Header> h;
    for (auto& x : good) {
      if (x.name != name) {
        h.push_back(x);
      } else if (replace != nullptr) {
        h.push_back({x.name, replace});
      }
    }
    return h;
  };
  EXPECT_FALSE(wsCheck(Req("GET", "/traffic", good)));
  // The handshake ignores the letter case of "websocket", unlike the token rule in AuthTest. A
  // client that sends "WebSocket" can be upgraded, but its query token is not read and it has to
  // bring the Authorization header.
  EXPECT_FALSE(wsCheck(Req("GET", "/traffic", without("Upgrade", "WebSocket"))));
  struct {
    Request req;
    int status;
    const char* text;
  } cases[] = {
      {Req("POST", "/traffic", good), 405, "handshake error: bad HTTP request method"},
      {[&] { auto r = Req("GET", "/traffic", good); r.version = 10; return r; }(), 505,
       "handshake error: bad HTTP protocol version"},
      {[&] { auto r = Req("GET", "/traffic", good); r.authority.clear(); return r; }(), 400,
       "handshake error: bad Host header"},
      {Req("GET", "/traffic", without("Upgrade", "h2c")), 400, "handshake error: bad Upgrade header"},
      {Req("GET", "/traffic", without("Connection", "close")), 400, "handshake error: bad Connection header"},
      {Req("GET", "/traffic", without("Sec-WebSocket-Key", "short")), 400, "handshake error: bad Sec-WebSocket-Key header"},
      {Req("GET", "/traffic", without("Sec-WebSocket-Version", "8")), 426, "handshake error: bad Sec-WebSocket-Version header"},
      {Req("GET", "/traffic", without("Sec-WebSocket-Version")), 400, "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (auto& c : cases) {
    auto r = wsCheck(c.req);
    // An empty result means that the upgrade may go on, so the assertion has to stop the test
    // before r is dereferenced.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->status, c.status) << c.text;
    EXPECT_EQ(r->body, c.text);
    bool versionHeader = false;
    for (auto& h : r->headers) versionHeader |= h.name == "Sec-WebSocket-Version" && h.value == "13";
    // Only a wrong version (8, status 426) is answered with the version that the server speaks. A
    // request with no version header at all is a plain 400 without that hint.
    EXPECT_EQ(versionHeader, c.status == 426) << c.text;
  }
  // The key and its accept value are the sample pair of RFC 6455. The whole text is compared, so
  // header order, spelling and the closing blank line count too.
  EXPECT_EQ(wsHandshakeReply("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
}

// The lengths sit on both sides of each change of form: up to 125 the length is in the second
// byte, from 126 it follows in two bytes and from 65536 in eight, most significant byte first. 126
// is thus 00 7E, and 65536 has its 1 in the sixth of the eight bytes. 0x81 is the final-fragment
// bit with opcode 1, text.
TEST(WebSocketTest, FrameHeaderSizes) {
  struct {
    uint64_t len;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0x00, 0x7E}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (auto& c : cases) {
    uint8_t out[10];
    size_t n = wsFrameHeader(1, c.len, out);
    // Only the first n bytes are compared, as out is not initialised and the rest of it holds
    // nothing meaningful.
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header) << c.len;
  }
}

TEST(ParamTest, EscapesRedactionAndPatterns) {
  Request r = Req("DELETE", "/connections/a%2Fb+c");
  r.params["id"] = "a%2Fb+c";
  EXPECT_EQ(getEscapeParam(r, "id"), "a/b+c");
  r.params["id"] = "bad%zz";
  EXPECT_EQ(getEscapeParam(r, "id"), "bad%zz");
  EXPECT_EQ(RedactedTarget("/traffic?token=s3cret&x=1"), "/traffic?token=***&x=1");
  // The parameter name is decoded to recognise it (%6B is "k") but is written back as it came;
  // only the value is replaced.
  EXPECT_EQ(RedactedTarget("/logs?level=info&to%6Ben=s3cret"), "/logs?level=info&to%6Ben=***");
  EXPECT_EQ(RedactedTarget("/version"), "/version");
  std::map<std::string, std::string, std::less<>> params;
  EXPECT_TRUE(httpserver::MatchPattern("/connections/{id}", "/connections/a%2Fb", &params));
  // Matching works on the raw path and leaves the capture encoded. Decoding first would turn %2F
  // into a slash and split the id into two segments, which the next pattern check refuses.
  EXPECT_EQ(params["id"], "a%2Fb");
  EXPECT_FALSE(httpserver::MatchPattern("/connections/{id}", "/connections/a/b", nullptr));
  EXPECT_FALSE(httpserver::MatchPattern("/connections/{id}", "/connections/", nullptr));
  EXPECT_TRUE(httpserver::MatchPattern("/ui/*", "/ui/a/b.js", &params));
  // The star's capture keeps its leading slash.
  EXPECT_EQ(params["*"], "/a/b.js");
  EXPECT_TRUE(httpserver::MatchPattern("/", "/", nullptr));
  EXPECT_FALSE(httpserver::MatchPattern("/", "/x", nullptr));
}

TEST(RouterTest, DashboardFilesStayInTheirFolder) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time out of each other's folder.
  // secret.txt lies beside ui, not in it, as the file that no request may reach.
  fs::path base = fs::temp_directory_path() / ("route-ui-" + std::to_string(::getpid()));
  fs::create_directories(base / "ui" / "assets");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // request reads it.
  std::ofstream(base / "ui" / "index.html") << "<p>dash</p>";
  std::ofstream(base / "ui" / "assets" / "app.js") << "go()";
  std::ofstream(base / "secret.txt") << "no";
  SetUIPath((base / "ui").string());
  auto h = router(false, "s3cret", "", {"*"}, true);
  // The folder is read when a router is built, so h goes on serving it after this reset, while
  // routers built later, like the one at the end of this test, have no /ui.
  SetUIPath("");
  // Sent without the secret, although h has one: the dashboard files are outside the checked API
  // group, so a browser can load the page first.
  Response r = Serve(h, Req("GET", "/ui"));
  EXPECT_EQ(r.status, 307);
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].value, "/ui/");
  struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/ui/", 200, "<p>dash</p>"},
      {"/ui/assets/app.js", 200, "go()"},
      {"/ui/assets/", 404, nullptr},
      {"/ui/missing.js", 404, nullptr},
      {"/ui/../secret.txt", 404, nullptr},
      {"/ui/%2e%2e/secret.txt", 404, nullptr},
      {"/ui/assets/%2E%2E/%2e%2e/secret.txt", 404, nullptr},
  };
  // A folder without an index file is a 404, not a listing. The climbing paths are tried plain and
  // percent-encoded, and the last one goes up twice, from assets past ui, to where secret.txt
  // really exists. A null body means that only the status matters.
  for (auto& c : cases) {
    r = Serve(h, Req("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // Without a folder there is no /ui.
  EXPECT_EQ(Serve(router(false, "", "", {"*"}, true), Req("GET", "/ui")).status, 404);
  fs::remove_all(base);
}

TEST(PipeTest, NameMapsUnderTheRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  auto p = PipeSocketPath("\\\\.\\pipe\\pendrel");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/run/user/1000/pipe/pendrel");
  // Refused in turn: no pipe prefix, a slash inside the name, "..", and an empty name. The last
  // three would otherwise give a path that is not a single entry of the pipe folder.
  EXPECT_FALSE(PipeSocketPath("pendrel"));
  EXPECT_FALSE(PipeSocketPath("\\\\.\\pipe\\a/b"));
  EXPECT_FALSE(PipeSocketPath("\\\\.\\pipe\\.."));
  EXPECT_FALSE(PipeSocketPath("\\\\.\\pipe\\"));
}


// The bounds are those of a signed number of the given width. ProxyDelay reads 16 bits, so 32768
// ms is refused there, while GroupDelay reads 32 and takes 40000. One leading plus is allowed; a
// second sign, a unit, a space or a hex prefix is not.
TEST(RequestDecodingTest, Timeout) {
  struct {
    const char* text;
    int bits;
    std::optional<int64_t> want;
  } cases[] = {
      {"32767", 16, 32767}, {"32768", 16, std::nullopt}, {"-32768", 16, -32768}, {"-32769", 16, std::nullopt},
      {"40000", 32, 40000}, {"+5", 16, 5},              {"+-5", 16, std::nullopt}, {"", 16, std::nullopt},
      {"abc", 32, std::nullopt}, {"5ms", 32, std::nullopt}, {" 5", 32, std::nullopt}, {"0x10", 32, std::nullopt},
      {"9223372036854775807", 64, INT64_MAX}, {"9223372036854775808", 64, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeout(c.text, c.bits), c.want) << c.text << " " << c.bits;
}

TEST(RequestDecodingTest, DisableRules) {
  auto ok = ParseDisableRules(R"({"0":true,"999":false,"-1":true,"2":null})");
  ASSERT_TRUE(ok);
  // The entries come back in numeric order, not in the order of the body, and null reads as false.
  // -1 and 999 are valid here, since the parser does not know how many rules exist; DisableRules
  // skips an index outside the list.
  std::vector<std::pair<int64_t, bool>> want = {{-1, true}, {0, true}, {2, false}, {999, false}};
  EXPECT_EQ(*ok, want);
  for (const char* bad : {R"({"a":true})", R"({"0":1})", R"({"1.5":true})", "[0]", "", "{", "true"}) {
    EXPECT_FALSE(ParseDisableRules(bad)) << bad;
  }
}

TEST(RequestDecodingTest, ConfigPatch) {
  // Accepted on purpose: other letter cases of the mode and level texts, unknown members, null in
  // place of a list or of the whole body, and the largest 32-bit value, 4294967295. The refused
  // port below is one more than that.
  for (const char* good : {"{}", "null", R"({"mode":"Global","log-level":"WARNING","mixed-port":7891})",
                           R"({"tun":{"device":"x"},"tuic-server":{"users":{"a":"b"}}})",
                           R"({"lan-allowed-ips":["10.0.0.0/8"],"skip-auth-prefixes":null,"unknown":[1]})",
                           R"({"tun":{"mtu":4294967295,"include-uid":[0],"loopback-address":["::1"]}})"}) {
    EXPECT_TRUE(CheckConfigPatch(good)) << good;
  }
  for (const char* bad : {R"({"log-level":"verbose"})", R"({"mode":"sideways","allow-lan":true})",
                          R"({"mixed-port":1.5})", R"({"mixed-port":"7890"})", R"({"port":4294967296})",
                          R"({"allow-lan":"yes"})", R"({"lan-allowed-ips":["10.0.0.0/33"]})",
                          R"({"tun":{"mtu":-1}})", R"({"tun":{"loopback-address":["x"]}})", R"({"tun":[]})",
                          R"({"tuic-server":{"users":{"a":1}}})", R"({"find-process-mode":"sometimes"})", "[]", "{"}) {
    EXPECT_FALSE(CheckConfigPatch(bad)) << bad;
  }
  // Null members are dropped: they leave their setting alone.
  auto body = CheckConfigPatch(R"({"mode":null,"ipv6":false})");
  ASSERT_TRUE(body);
  // Had the null been kept, whoever applies the patch would have to tell it from a real value;
  // with the member gone, absent is the one way to say "unchanged".
  EXPECT_EQ(body->dump(), R"({"ipv6":false})");
}

TEST(RequestDecodingTest, ReloadAndDoH) {
  auto r = ParseReloadRequest(R"({"path":"/a","payload":"mode: rule","other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a");
  EXPECT_EQ(r->payload, "mode: rule");
  EXPECT_FALSE(ParseReloadRequest(R"({"path":7})"));
  EXPECT_FALSE(ParseReloadRequest("x"));
  auto q = DecodeDohQuery("AAEC_-8");
  ASSERT_TRUE(q);
  // Seven characters hold 42 bits: five whole bytes and two spare bits. "_" and "-" stand for 63
  // and 62, so "_-8" gives ff ef. Padding and the "+" and "/" of the ordinary alphabet are
  // refused.
  EXPECT_EQ(*q, (std::vector<uint8_t>{0x00, 0x01, 0x02, 0xff, 0xef}));
  EXPECT_FALSE(DecodeDohQuery("AAEC_-8="));
  EXPECT_FALSE(DecodeDohQuery("AAEC+/8"));
  EXPECT_EQ(RecordData("a.test.\t300\tIN\tA\t192.0.2.1"), "192.0.2.1");
  // Only tabs separate the fields, so the space between an MX record's preference and its host
  // stays in the data. A text without the four header fields gives an empty string.
  EXPECT_EQ(RecordData("m.test.\t60\tIN\tMX\t10 mail.a.test."), "10 mail.a.test.");
  EXPECT_EQ(RecordData("short"), "");
}

}  // namespace
}  // namespace core::route
