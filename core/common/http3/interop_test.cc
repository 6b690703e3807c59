// HTTP/3 against ngtcp2's examples on loopback: our client fetching from gtlsserver
// (small and 256 MiB bodies, 100 requests at once on one connection, our extra SETTINGS
// entry), and gtlsclient against our server (100 requests, a 64 MiB download, POST
// bodies whose length the handler checks).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/http3/client.h"
#include "core/common/http3/server.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/conn.h"
#include "tests/support/child.h"
#include "tests/support/link_emulator.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core::http3 {
namespace {
namespace rt = core::runtime;

struct Certs {
  catest::Issued root;
  catest::Issued leaf;
};

Certs MakeCerts() {
  auto root = catest::MakeCA("H3 Interop Root");
  catest::LeafOptions names;
  names.dnsNames = {"localhost"};
  auto leaf = catest::MakeLeaf(&root, "localhost", names);
  return {std::move(root), std::move(leaf)};
}

// A port for gtlsserver: drawn below the kernel's ephemeral range and reserved
// against the other test processes, so that nothing takes it before the server binds.
std::string FreeUDPPort() { return std::to_string(network::testing::FreeLoopbackPort(SOCK_DGRAM)); }

// Whether a UDP socket is bound to 127.0.0.1:port: a peer started on it is ready
// once it is (its bind comes before it reads).
bool UDPBound(const std::string& port) {
  return !network::testing::CanBindLoopback(static_cast<uint16_t>(std::stoi(port)), SOCK_DGRAM);
}

// Waits (up to 20 s) until the file holds text: a child writing its state there.
bool WaitForText(const std::string& file, const std::string& text) {
  return testsupport::WaitUntil(
      [&] {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().find(text) != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
}

// tshark capturing on lo with the filter into pcap, once it has said it started
// (its log beside the capture file); before that, packets would go unseen.
std::unique_ptr<testsupport::Child> StartCapture(const std::string& filter, const std::string& pcap) {
  const std::string log = pcap + ".log";
  testsupport::ChildOptions o;
  o.output = log;
  auto cap = std::make_unique<testsupport::Child>(std::vector<std::string>{"tshark", "-i", "lo", "-f", filter, "-w", pcap}, o);
  if (!WaitForText(log, "Capture started")) return nullptr;
  return cap;
}

rt::awaitable<Result<std::shared_ptr<ClientConn>>> DialH3(const Certs& c, const std::string& port,
                                                          ClientOptions opts = {}) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = ca::CertPool::New();
  cfg->RootCAs->AddCert(c.root.cert);
  cfg->NextProtos = {"h3"};
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!pc.ok()) co_return pc.error();
  auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
  quic::Config qc;
  auto q = co_await quic::Dial(Background(), *pc, remote, cfg, qc);
  if (!q.ok()) co_return q.error();
  co_return ClientConn::New(*q, std::move(opts));
}

TEST(Http3Interop, OurClientAgainstGtlsserver) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  Certs certs = MakeCerts();
  std::string dir = catest::TempDir("h3-gtlsserver");
  catest::WriteFile(dir + "/cert.pem", certs.leaf.CertPEM());
  catest::WriteFile(dir + "/key.pem", certs.leaf.KeyPEM());
  std::string port = FreeUDPPort();
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "--max-dyn-length=300000000",
                             "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"},
                            quiet);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return UDPBound(port); }, std::chrono::seconds(20)));
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    ClientOptions opts;
    opts.extraSettings = {{630, 1}};
    auto c = co_await DialH3(certs, port, opts);
    if (!c.ok()) co_return std::string(c.error().Text());
    std::shared_ptr<ClientConn> conn = *c;
    RequestHead h;
    h.authority = "localhost:" + port;
    // A small body, read whole.
    h.path = "/1000";
    auto small = co_await conn->RoundTrip(Background(), h, "", 1 << 20);
    if (!small.ok()) co_return "small: " + std::string(small.error().Text());
    if (small->head.status != 200 || small->body.size() != 1000) co_return "small: wrong answer";
    // 256 MiB, handed to a sink piece by piece.
    h.path = "/268435456";
    size_t got = 0;
    auto big = co_await conn->RoundTrip(Background(), h, "", size_t{300} << 20, [&](std::string_view p) {
      got += p.size();
      return Error();
    });
    if (!big.ok()) co_return "big: " + std::string(big.error().Text());
    if (got != (size_t{256} << 20)) co_return "big: " + std::to_string(got) + " bytes";
    // 100 at once on this one connection.
    std::atomic<int> ok{0}, done{0};
    rt::WaitGroup wg;
    wg.Add(100);
    for (int i = 0; i < 100; ++i) {
      rt::Spawn([&, i]() -> rt::awaitable<void> {
        RequestHead hi = h;
        hi.path = "/" + std::to_string(1000 + i);
        auto r = co_await conn->RoundTrip(Background(), hi, "", 1 << 20);
        if (r.ok() && r->head.status == 200 && r->body.size() == static_cast<size_t>(1000 + i)) ++ok;
        ++done;
        wg.Done();
      });
    }
    co_await wg.Wait();
    if (ok != 100) co_return std::to_string(ok) + " of 100 concurrent requests answered";
    // A limit below the body is an error, not a cut body.
    h.path = "/5000";
    auto over = co_await conn->RoundTrip(Background(), h, "", 4000);
    if (over.ok() || !As<BodyTooLargeError>(over.error())) co_return std::string("over-limit body not refused");
    conn->Close();
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  std::filesystem::remove_all(dir);
}

struct OurServer {
  std::shared_ptr<Server> srv;
  std::string port;
  std::atomic<int> versions30{0};
  std::atomic<int> postsChecked{0};
};

httpserver::Handler TestHandler(OurServer* o) {
  return [o](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
    if (req.version == 30) ++o->versions30;
    if (req.path.rfind("/post/", 0) == 0) {
      // The path names the length the body must have (gtlsclient sends its -d data
      // with the request's method as given, GET).
      size_t want = std::stoul(req.path.substr(6));
      if (req.body.size() != want || req.bodyError) co_return httpserver::Response::Text(400, "wrong length");
      ++o->postsChecked;
      co_return httpserver::Response::Text(200, "got " + std::to_string(req.body.size()));
    }
    if (req.path == "/") co_return httpserver::Response::Text(200, "<html><body><p id=x>served over h3</p></body></html>", "text/html");
    size_t n = std::stoul(req.path.substr(1));
    std::string body(n, 'x');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    co_return httpserver::Response::Text(200, std::move(body), "application/octet-stream");
  };
}

void StartOurServer(OurServer& o, const Certs& certs) {
  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->Certificates = {certs.leaf.Pair({})};
  tls->NextProtos = {"h3"};
  ServerOptions so;
  so.http.maxBodySize = 8 << 20;
  o.srv = Server::New(TestHandler(&o), so);
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(pc.ok());
  ASSERT_FALSE(o.srv->ListenQUIC({*pc}, tls, {}));
  o.port = o.srv->Addr()->String();
  o.port = o.port.substr(o.port.rfind(':') + 1);
  rt::Spawn(o.srv->Serve());
}

TEST(Http3Interop, GtlsclientAgainstOurServer) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  Certs certs = MakeCerts();
  OurServer o;
  StartOurServer(o, certs);
  std::string dir = catest::TempDir("h3-gtlsclient");
  std::string base = "timeout 60 gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close 127.0.0.1 " +
                     o.port + " ";
  // 100 requests.
  std::string out = testsupport::ShOut(base.substr(0, base.find(" 127.0.0.1")) + " -n 100 127.0.0.1 " + o.port +
                                       " https://localhost:" + o.port + "/3000 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_GE(o.versions30.load(), 100);
  // A 64 MiB download.
  out = testsupport::ShOut(base.substr(0, base.find(" 127.0.0.1")) + " --download=" + dir + " 127.0.0.1 " + o.port +
                           " https://localhost:" + o.port + "/67108864 2>&1; echo rc=$?");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir + "/67108864", ec), size_t{64} << 20) << out;
  // POST bodies of several lengths; the handler checks each.
  for (size_t len : {size_t{1}, size_t{65536}, size_t{3} << 20}) {
    catest::WriteFile(dir + "/body", std::string(len, 'p'));
    out = testsupport::ShOut(base.substr(0, base.find(" 127.0.0.1")) + " -d " + dir + "/body 127.0.0.1 " + o.port +
                             " https://localhost:" + o.port + "/post/" + std::to_string(len) + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  }
  EXPECT_EQ(o.postsChecked.load(), 3);
  o.srv->Shutdown();
  rt::RunSync(o.srv->Serve());
  std::filesystem::remove_all(dir);
}

// The SETTINGS entries tshark read from a capture (decrypted with the peer's GnuTLS
// key log), as "id=value" for every SETTINGS frame of the capture.
std::set<std::string> SettingsSeen(const std::string& pcap, const std::string& keylog) {
  std::string out = testsupport::ShOut("tshark -r " + pcap + " -o tls.keylog_file:" + keylog +
                                       " -Y http3 -V 2>/dev/null | grep -E 'Settings (Identifier|Value):'");
  std::set<std::string> seen;
  std::istringstream in(out);
  std::string line, id;
  while (std::getline(in, line)) {
    if (line.find("Settings Identifier:") != std::string::npos) {
      size_t p = line.rfind("(0x");
      id = p == std::string::npos ? "" : std::to_string(std::stoull(line.substr(p + 1), nullptr, 16));
    } else if (!id.empty()) {
      seen.insert(id + "=" + line.substr(line.rfind(' ') + 1));
      id.clear();
    }
  }
  return seen;
}

// tshark on loopback reads the SETTINGS on the wire: our server's H3_DATAGRAM 1 and
// extended CONNECT 1 (gtlsclient still completes), our client's 630 = 1 (gtlsserver
// still answers).
TEST(Http3Interop, SettingsOnTheWire) {
  if (!testsupport::Have("gtlsclient") || !testsupport::Have("gtlsserver") || !testsupport::Have("tshark")) {
    GTEST_SKIP() << "gtlsclient, gtlsserver or tshark not installed";
  }
  // tshark must see each datagram alone: a segmented send reaches a loopback capture as
  // one large datagram, which it does not split into its QUIC packets.
  ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  struct GsoBack {
    ~GsoBack() { ::unsetenv("QUIC_GO_DISABLE_GSO"); }
  } gsoBack;
  Certs certs = MakeCerts();
  std::string dir = catest::TempDir("h3-settings");
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  {
    // Our server; gtlsclient's GnuTLS writes the key log.
    auto tls = std::make_shared<ca::ServerTLSConfig>();
    tls->Certificates = {certs.leaf.Pair({})};
    tls->NextProtos = {"h3"};
    // H3_DATAGRAM = 1 follows from QUIC datagrams being on.
    OurServer o;
    o.srv = Server::New(TestHandler(&o), {});
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(pc.ok());
    quic::Config qc;
    qc.EnableDatagrams = true;
    ASSERT_FALSE(o.srv->ListenQUIC({*pc}, tls, qc));
    std::string port = o.srv->Addr()->String();
    port = port.substr(port.rfind(':') + 1);
    rt::Spawn(o.srv->Serve());
    auto cap = StartCapture("udp port " + port, dir + "/server.pcapng");
    ASSERT_TRUE(cap);
    std::string out = testsupport::ShOut("SSLKEYLOGFILE=" + dir + "/client.keys timeout 20 gtlsclient -q "
                                         "--exit-on-all-streams-close 127.0.0.1 " + port + " https://localhost:" +
                                         port + "/100 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cap->Stop();
    auto seen = SettingsSeen(dir + "/server.pcapng", dir + "/client.keys");
    EXPECT_TRUE(seen.count("51=1")) << "H3_DATAGRAM";           // 0x33
    EXPECT_TRUE(seen.count("8=1")) << "ENABLE_CONNECT_PROTOCOL";  // 0x08
    EXPECT_GE(o.versions30.load(), 1);
    o.srv->Abort();
    rt::RunSync(o.srv->Serve());
  }
  {
    // gtlsserver writes the key log; our client sends 630 = 1.
    catest::WriteFile(dir + "/cert.pem", certs.leaf.CertPEM());
    catest::WriteFile(dir + "/key.pem", certs.leaf.KeyPEM());
    std::string port = FreeUDPPort();
    auto cap = StartCapture("udp port " + port, dir + "/client.pcapng");
    ASSERT_TRUE(cap);
    ::setenv("SSLKEYLOGFILE", (dir + "/server.keys").c_str(), 1);
    testsupport::Child server({"gtlsserver", "-q", "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"}, quiet);
    ::unsetenv("SSLKEYLOGFILE");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return UDPBound(port); }, std::chrono::seconds(20)));
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      ClientOptions opts;
      opts.extraSettings = {{630, 1}};
      auto c = co_await DialH3(certs, port, opts);
      if (!c.ok()) co_return std::string(c.error().Text());
      RequestHead h;
      h.authority = "localhost:" + port;
      h.path = "/100";
      auto r = co_await (*c)->RoundTrip(Background(), h, "", 1 << 20);
      (*c)->Close();
      if (!r.ok()) co_return std::string(r.error().Text());
      co_return r->body.size() == 100 ? std::string() : std::string("short body");
    }());
    EXPECT_EQ(err, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cap->Stop();
    server.Stop();
    auto seen = SettingsSeen(dir + "/client.pcapng", dir + "/server.keys");
    EXPECT_TRUE(seen.count("630=1"));
  }
  std::filesystem::remove_all(dir);
}

// The QUIC streams tshark read in 0-RTT packets to `port` (decrypted with the key
// log): "ID" for each STREAM frame, "ID fin" for one that ends its stream. (tshark
// does not dissect HTTP/3 inside 0-RTT packets; the request is the client's first
// bidirectional stream, 0, written whole.)
std::multiset<std::string> ZeroRttStreams(const std::string& pcap, const std::string& keylog, const std::string& port) {
  std::string out = testsupport::ShOut("tshark -r " + pcap + " -o tls.keylog_file:" + keylog +
                                       " -Y 'quic.long.packet_type == 1 && udp.dstport == " + port +
                                       "' -T fields -e quic.stream.stream_id -e quic.stream.fin 2>/dev/null");
  std::multiset<std::string> seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string ids, fins;
    cols >> ids >> fins;
    std::istringstream i(ids), f(fins);
    std::string id, fin;
    while (std::getline(i, id, ',')) {
      if (!std::getline(f, fin, ',')) fin = "0";
      seen.insert(fin == "1" || fin == "True" ? id + " fin" : id);
    }
  }
  return seen;
}

// GETs in 0-RTT both ways, on the wire: our client resumes from gtlsserver's ticket
// and sends its early GET's HEADERS in 0-RTT packets (gtlsserver answers it), and
// gtlsclient resumes from its session and parameters files into 0-RTT on our server,
// whose handler sees the request marked early (and the first, full run's not).
TEST(Http3Interop, EarlyGetsBothWays) {
  if (!testsupport::Have("gtlsclient") || !testsupport::Have("gtlsserver") || !testsupport::Have("tshark")) {
    GTEST_SKIP() << "gtlsclient, gtlsserver or tshark not installed";
  }
  ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  struct GsoBack {
    ~GsoBack() { ::unsetenv("QUIC_GO_DISABLE_GSO"); }
  } gsoBack;
  Certs certs = MakeCerts();
  std::string dir = catest::TempDir("h3-early");
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  {
    catest::WriteFile(dir + "/cert.pem", certs.leaf.CertPEM());
    catest::WriteFile(dir + "/key.pem", certs.leaf.KeyPEM());
    std::string port = FreeUDPPort();
    auto cap = StartCapture("udp port " + port, dir + "/client.pcapng");
    ASSERT_TRUE(cap);
    ::setenv("SSLKEYLOGFILE", (dir + "/server.keys").c_str(), 1);
    testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "127.0.0.1", port,
                               dir + "/key.pem", dir + "/cert.pem"},
                              quiet);
    ::unsetenv("SSLKEYLOGFILE");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return UDPBound(port); }, std::chrono::seconds(20)));
    auto cache = quic::NewSessionCache();
    // 30 ms round trips: the GET is written before the server's answer to the 0-RTT.
    testsupport::LinkOptions slow;
    slow.delay = std::chrono::milliseconds(15);
    testsupport::LinkEmulator link("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), slow);
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = "localhost";
    cfg->RootCAs = ca::CertPool::New();
    cfg->RootCAs->AddCert(certs.root.cert);
    cfg->NextProtos = {"h3"};
    for (bool resumed : {false, true}) {
      SCOPED_TRACE(resumed ? "resumed" : "first");
      bool used = false;
      std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
        auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        if (!pc.ok()) co_return std::string(pc.error().Text());
        auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), link.Port()});
        quic::Config qc;
        qc.SessionCache = cache;
        auto q = co_await quic::DialEarly(Background(), *pc, remote, cfg, qc);
        if (!q.ok()) co_return std::string(q.error().Text());
        bool pending = (*q)->EarlyDataState() == quic::EarlyData::kPending;
        if (pending != resumed) co_return std::string("0-RTT keys ") + (pending ? "without" : "with") + " a ticket";
        auto c = ClientConn::New(*q);
        if (!c.ok()) co_return std::string(c.error().Text());
        RequestHead h;
        h.authority = "localhost:" + port;
        h.path = "/2000";
        h.early = true;
        auto r = co_await (*c)->RoundTrip(Background(), h, "", 1 << 20);
        if (!r.ok()) co_return std::string(r.error().Text());
        if (r->head.status != 200 || r->body.size() != 2000) co_return std::string("wrong answer");
        for (int i = 0; i < 100 && !cache->Get("localhost", clock::Now()); ++i) co_await rt::Sleep(std::chrono::milliseconds(20));
        used = (*q)->Used0RTT();
        (*c)->Close();
        co_return std::string();
      }());
      EXPECT_EQ(err, "");
      EXPECT_EQ(used, resumed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cap->Stop();
    server.Stop();
    auto streams = ZeroRttStreams(dir + "/client.pcapng", dir + "/server.keys", port);
    EXPECT_GE(streams.count("0 fin"), 1u) << "the GET not whole in 0-RTT";
    EXPECT_GE(streams.count("2"), 1u) << "the control stream not in 0-RTT";
  }
  {
    auto tls = std::make_shared<ca::ServerTLSConfig>();
    tls->Certificates = {certs.leaf.Pair({})};
    tls->NextProtos = {"h3"};
    std::mutex mu;
    std::vector<bool> marks;
    auto handler = [&](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
      {
        std::lock_guard g(mu);
        marks.push_back(req.early);
      }
      co_return httpserver::Response::Text(200, std::string(3000, 'e'), "application/octet-stream");
    };
    auto srv = Server::New(handler, {});
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(pc.ok());
    quic::Config qc;
    qc.Allow0RTT = true;
    ASSERT_FALSE(srv->ListenQUIC({*pc}, tls, qc));
    std::string port = srv->Addr()->String();
    port = port.substr(port.rfind(':') + 1);
    rt::Spawn(srv->Serve());
    auto cap = StartCapture("udp port " + port, dir + "/server.pcapng");
    ASSERT_TRUE(cap);
    for (int run = 0; run < 2; ++run) {
      std::string out = testsupport::ShOut("SSLKEYLOGFILE=" + dir + "/client.keys timeout 20 gtlsclient -q "
                                           "--no-quic-dump --no-http-dump --exit-on-all-streams-close --session-file=" +
                                           dir + "/session --tp-file=" + dir + "/tp 127.0.0.1 " + port +
                                           " https://localhost:" + port + "/e 2>&1; echo rc=$?");
      EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cap->Stop();
    {
      std::lock_guard g(mu);
      EXPECT_EQ(marks, (std::vector<bool>{false, true}));
    }
    auto streams = ZeroRttStreams(dir + "/server.pcapng", dir + "/client.keys", port);
    EXPECT_GE(streams.count("0 fin"), 1u) << "gtlsclient's GET not in 0-RTT";
    srv->Abort();
    rt::RunSync(srv->Serve());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::http3
