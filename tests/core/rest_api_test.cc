// The REST control API of the real core: curl against every route of this
// part (with and without the secret, over TCP and the Unix socket), a
// WebSocket client on Debian's python3 (standard library only) for the
// streams, raw requests for the handshake refusals, and DELETE /connections
// against a download from nginx through the mixed port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace rest_api_test {

using core_process::Home;
using core_process::Link;
namespace fs = std::filesystem;

std::string Port(uint16_t p) { return std::to_string(p); }

// A WebSocket client: opens PATH on HOST:PORT, checks the accept value, reads
// up to N frames within T seconds and prints one line per frame: the header
// length, the time since the handshake in ms, the payload. Then "EOF" when the
// server closed, or "TIMEOUT". A refused handshake prints the answer's head.
constexpr const char* kWsClient = R"PY(
import base64, hashlib, os, socket, sys, time
host, port, path, n, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
key = base64.b64encode(os.urandom(16)).decode()
s = socket.create_connection((host, port), timeout=limit)
s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n" % (path, host, port, key)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    d = s.recv(4096)
    if not d:
        break
    buf += d
head, _, buf = buf.partition(b"\r\n\r\n")
lines = head.decode().split("\r\n")
if not lines[0].startswith("HTTP/1.1 101"):
    print("REFUSED " + lines[0]); sys.exit(0)
want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
hdrs = sorted(l.split(":")[0] for l in lines[1:])
print("HEADERS " + ",".join(hdrs) + (" ACCEPT-OK" if ("Sec-Websocket-Accept: " + want) in lines else " ACCEPT-BAD"))
start = time.time()
def need(k):
    global buf
    while len(buf) < k:
        left = limit - (time.time() - start)
        if left <= 0:
            raise TimeoutError()
        s.settimeout(left)
        d = s.recv(65536)
        if not d:
            raise EOFError()
        buf += d
    out, buf = buf[:k], buf[k:]
    return out
try:
    for i in range(n):
        h = need(2)
        ln = h[1] & 0x7F
        hl = 2
        if ln == 126:
            ln = int.from_bytes(need(2), "big"); hl = 4
        elif ln == 127:
            ln = int.from_bytes(need(8), "big"); hl = 10
        payload = need(ln)
        print("%d %d %s" % (hl, int((time.time() - start) * 1000), payload.decode().rstrip("\n")), flush=True)
    print("DONE")
except EOFError:
    print("EOF")
except (TimeoutError, socket.timeout):
    print("TIMEOUT")
)PY";

// Serves the page at "/" and takes one POST /result, whose body it prints; then ends.
constexpr const char* kCollector = R"PY(
import http.server, sys
port, page = int(sys.argv[1]), open(sys.argv[2], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "text/html"); self.send_header("Content-Length", str(len(page)))
        self.end_headers(); self.wfile.write(page)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(204); self.end_headers()
        print(body.decode(), flush=True)
        self.server.done = True
srv = http.server.HTTPServer(("127.0.0.1", port), H)
srv.done = False
srv.timeout = 1
for _ in range(40):
    srv.handle_request()
    if srv.done:
        break
)PY";

class RestOnTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testsupport::Have("curl")) GTEST_SKIP() << "curl is not installed";
    script_ = home_.path / "ws.py";
    home_.Write("ws.py", kWsClient);
  }

  std::string Config(const std::string& secret, const std::string& level = "info") const {
    return "mixed-port: " + Port(mixed_) + "\nexternal-controller: 127.0.0.1:" + Port(api_) +
           "\nexternal-controller-unix: run/api.sock\nsecret: " + secret + "\nlog-level: " + level + "\n";
  }

  void StartCore(const std::string& secret, const std::string& extra = "", const std::string& level = "info") {
    mixed_ = core::network::testing::FreeLoopbackPort();
    api_ = core::network::testing::FreeLoopbackPort();
    home_.Write("config.yaml", Config(secret, level) + extra);
    link_ = std::make_unique<Link>("r");
    ASSERT_TRUE(link_->Start(home_.path, mixed_));
    ASSERT_TRUE(core_process::PortIs(api_, true)) << link_->proc.Out();
  }

  // curl on the API: the body, then what -w prints.
  std::string Curl(const std::string& args) const {
    return core::testsupport::ShOut("curl -s -m 10 " + args + " 2>&1");
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port(api_) + path; }

  std::string Ws(const std::string& path, int frames, double seconds) const {
    return core::testsupport::ShOut("/usr/bin/python3 " + script_.string() + " 127.0.0.1 " + Port(api_) + " '" +
                                    path + "' " + std::to_string(frames) + " " + std::to_string(seconds) + " 2>&1");
  }

  // Sends raw bytes to the API port and reads until it closes (or 3 s).
  std::string Raw(const std::string& bytes) const {
    int fd = core::network::testing::ConnectLoopback(api_, 5);
    if (fd < 0) return "<no connection>";
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  Home home_{"rest-api"};
  fs::path script_;
  uint16_t mixed_ = 0;
  uint16_t api_ = 0;
  std::unique_ptr<Link> link_;
};

// Every route of this part: 401 with the body and a newline without the secret
// and for each wrong header form; the answer with it; no header on the Unix
// socket, whose file is 0600 in a 0755 folder made for it.
TEST_F(RestOnTheCore, SecretTableOverTCPAndTheUnixSocket) {
  StartCore("s3cret");
  const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n401";
  const std::string routes[] = {"/", "/version", "/connections", "/logs", "/traffic", "/memory"};
  for (const std::string& r : routes) {
    EXPECT_EQ(Curl("-w '%{http_code}' " + Url(r)), unauthorized) << r;
    // (curl trims a trailing space of a header value: that case is a unit test.)
    for (const char* bad : {"bearer s3cret", "Bearers3cret", "Bearer  s3cret", "Bearer wrong", "Basic s3cret"}) {
      EXPECT_EQ(Curl("-w '%{http_code}' -H 'Authorization: " + std::string(bad) + "' " + Url(r)), unauthorized)
          << r << " " << bad;
    }
  }
  const std::string auth = "-H 'Authorization: Bearer s3cret' ";
  EXPECT_EQ(Curl(auth + "-w ' %{http_code} %{content_type}' " + Url("/")), "{\"hello\":\"pendrel\"}\n 200 application/json");
  EXPECT_EQ(Curl(auth + Url("/version")), "{\"quorl\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(Curl(auth + Url("/connections")).substr(0, 33), "{\"downloadTotal\":0,\"uploadTotal\":");
  EXPECT_EQ(Curl(auth + "-w '%{http_code}' " + Url("/logs?level=warn")), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(Curl(auth + "-w '%{http_code}' -X DELETE " + Url("/connections/no-such-id")), "204");
  EXPECT_EQ(Curl(auth + "-w '%{http_code}' -X POST " + Url("/version")), "405");
  EXPECT_EQ(Curl("-w ' %{http_code}' " + Url("/nothing")), "404 page not found\n 404");
  // A body past 16 MiB is refused.
  EXPECT_EQ(Curl(auth + "-o /dev/null -w '%{http_code}' -X DELETE -H 'Content-Length: 17000000' " + Url("/connections")),
            "413");

  const fs::path sock = home_.path / "run" / "api.sock";
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.path / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Curl("--unix-socket " + sock.string() + " http://localhost/version"),
            "{\"quorl\":true,\"version\":\"1.10.0\"}\n");
  // The secret never reaches the log.
  EXPECT_EQ(link_->proc.Out().find("s3cret"), std::string::npos);
  EXPECT_NE(link_->proc.Out().find("RESTful API listening at: 127.0.0.1:" + Port(api_)), std::string::npos);
}

// The four streams over WebSocket (token in the query), the plain streams over
// curl -N, and the handshake refusals on raw requests.
TEST_F(RestOnTheCore, StreamsAndHandshakeRefusals) {
  StartCore("s3cret");
  std::string out = Ws("/traffic?token=s3cret", 2, 5);
  EXPECT_NE(out.find("HEADERS Connection,Sec-Websocket-Accept,Upgrade ACCEPT-OK"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"up":0,"down":0,"upTotal":0,"downTotal":0})"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;

  out = Ws("/memory?token=s3cret", 2, 5);
  EXPECT_NE(out.find(R"({"inuse":0,"oslimit":0})"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;

  // The first snapshot at once, then one every 500 ms.
  out = Ws("/connections?token=s3cret&interval=500", 2, 5);
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  {
    std::istringstream lines(out);
    std::string line;
    std::vector<int> at;
    while (std::getline(lines, line)) {
      int hl = 0, ms = 0;
      if (std::sscanf(line.c_str(), "%d %d", &hl, &ms) == 2 && line.find("downloadTotal") != std::string::npos) at.push_back(ms);
    }
    ASSERT_EQ(at.size(), 2u) << out;
    EXPECT_LT(at[0], 300) << out;
    EXPECT_GE(at[1] - at[0], 300) << out;
  }
  for (const char* bad : {"0", "abc"}) {
    out = Ws(std::string("/connections?token=s3cret&interval=") + bad, 1, 3);
    EXPECT_EQ(out.rfind("REFUSED HTTP/1.1 400", 0), 0u) << bad << ": " << out;
  }
  // A wrong token is 401 even with the right header.
  out = Ws("/traffic?token=wrong", 1, 3);
  EXPECT_EQ(out.rfind("REFUSED HTTP/1.1 401", 0), 0u) << out;

  // Log events reach the log stream: a failed dial through the mixed port logs a
  // warning, which level=info includes; an info event logged at the same time
  // may come first, so two frames are read.
  auto logs = std::async(std::launch::async, [&] { return Ws("/logs?token=s3cret&level=info", 2, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)Curl("-x http://127.0.0.1:" + Port(mixed_) + " http://127.0.0.1:1/");
  out = logs.get();
  EXPECT_NE(out.find(R"({"type":"warning","payload":"[TCP] dial DIRECT)"), std::string::npos) << out;
  logs = std::async(std::launch::async, [&] { return Ws("/logs?token=s3cret&level=warning&format=structured", 1, 8); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)Curl("-x http://127.0.0.1:" + Port(mixed_) + " http://127.0.0.1:1/");
  out = logs.get();
  EXPECT_NE(out.find(R"(,"level":"warn","message":"[TCP] dial DIRECT)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(,"fields":[]})"), std::string::npos) << out;

  // Plain streams: one JSON line per second, flushed.
  out = Curl("-N -m 2 -H 'Authorization: Bearer s3cret' " + Url("/traffic"));
  EXPECT_EQ(out.rfind(R"({"up":0,"down":0,"upTotal":0,"downTotal":0})" "\n", 0), 0u) << out;

  // The handshake refusals, in order.
  const std::string tail = "Upgrade: websocket\r\nConnection: Upgrade\r\nAuthorization: Bearer s3cret\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  out = Raw("GET /traffic HTTP/1.0\r\nHost: x\r\n" + tail + key + "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.0 505", 0), 0u) << out;
  EXPECT_NE(out.find("handshake error: bad HTTP protocol version"), std::string::npos) << out;
  out = Raw("GET /traffic HTTP/1.1\r\nHost: x\r\n" + tail + key + "\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
  EXPECT_NE(out.find("handshake error: bad Sec-WebSocket-Version header"), std::string::npos) << out;
  out = Raw("GET /traffic HTTP/1.1\r\nHost: x\r\n" + tail + key + "Sec-WebSocket-Version: 8\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 426", 0), 0u) << out;
  EXPECT_NE(out.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << out;
  out = Raw("GET /memory HTTP/1.1\r\nHost: x\r\n" + tail + "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
  EXPECT_NE(out.find("handshake error: bad Sec-WebSocket-Key header"), std::string::npos) << out;
}

// A set-up with another secret closes the WebSocket streams opened under the
// old one; with the same secret they go on.
TEST_F(RestOnTheCore, ANewSecretClosesOldStreams) {
  StartCore("first");
  auto reapply = [&](const std::string& secret) {
    home_.Write("config.yaml", Config(secret));
    return link_->Call("setupConfig", R"("{}")");
  };
  auto same = std::async(std::launch::async, [&] { return Ws("/connections?token=first&interval=200", 8, 6); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(reapply("first"), R"("","code":0})");
  std::string out = same.get();
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(core_process::PortIs(api_, true));

  auto changed = std::async(std::launch::async, [&] { return Ws("/connections?token=first&interval=200", 20, 8); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(reapply("second"), R"("","code":0})");
  out = changed.get();
  EXPECT_NE(out.find("EOF"), std::string::npos) << out;
  ASSERT_TRUE(core_process::PortIs(api_, true));
  // The re-created server takes the new secret only.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Curl("-w '%{http_code}' -o /dev/null -H 'Authorization: Bearer first' " + Url("/version")), "401");
  EXPECT_EQ(Curl("-w '%{http_code}' -o /dev/null -H 'Authorization: Bearer second' " + Url("/version")), "200");
}

// DELETE /connections aborts a download from nginx through the mixed port.
TEST_F(RestOnTheCore, DeleteConnectionsAbortsADownload) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  web.WriteFile("big", std::string(8 << 20, 'x'));
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + Port(webPort) + "; location /big { limit_rate 256k; alias " +
                        web.Path("big") + "; } }\n"));
  StartCore("s3cret", "rules:\n  - MATCH,DIRECT\n");
  auto download = std::async(std::launch::async, [&] {
    return core::testsupport::ShOut("curl -s -m 20 -o /dev/null -w '%{http_code} %{size_download}' -x http://127.0.0.1:" +
                                    Port(mixed_) + " http://127.0.0.1:" + Port(webPort) + "/big; echo \" exit=$?\"");
  });
  const std::string auth = "-H 'Authorization: Bearer s3cret' ";
  bool tracked = false;
  for (int i = 0; i < 100 && !tracked; ++i) {
    tracked = Curl(auth + Url("/connections")).find("\"connections\":[{") != std::string::npos;
    if (!tracked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(tracked);
  // Enough idle tunnels that a snapshot passes 65535 bytes: its frame has the
  // 10-byte header.
  std::vector<int> tunnels;
  const std::string connect = "CONNECT 127.0.0.1:" + Port(webPort) + " HTTP/1.1\r\nHost: 127.0.0.1:" + Port(webPort) + "\r\n\r\n";
  for (int i = 0; i < 250; ++i) {
    int fd = core::network::testing::ConnectLoopback(mixed_, 5);
    ASSERT_GE(fd, 0);
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    tunnels.push_back(fd);
  }
  for (int fd : tunnels) {
    char buf[256];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  std::string frame = Ws("/connections?token=s3cret", 1, 5);
  EXPECT_EQ(frame.find("\n10 "), frame.find('\n')) << frame.substr(0, 300);
  EXPECT_EQ(Curl(auth + "-w '%{http_code}' -X DELETE " + Url("/connections")), "204");
  std::string out = download.get();
  EXPECT_EQ(out.find("exit=0"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::to_string(8 << 20)), std::string::npos) << out;
  // The tunnels were closed too.
  for (int fd : tunnels) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
}

// The TLS controller: h2 by ALPN with a self-signed pair made at start; a
// checking client-auth type without authorities frees its port; authorities
// alone require a client certificate they signed.
TEST_F(RestOnTheCore, TLSControllerAndClientCertificates) {
  if (!core::testsupport::Have("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string dir = home_.path.string();
  // A test CA and a client certificate it signed; a second CA that signed nothing here.
  ASSERT_TRUE(core::testsupport::Sh(
      "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=test-ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key"
      " -out client.csr -subj /CN=client && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out client.pem -days 2 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key"
      " -out other.pem -days 2 -subj /CN=other-ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout stranger.key -out stranger.csr -subj /CN=stranger && openssl x509 -req -in stranger.csr -CA other.pem"
      " -CAkey other.key -CAcreateserial -out stranger.pem -days 2"));
  const uint16_t tlsPort = core::network::testing::FreeLoopbackPort();
  StartCore("s3cret", "external-controller-tls: 127.0.0.1:" + Port(tlsPort) + "\n");
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link_->proc.Out();
  const std::string tlsUrl = "https://127.0.0.1:" + Port(tlsPort);
  EXPECT_EQ(Curl("--http2 -k -w ' %{http_version}' -H 'Authorization: Bearer s3cret' " + tlsUrl + "/"),
            "{\"hello\":\"pendrel\"}\n 2");
  EXPECT_EQ(Curl("--http1.1 -k -w ' %{http_version} %{http_code}' " + tlsUrl + "/version"),
            "{\"message\":\"Unauthorized\"}\n 1.1 401");
  // A plain stream over TLS (HTTP/1.1).
  EXPECT_EQ(Curl("--http1.1 -k -N -m 2 -H 'Authorization: Bearer s3cret' " + tlsUrl + "/traffic")
                .rfind(R"({"up":0,"down":0,"upTotal":0,"downTotal":0})", 0),
            0u);
  EXPECT_NE(link_->proc.Out().find("RESTful API tls listening at: 127.0.0.1:" + Port(tlsPort)), std::string::npos);

  auto reapply = [&](const std::string& tls) {
    home_.Write("config.yaml", Config("s3cret") + "external-controller-tls: 127.0.0.1:" + Port(tlsPort) + "\n" + tls);
    return link_->Call("setupConfig", R"("{}")");
  };
  EXPECT_EQ(reapply("tls:\n  client-auth-type: verify-if-given\n"), R"("","code":0})");
  EXPECT_TRUE(core_process::PortIs(tlsPort, false));
  for (int i = 0; i < 100 && link_->proc.Out().find("External controller tls listen error: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(link_->proc.Out().find("External controller tls listen error: "), std::string::npos) << link_->proc.Out();

  EXPECT_EQ(reapply("tls:\n  client-auth-cert: " + dir + "/ca.pem\n"), R"("","code":0})");
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link_->proc.Out();
  const std::string auth = "-k -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer s3cret' ";
  EXPECT_EQ(Curl(auth + tlsUrl + "/version"), "000");
  EXPECT_EQ(Curl(auth + "--cert " + dir + "/stranger.pem --key " + dir + "/stranger.key " + tlsUrl + "/version"), "000");
  EXPECT_EQ(Curl(auth + "--cert " + dir + "/client.pem --key " + dir + "/client.key " + tlsUrl + "/version"), "200");
  EXPECT_EQ(link_->proc.Out().find("s3cret"), std::string::npos);
}

// A real browser on a page of another loopback port: its own preflights for
// PATCH and DELETE with Authorization, GET /version, two messages of the traffic
// WebSocket with the token; with an origin list that does not match, the fetches fail.
TEST_F(RestOnTheCore, BrowserPageFromAnotherOrigin) {
  const char* browser = ::access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : nullptr;
  if (browser == nullptr) GTEST_SKIP() << "chromium is not installed";
  const uint16_t pagePort = core::network::testing::FreeLoopbackPort();
  auto run = [&](const std::string& origins) {
    StartCore("s3cret", "external-controller-cors:\n  allow-origins: [" + origins + "]\n", "debug");
    const std::string api = "127.0.0.1:" + Port(api_);
    home_.Write("page.html", "<html><body><script>\n"
        "const api = 'http://" + api + "'; const auth = {Authorization: 'Bearer s3cret'};\n"
        "async function status(url, init) { try { const r = await fetch(url, init); return r.status + ' ' + (await r.text()).trim(); } catch (e) { return 'fetch-failed'; } }\n"
        "async function run() {\n"
        "  const r = {};\n"
        "  r.version = await status(api + '/version', {headers: auth});\n"
        "  r.patch = await status(api + '/configs', {method: 'PATCH', headers: auth, body: '{}'});\n"
        "  r.del = await status(api + '/connections/none', {method: 'DELETE', headers: auth});\n"
        "  r.ws = await new Promise(res => { const m = []; const ws = new WebSocket('ws://" + api + "/traffic?token=s3cret');\n"
        "    ws.onmessage = e => { m.push(e.data.trim()); if (m.length == 2) { ws.close(); res(m); } };\n"
        "    ws.onerror = () => res('ws-error'); setTimeout(() => res(m), 6000); });\n"
        "  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});\n"
        "}\nrun();\n</script></body></html>\n");
    home_.Write("collector.py", kCollector);
    const std::string dir = home_.path.string();
    return core::testsupport::ShOut("cd " + dir + " && (/usr/bin/python3 collector.py " + Port(pagePort) +
                                    " page.html > result.txt & C=$!; sleep 0.3; timeout 40 " + browser +
                                    " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + dir +
                                    "/browser http://127.0.0.1:" + Port(pagePort) +
                                    "/ >/dev/null 2>&1 & B=$!; wait $C; kill $B 2>/dev/null; wait $B 2>/dev/null; cat result.txt)");
  };
  std::string out = run("'http://127.0.0.1:" + Port(pagePort) + "'");
  EXPECT_NE(out.find(R"("version":"200 {\"quorl\":true,\"version\":\"1.10.0\"}")"), std::string::npos)
      << out << link_->proc.Out()
      << Curl("-i -X OPTIONS -H 'Origin: http://127.0.0.1:" + Port(pagePort) +
              "' -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Headers: authorization' " + Url("/version"));
  EXPECT_NE(out.find(R"("patch":"404 404 page not found")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("del":"204 ")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ws":["{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}","{\"up\":0)"), std::string::npos) << out;
  // The browser asked first (the debug log shows its preflights).
  EXPECT_NE(link_->proc.Out().find("[API] OPTIONS /configs"), std::string::npos) << link_->proc.Out();
  EXPECT_NE(link_->proc.Out().find("[API] OPTIONS /connections/none"), std::string::npos);
  link_.reset();

  out = run("'http://other.example'");
  EXPECT_NE(out.find(R"("version":"fetch-failed")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("patch":"fetch-failed")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("del":"fetch-failed")"), std::string::npos) << out;
}

// The pipe name maps to pipe/NAME under $XDG_RUNTIME_DIR (folder 0700, socket
// 0600, no secret asked); a name without the prefix is refused with its line.
TEST_F(RestOnTheCore, PipeNameBecomesASocketUnderTheRuntimeFolder) {
  const fs::path runtime = home_.path / "xdg";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  StartCore("s3cret", "external-controller-pipe: '\\\\.\\pipe\\pendrel-test'\n");
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path sock = runtime / "pipe" / "pendrel-test";
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0) << link_->proc.Out();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((runtime / "pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Curl("--unix-socket " + sock.string() + " http://localhost/"), "{\"hello\":\"pendrel\"}\n");
  EXPECT_NE(link_->proc.Out().find("RESTful API pipe listening at: " + sock.string()), std::string::npos);

  home_.Write("config.yaml", Config("s3cret") + "external-controller-pipe: pendrel-test\n");
  EXPECT_EQ(link_->Call("setupConfig", R"("{}")"), R"("","code":0})");
  for (int i = 0; i < 200 && link_->proc.Out().find("External controller pipe listen error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(link_->proc.Out().find(R"(External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\")"),
            std::string::npos)
      << link_->proc.Out();
  // The other kinds go on.
  EXPECT_EQ(Curl("-H 'Authorization: Bearer s3cret' " + Url("/")), "{\"hello\":\"pendrel\"}\n");
}

}  // namespace rest_api_test
