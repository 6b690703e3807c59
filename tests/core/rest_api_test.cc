// The REST control API of the real core: curl against every route of this
// part (with and without the secret, over TCP and the Unix socket), a
// WebSocket client on Debian's python3 (standard library only) for the
// streams, raw requests for the handshake refusals, and DELETE /connections
// against a download from nginx through the mixed port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "tests/support/wait.h"
#include "tests/support/child.h"
#include "tests/dns/peers.h"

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
if os.environ.get("WS_OPENED"):
    open(os.environ["WS_OPENED"], "w").close()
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

  // A WebSocket client for `frames` frames or `seconds`; with `opened`, it makes that
  // file once the server has answered 101.
  std::string Ws(const std::string& path, int frames, double seconds, const fs::path& opened = {}) const {
    const std::string env = opened.empty() ? "" : "WS_OPENED='" + opened.string() + "' ";
    return core::testsupport::ShOut(env + "/usr/bin/python3 " + script_.string() + " 127.0.0.1 " + Port(api_) +
                                    " '" + path + "' " + std::to_string(frames) + " " + std::to_string(seconds) +
                                    " 2>&1");
  }
  // Starts Ws in the background and returns once its stream is open (or 10 s passed).
  std::future<std::string> OpenWs(const std::string& path, int frames, double seconds) const {
    const fs::path opened = home_.path / "ws.opened";
    fs::remove(opened);
    auto f = std::async(std::launch::async, [=, this] { return Ws(path, frames, seconds, opened); });
    core::testsupport::WaitUntil([&] { return fs::exists(opened); }, std::chrono::seconds(10));
    return f;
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
  EXPECT_TRUE(core_process::Logged(*link_, "RESTful API listening at: 127.0.0.1:" + Port(api_))) << link_->proc.Out();
}

// The four streams over WebSocket (token in the query), the plain streams over
// curl -N, and the handshake refusals on raw requests.
// python3-websockets (Debian's interpreter: another python3 earlier on PATH does not
// see it) reads two messages of each of the four streams with the secret in its
// Authorization header. It offers permessage-deflate; the server takes no extension,
// and the client reads the plain frames.
constexpr const char* kWebsocketsPeer = R"PY(
import asyncio, socket, sys, websockets
async def main(base, secret, mixed):
    for path in ("/traffic", "/memory", "/connections?interval=500", "/logs?level=warning"):
        async with websockets.connect(base + path, extra_headers={"Authorization": "Bearer " + secret},
                                      open_timeout=5) as ws:
            if path.startswith("/logs"):
                # Two failed dials through the mixed port: a warning each.
                for _ in range(2):
                    with socket.create_connection(("127.0.0.1", mixed)) as c:
                        c.sendall(b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")
                        c.recv(4096)
            got = [await asyncio.wait_for(ws.recv(), 5) for _ in range(2)]
            print(path.split("?")[0], len(got), ws.extensions == [], got[0].split(",")[0].split(":")[0])
asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
)PY";

TEST_F(RestOnTheCore, PythonWebsocketsReadsTheFourStreams) {
  if (core::testsupport::ShOut("/usr/bin/python3 -c 'import websockets' 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  StartCore("s3cret");
  const fs::path peer = home_.path / "websockets_peer.py";
  std::ofstream(peer) << kWebsocketsPeer;
  const std::string out = core::testsupport::ShOut("/usr/bin/python3 " + peer.string() + " ws://127.0.0.1:" +
                                                   Port(api_) + " s3cret " + Port(mixed_) + " 2>&1");
  EXPECT_EQ(out,
            "/traffic 2 True {\"up\"\n"
            "/memory 2 True {\"inuse\"\n"
            "/connections 2 True {\"downloadTotal\"\n"
            "/logs 2 True {\"type\"\n")
      << out;
}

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
  // Each set-up comes once the stream is open: under load the client's handshake
  // could otherwise meet the new secret.
  auto same = OpenWs("/connections?token=first&interval=200", 8, 6);
  EXPECT_EQ(reapply("first"), R"("","code":0})");
  std::string out = same.get();
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(core_process::PortIs(api_, true));

  auto changed = OpenWs("/connections?token=first&interval=200", 20, 8);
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
  // A plain stream over TLS, on HTTP/1.1 and on HTTP/2 (each message flushed as it comes:
  // curl, cut off after 3 s, has read more than one).
  for (const char* flag : {"--http1.1", "--http2"}) {
    const std::string got = Curl(std::string(flag) + " -k -N -m 3 -H 'Authorization: Bearer s3cret' " + tlsUrl + "/traffic");
    EXPECT_EQ(got.rfind(R"({"up":0,"down":0,"upTotal":0,"downTotal":0})", 0), 0u) << flag << " " << got;
    EXPECT_NE(got.find("}\n{"), std::string::npos) << flag << " " << got;
  }
  EXPECT_TRUE(core_process::Logged(*link_, "RESTful API tls listening at: 127.0.0.1:" + Port(tlsPort))) << link_->proc.Out();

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

// An "ech-key" puts the engine's server on the TLS controller: our client's hello
// with the key's configuration is accepted and its inner name served, a stale
// configuration is rejected, curl (no ECH) still gets h2; a key that does not load
// logs the serve error and frees the port.
TEST_F(RestOnTheCore, TLSControllerWithAnEchKey) {
  const std::string dir = home_.path.string();
  ASSERT_TRUE(core::testsupport::Sh(
      "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=test-ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout api.key"
      " -out api.csr -subj /CN=api && printf 'subjectAltName=DNS:secret.test,DNS:public.test' > san.ext && openssl x509"
      " -req -in api.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out api.pem -days 2 -extfile san.ext"));
  auto keygen = [&](const std::string& file) {
    const std::string out = core::testsupport::ShOut(std::string(TLSPROBE) + " ech-keygen --public-name public.test");
    const size_t at = out.find("CONFIG ");
    home_.Write(file, out.substr(0, at));
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
  };
  const std::string config = keygen("ech.pem"), stale = keygen("stale.pem");
  ASSERT_FALSE(config.empty());
  const uint16_t tlsPort = core::network::testing::FreeLoopbackPort();
  const std::string tls = "external-controller-tls: 127.0.0.1:" + Port(tlsPort) + "\ntls:\n  certificate: " + dir +
                          "/api.pem\n  private-key: " + dir + "/api.key\n  ech-key: ";
  StartCore("s3cret", tls + dir + "/ech.pem\n");
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link_->proc.Out();
  auto dial = [&](const std::string& echConfig) {
    return core::testsupport::ShOut("timeout 20 " + std::string(TLSPROBE) + " dial --connect 127.0.0.1:" + Port(tlsPort) +
                                    " --sni secret.test --ca " + dir + "/ca.pem --alpn http/1.1 --get /version" +
                                    " --ech-config " + echConfig + " 2>&1");
  };
  const std::string accepted = dial(config);
  EXPECT_NE(accepted.find(" ech=accepted "), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("STATUS 401"), std::string::npos) << accepted;
  const std::string rejected = dial(stale);
  EXPECT_NE(rejected.find(" ech=rejected"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find("tls: server rejected ECH"), std::string::npos) << rejected;
  const std::string tlsUrl = "https://127.0.0.1:" + Port(tlsPort);
  EXPECT_EQ(Curl("--http2 -k -w ' %{http_version}' -H 'Authorization: Bearer s3cret' " + tlsUrl + "/"),
            "{\"hello\":\"pendrel\"}\n 2");

  home_.Write("not-a-key.pem", "not a key\n");
  home_.Write("config.yaml", Config("s3cret") + tls + dir + "/not-a-key.pem\n");
  EXPECT_EQ(link_->Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_TRUE(core_process::PortIs(tlsPort, false));
  EXPECT_TRUE(core::testsupport::WaitUntil(
      [&] { return link_->proc.Out().find("External controller tls serve error: ") != std::string::npos; },
      std::chrono::seconds(2)))
      << link_->proc.Out();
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
  EXPECT_NE(out.find(R"("patch":"204 ")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("del":"204 ")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ws":["{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}","{\"up\":0)"), std::string::npos) << out;
  // The browser asked first (the debug log shows its preflights).
  EXPECT_TRUE(core_process::Logged(*link_, "[API] OPTIONS /configs")) << link_->proc.Out();
  EXPECT_TRUE(core_process::Logged(*link_, "[API] OPTIONS /connections/none")) << link_->proc.Out();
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
  EXPECT_TRUE(core_process::Logged(*link_, "RESTful API pipe listening at: " + sock.string())) << link_->proc.Out();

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

// ---- configuration, proxy, group, rule, DNS and cache routes ----

const std::string kAuth = "-H 'Authorization: Bearer s3cret' ";

// Every route of this set answers 401 without the secret.
TEST_F(RestOnTheCore, NewRoutesAskForTheSecret) {
  StartCore("s3cret");
  const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n401";
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/configs"},          {"PUT", "/configs"},          {"PATCH", "/configs"},
      {"POST", "/configs/geo"},     {"GET", "/proxies"},          {"GET", "/proxies/DIRECT"},
      {"GET", "/proxies/DIRECT/delay"}, {"PUT", "/proxies/DIRECT"}, {"DELETE", "/proxies/DIRECT"},
      {"GET", "/group"},            {"GET", "/group/G"},          {"GET", "/group/G/delay"},
      {"GET", "/providers/proxies"}, {"GET", "/providers/proxies/p"}, {"PUT", "/providers/proxies/p"},
      {"GET", "/providers/proxies/p/healthcheck"}, {"GET", "/providers/proxies/p/x"},
      {"GET", "/providers/proxies/p/x/healthcheck"}, {"GET", "/providers/rules"},
      {"PUT", "/providers/rules/r"}, {"GET", "/rules"},          {"PATCH", "/rules/disable"},
      {"GET", "/dns/query?name=a.test"}, {"POST", "/cache/fakeip/flush"}, {"POST", "/cache/dns/flush"}};
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(Curl("-w '%{http_code}' -X " + std::string(method) + " " + Url(path)), unauthorized) << method << path;
  }
  // With the secret: lookups that find nothing, the geo update with nothing to update,
  // the flushes without fake-IP mode.
  const std::string nf = "{\"message\":\"Resource not found\"}\n404";
  for (const char* path : {"/proxies/none", "/group/DIRECT", "/providers/proxies/none", "/providers/proxies/none/healthcheck"}) {
    EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' " + Url(path)), nf) << path;
  }
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' -X PUT " + Url("/providers/rules/none")), nf);
  // No geo data in use: the update has nothing to do.
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' -X POST " + Url("/configs/geo")), "204");
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' -X POST " + Url("/cache/fakeip/flush")), "204");
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' -X POST " + Url("/cache/dns/flush")), "204");
  EXPECT_EQ(Curl(kAuth + Url("/providers/rules")), "{\"providers\":{}}\n");
}

// GET, PUT and PATCH /configs on the running core, traffic through the mixed port to nginx.
TEST_F(RestOnTheCore, ConfigRoutes) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + Port(webPort) + "; location / { return 200 'hello\\n'; } }\n"));
  StartCore("s3cret", "rules:\n  - MATCH,DIRECT\n");
  auto through = [&](uint16_t port) {
    return core::testsupport::ShOut("curl -s -m 5 -x http://127.0.0.1:" + Port(port) + " http://127.0.0.1:" +
                                    Port(webPort) + "/ 2>&1");
  };
  auto get = [&] { return Curl(kAuth + Url("/configs")); };
  std::string g = get();
  EXPECT_NE(g.find("\"mixed-port\":" + Port(mixed_)), std::string::npos) << g;
  EXPECT_NE(g.find("\"mode\":\"rule\""), std::string::npos) << g;
  EXPECT_NE(g.find("\"allow-lan\":false"), std::string::npos) << g;
  EXPECT_EQ(g.back(), '\n');

  // A bad member refuses the whole body: the valid mode beside it is not taken.
  auto patch = [&](const std::string& body) { return Curl(kAuth + "-w '%{http_code}' -X PATCH --data '" + body + "' " + Url("/configs")); };
  for (const char* bad : {R"({"log-level":"verbose","mode":"global"})", R"({"mode":"sideways"})", R"({"mixed-port":"x"})",
                          R"({"lan-allowed-ips":["300.0.0.0/8"]})", R"({"tun":{"mtu":-1}})", R"({"tun":true})", "[1]", "{"}) {
    EXPECT_EQ(patch(bad), "{\"message\":\"Body invalid\"}\n400") << bad;
  }
  EXPECT_NE(get().find("\"mode\":\"rule\""), std::string::npos);
  EXPECT_EQ(patch(R"({"mode":"global","ipv6":false,"log-level":"warning"})"), "204");
  g = get();
  EXPECT_NE(g.find("\"mode\":\"global\""), std::string::npos) << g;
  EXPECT_NE(g.find("\"log-level\":\"warning\""), std::string::npos) << g;
  EXPECT_NE(g.find("\"ipv6\":false"), std::string::npos) << g;
  // The listeners keep running through a re-creation with their own settings.
  EXPECT_EQ(through(mixed_), "hello\n");

  // The mixed port moves; traffic follows.
  const uint16_t moved = core::network::testing::FreeLoopbackPort();
  EXPECT_EQ(patch("{\"mixed-port\":" + Port(moved) + "}"), "204");
  ASSERT_TRUE(core_process::PortIs(moved, true));
  EXPECT_TRUE(core_process::PortIs(mixed_, false));
  EXPECT_EQ(through(moved), "hello\n");
  EXPECT_NE(get().find("\"mixed-port\":" + Port(moved)), std::string::npos);
  // {"tun":{"device":"x"}}: "enable" is false when absent, so TUN stays off.
  EXPECT_EQ(patch(R"({"tun":{"device":"x"}})"), "204");
  g = get();
  EXPECT_NE(g.find("\"mixed-port\":" + Port(moved)), std::string::npos) << g;
  EXPECT_NE(g.find("\"tun\":{\"enable\":false,\"device\":\"x\""), std::string::npos) << g;

  // With the listeners stopped over the pipe, a PATCH changes settings only.
  EXPECT_EQ(link_->Call("stopListener", "null"), R"(true,"code":0})");
  ASSERT_TRUE(core_process::PortIs(moved, false));
  EXPECT_EQ(patch(R"({"mode":"rule"})"), "204");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(core_process::PortIs(moved, false));
  EXPECT_NE(get().find("\"mode\":\"rule\""), std::string::npos);
  // Nothing was written back: the pipe's start opens the configuration's port.
  EXPECT_EQ(link_->Call("startListener", "null"), R"(true,"code":0})");
  ASSERT_TRUE(core_process::PortIs(mixed_, true));

  // Reloads.
  auto put = [&](const std::string& body) { return Curl(kAuth + "-w '%{http_code}' -X PUT --data '" + body + "' " + Url("/configs")); };
  EXPECT_EQ(put(R"({"path":"config.yaml"})"), "{\"message\":\"path is not a absolute path\"}\n400");
  EXPECT_EQ(put(R"({"path":"/etc/passwd"})"),
            "{\"message\":\"path is not subpath of home directory or SAFE_PATHS: /etc/passwd \\n allowed paths: [" +
                home_.path.string() + "]\"}\n400");
  EXPECT_EQ(put(R"({"path":7})"), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(put(R"({"payload":"mode: [1"})").substr(0, 12), "{\"message\":\"");
  // The payload wins over the path; it does not re-create the API server.
  EXPECT_EQ(put(R"({"payload":"mode: global\nrules:\n  - MATCH,DIRECT\n","path":"/etc/passwd"})"), "204");
  EXPECT_NE(get().find("\"mode\":\"global\""), std::string::npos);
  home_.Write("other.yaml", "mode: direct\n");
  EXPECT_EQ(put("{\"path\":\"" + (home_.path / "other.yaml").string() + "\"}"), "204");
  EXPECT_NE(get().find("\"mode\":\"direct\""), std::string::npos);
  // {} reloads the home folder's file (mode rule by default).
  EXPECT_EQ(put("{}"), "204");
  EXPECT_NE(get().find("\"mode\":\"rule\""), std::string::npos);
  EXPECT_EQ(through(mixed_), "hello\n");
}

// Groups, selections, rule switches and delay tests against nginx on loopback.
TEST_F(RestOnTheCore, ProxyGroupAndRuleRoutes) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + Port(webPort) + "; listen 127.0.0.2:" + Port(webPort) +
                        "; location /generate_204 { return 204; } location / { return 200 'hello\\n'; } }\n"));
  // A test URL on loopback answers within a millisecond, which the delay test
  // counts as a failure (a delay of 0): this one takes 20 ms.
  const uint16_t slowPort = core::network::testing::FreeLoopbackPort();
  core::testsupport::Child slow({"/usr/bin/python3", "-c",
                                 "import http.server, time\n"
                                 "class H(http.server.BaseHTTPRequestHandler):\n"
                                 "    def log_message(self, *a): pass\n"
                                 "    def do_HEAD(self):\n"
                                 "        time.sleep(0.02); self.send_response(204); self.end_headers()\n"
                                 "http.server.ThreadingHTTPServer(('127.0.0.1', " + Port(slowPort) + "), H).serve_forever()\n"},
                                {.quiet = true});
  ASSERT_TRUE(core_process::PortIs(slowPort, true));
  const std::string test204 = "http://127.0.0.1:" + Port(slowPort) + "/generate_204";
  // A listener that takes connections and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silentUrl = "http://127.0.0.1:" + Port(ntohs(sa.sin_port)) + "/";
  StartCore("s3cret", "proxy-groups:\n"
                      "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
                      "  - {name: U, type: url-test, proxies: [DIRECT], url: '" + test204 + "', interval: 600}\n"
                      "rules:\n  - IP-CIDR,127.0.0.2/32,REJECT\n  - MATCH,G\n");
  auto through = [&](const std::string& host) {
    return core::testsupport::ShOut("curl -s -m 5 -x http://127.0.0.1:" + Port(mixed_) + " http://" + host + ":" +
                                    Port(webPort) + "/ 2>&1");
  };
  auto req = [&](const std::string& args) { return Curl(kAuth + "-w '%{http_code}' " + args); };
  ASSERT_EQ(through("127.0.0.1"), "hello\n");

  // Choosing a member.
  EXPECT_EQ(req("-X PUT --data '{\"name\":\"REJECT\"}' " + Url("/proxies/G")), "204");
  EXPECT_NE(through("127.0.0.1"), "hello\n");
  EXPECT_NE(Curl(kAuth + Url("/proxies/G")).find("\"now\":\"REJECT\""), std::string::npos) << Curl(kAuth + Url("/proxies/G"));
  EXPECT_EQ(req("-X PUT --data '{\"name\":\"DIRECT\"}' " + Url("/proxies/G")), "204");
  EXPECT_EQ(through("127.0.0.1"), "hello\n");
  EXPECT_EQ(req("-X PUT --data '{\"name\":\"x\"}' " + Url("/proxies/DIRECT")), "{\"message\":\"Must be a Selector\"}\n400");
  EXPECT_EQ(req("-X PUT --data '{\"name\":\"x\"}' " + Url("/proxies/G")),
            "{\"message\":\"Selector update error: proxy not exist\"}\n400");
  EXPECT_EQ(req("-X PUT --data '{\"name\":1}' " + Url("/proxies/G")), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(req("-X DELETE " + Url("/proxies/G")), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(req("-X DELETE " + Url("/proxies/DIRECT")), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(req("-X DELETE " + Url("/proxies/U")), "204");

  // The tables.
  std::string all = Curl(kAuth + Url("/proxies"));
  EXPECT_EQ(all.rfind("{\"proxies\":{\"COMPATIBLE\":", 0), 0u) << all;
  for (const char* name : {"\"DIRECT\":{", "\"G\":{", "\"U\":{", "\"REJECT\":{"}) EXPECT_NE(all.find(name), std::string::npos) << name;
  std::string groups = Curl(kAuth + Url("/group"));
  EXPECT_NE(groups.find("\"name\":\"G\""), std::string::npos) << groups;
  EXPECT_NE(groups.find("\"name\":\"U\""), std::string::npos) << groups;
  EXPECT_EQ(groups.find("\"name\":\"DIRECT\""), std::string::npos) << groups;
  EXPECT_NE(Curl(kAuth + Url("/group/G")).find("\"type\":\"Selector\""), std::string::npos);
  EXPECT_EQ(Curl(kAuth + Url("/providers/proxies")).rfind("{\"providers\":{", 0), 0u);

  // Rules: rule 0 rejects 127.0.0.2 until it is switched off.
  std::string rules = Curl(kAuth + Url("/rules"));
  EXPECT_EQ(rules.rfind("{\"rules\":[{\"index\":0,\"type\":\"IPCIDR\",\"payload\":\"127.0.0.2/32\",\"proxy\":\"REJECT\",\"size\":-1", 0), 0u) << rules;
  EXPECT_NE(rules.find("{\"index\":1,\"type\":\"Match\",\"payload\":\"\",\"proxy\":\"G\",\"size\":-1"), std::string::npos) << rules;
  EXPECT_NE(through("127.0.0.2"), "hello\n");
  for (const char* bad : {R"({"a":true})", R"({"0":1})", "[0]", ""}) {
    EXPECT_EQ(req("-X PATCH --data '" + std::string(bad) + "' " + Url("/rules/disable")), "{\"message\":\"Body invalid\"}\n400") << bad;
  }
  EXPECT_EQ(req("-X PATCH --data '{\"0\":true,\"999\":true,\"-1\":true}' " + Url("/rules/disable")), "204");
  EXPECT_EQ(through("127.0.0.2"), "hello\n");
  EXPECT_NE(Curl(kAuth + Url("/rules")).find("\"disabled\":true"), std::string::npos);
  EXPECT_EQ(req("-X PATCH --data '{\"0\":false}' " + Url("/rules/disable")), "204");
  EXPECT_NE(through("127.0.0.2"), "hello\n");

  // Delay tests.
  auto delay = [&](const std::string& path, const std::string& url, const std::string& timeout) {
    return req("-G --data-urlencode 'url=" + url + "' --data-urlencode 'timeout=" + timeout + "' " + Url(path));
  };
  std::string d = delay("/proxies/DIRECT/delay", test204, "2000");
  EXPECT_EQ(d.rfind("{\"delay\":", 0), 0u) << d;
  EXPECT_EQ(d.substr(d.size() - 3), "200") << d;
  EXPECT_EQ(delay("/proxies/DIRECT/delay", "http://127.0.0.1:1/generate_204", "2000"),
            "{\"message\":\"An error occurred in the delay test\"}\n503");
  EXPECT_EQ(delay("/proxies/DIRECT/delay", silentUrl, "300"), "{\"message\":\"Timeout\"}\n504");
  EXPECT_EQ(delay("/proxies/DIRECT/delay", test204, "40000"), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(delay("/proxies/DIRECT/delay", test204, "abc"), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_EQ(req("-G --data-urlencode 'url=" + test204 + "' --data 'timeout=2000' --data 'expected=x' " + Url("/proxies/DIRECT/delay")),
            "{\"message\":\"Body invalid\"}\n400");
  d = delay("/group/U/delay", test204, "40000");
  EXPECT_EQ(d.rfind("{\"DIRECT\":", 0), 0u) << d;
  EXPECT_EQ(d.substr(d.size() - 3), "200") << d;
  // The url-test group's choice is cleared before its parameters are read.
  EXPECT_EQ(req("-X PUT --data '{\"name\":\"DIRECT\"}' " + Url("/proxies/U")), "204");
  EXPECT_NE(Curl(kAuth + Url("/proxies/U")).find("\"fixed\":\"DIRECT\""), std::string::npos) << Curl(kAuth + Url("/proxies/U"));
  EXPECT_EQ(delay("/group/U/delay", test204, "abc"), "{\"message\":\"Body invalid\"}\n400");
  EXPECT_NE(Curl(kAuth + Url("/proxies/U")).find("\"fixed\":\"\""), std::string::npos) << Curl(kAuth + Url("/proxies/U"));
  EXPECT_EQ(delay("/group/DIRECT/delay", test204, "100"), "{\"message\":\"Resource not found\"}\n404");
  ::close(silent);
}

// The DNS query and DNS over HTTPS on the TLS controller, with unbound as the upstream.
TEST_F(RestOnTheCore, DNSQueryAndDoH) {
  if (!dnstest::Have("unbound") || !dnstest::Have("kdig")) GTEST_SKIP() << "unbound or kdig is not installed";
  dnstest::Server ns(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(ns.Ok());
  const uint16_t tlsPort = core::network::testing::FreeLoopbackPort();
  // kdig prints the server's certificate names, so the pair has a subject.
  const std::string dir = home_.path.string();
  ASSERT_TRUE(core::testsupport::Sh("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                    " -keyout doh.key -out doh.pem -days 2 -subj /CN=localhost 2>/dev/null"));
  const std::string dohSetup = "external-controller-tls: 127.0.0.1:" + Port(tlsPort) +
                               "\nexternal-doh-server: /dns-query\ntls:\n  certificate: " + dir +
                               "/doh.pem\n  private-key: " + dir + "/doh.key\n";
  StartCore("s3cret", dohSetup + "dns:\n  enable: true\n  ipv6: true\n  nameserver: [\"127.0.0.1:" + Port(ns.Port()) + "\"]\n");
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link_->proc.Out();
  std::string q = Curl(kAuth + "'" + Url("/dns/query?name=a.test") + "'");
  EXPECT_NE(q.find("\"Answer\":[{\"TTL\":"), std::string::npos) << q;
  EXPECT_NE(q.find("\"data\":\"192.0.2.1\",\"name\":\"a.test.\",\"type\":1}]"), std::string::npos) << q;
  EXPECT_NE(q.find("\"Question\":[{\"Name\":\"a.test.\",\"Qclass\":1,\"Qtype\":1}]"), std::string::npos) << q;
  EXPECT_NE(q.find("\"Status\":0,\"TC\":false}\n"), std::string::npos) << q;
  EXPECT_EQ(q.find("\"Authority\""), std::string::npos) << q;
  q = Curl(kAuth + "'" + Url("/dns/query?name=a.test&type=AAAA") + "'");
  EXPECT_NE(q.find("\"data\":\"2001:db8::1\""), std::string::npos) << q;
  for (const char* bad : {"aaaa", "TYPE28", "BOGUS"}) {
    EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' '" + Url(std::string("/dns/query?name=a.test&type=") + bad) + "'"),
              "{\"message\":\"invalid query type\"}\n400") << bad;
  }

  // DoH needs no secret; kdig speaks it over the TLS controller.
  std::string out = core::testsupport::ShOut("kdig @127.0.0.1 -p " + Port(tlsPort) + " +https=/dns-query +short a.test A 2>&1");
  EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
  const std::string doh = "https://127.0.0.1:" + Port(tlsPort) + "/dns-query";
  // The wire query for a.test A (id 0x1234, RD), as GET and POST.
  home_.Write("q.bin", std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a" "\x04" "test\x00\x00\x01\x00\x01", 24));
  out = core::testsupport::ShOut("curl -sk -m 5 -H 'Content-Type: application/dns-message' --data-binary @" +
                                 (home_.path / "q.bin").string() + " " + doh + " | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(out.substr(0, 4), "1234") << out;
  EXPECT_EQ(out.substr(7, 1), "0") << out;                     // NOERROR
  EXPECT_NE(out.find("0004c0000201"), std::string::npos) << out;  // 192.0.2.1
  const std::string b64 = core::testsupport::ShOut("base64 -w0 " + (home_.path / "q.bin").string() + " | tr '+/' '-_' | tr -d '='");
  out = Curl("-k -o /dev/null -w '%{http_code} %{content_type}' '" + doh + "?dns=" + b64 + "'");
  EXPECT_EQ(out, "200 application/dns-message") << out;
  EXPECT_EQ(Curl("-k -w ' %{http_code}' '" + doh + "?dns=" + b64 + "=='"), "illegal base64 data at input byte " +
            std::to_string(b64.size()) + " 500");
  EXPECT_EQ(Curl("-k -w ' %{http_code}' -H 'Content-Type: application/dns-message; charset=utf-8' --data-binary @" +
                 (home_.path / "q.bin").string() + " " + doh), "invalid content-type 500");
  EXPECT_EQ(Curl("-k -w ' %{http_code}' -X PUT " + doh), "method not allowed 405");
  // An empty query does not unpack.
  out = Curl("-k -w ' %{http_code} %{content_type}' '" + doh + "?dns='");
  EXPECT_EQ(out.substr(out.size() - 30), " 500 text/plain; charset=utf-8") << out;
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' -X POST " + Url("/cache/dns/flush")), "204");

  // With DNS off, both say so.
  home_.Write("config.yaml", Config("s3cret") + dohSetup);
  ASSERT_EQ(link_->Call("setupConfig", R"("{}")"), R"("","code":0})");
  ASSERT_TRUE(core_process::PortIs(tlsPort, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Curl(kAuth + "-w '%{http_code}' " + Url("/dns/query?name=a.test")), "{\"message\":\"DNS section is disabled\"}\n500");
  EXPECT_EQ(Curl("-k -w ' %{http_code}' '" + doh + "?dns=" + b64 + "'"), "DNS section is disabled 500");
}

}  // namespace rest_api_test
