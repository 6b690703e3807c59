// The TLS client wrapper against openssl s_server, and what it sends (or does not
// send) to a bare listener that records the bytes it gets.
#include <gtest/gtest.h>

// Settings records are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/utils/hash.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ca/x509.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/tls.h"
#include "core/log/log.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core::vmess {
namespace {
namespace rt = core::runtime;
using network::testing::Bytes;

// A listener that keeps every byte one client sends until it stops sending for a
// second or closes.
class Recorder {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // reads back. The socket already listens when the constructor returns, so a client may connect
  // before the thread below reaches accept.
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Runs on its own thread because the test thread blocks in Dial meanwhile. It serves one
    // client and captures the descriptor by value, so it touches no member.
    got_ = std::async(std::launch::async, [fd = fd_] {
      std::string out;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return out;
      // After one silent second read returns -1 and the loop ends. The close that follows is what
      // a client still waiting for a server's answer sees, so its handshake ends too.
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t r;
      while ((r = ::read(c, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
      ::close(c);
      return out;
    });
  }
  ~Recorder() { ::close(fd_); }
  int Port() const { return port_; }
  // Blocks until the client has closed or gone silent. Call it once per Recorder, since get()
  // consumes the future.
  std::string Bytes() { return got_.get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> got_;
};

// The ALPN names of a ClientHello record.
std::vector<std::string> AlpnOf(const std::string& rec) {
  std::vector<std::string> out;
  // The fixed part is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of
  // random, so the session id's length byte sits at offset 43. Shorter input, such as an empty
  // recording, gives an empty list.
  if (rec.size() < 5 + 4 + 34) return out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(rec.data()) + 9 + 34;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(rec.data()) + rec.size();
  // Each field is skipped by its own length prefix: a 32-byte session id moves p from offset 43 to
  // 76, where the two-byte length of the suites starts.
  p += 1 + p[0];                      // session id
  p += 2 + (p[0] << 8 | p[1]);        // suites
  p += 1 + p[0];                      // compression
  p += 2;                             // extensions length
  while (p + 4 <= end) {
    int type = p[0] << 8 | p[1], len = p[2] << 8 | p[3];
    const uint8_t* body = p + 4;
    // Extension 16 is ALPN: a two-byte list length, then names with a one-byte length each. For h2
    // and http/1.1 len is 14; q starts at body + 2, steps 3 to body + 5, then 9 to body + 14, and
    // stops.
    if (type == 16) {
      for (const uint8_t* q = body + 2; q < body + len; q += 1 + q[0]) out.emplace_back(q + 1, q + 1 + q[0]);
    }
    p = body + len;
  }
  return out;
}

// Gives each test a fresh CA in the process's trust store and a leaf for fp.test signed by it. The
// leaf lies on disk for s_server to load, so an ordinary dial to fp.test verifies without touching
// the system's certificates.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("vmess-tls");
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
    // The store is shared by the whole process, so it is emptied before the root goes in and again
    // in TearDown; otherwise one test's root would stay trusted in the next.
    ca::ResetCertificate();
    ASSERT_FALSE(ca::AddCertificate(root_.CertPEM()));
  }
  void TearDown() override {
    ca::ResetCertificate();
    std::filesystem::remove_all(dir_);
  }

  // An empty err means that the handshake succeeded. conn is already closed when Dial returns it
  // and serves to show its type and its TLS state. from is set once TCP connects, so a refused
  // handshake has it too.
  struct Result_ {
    std::string err;
    network::ConnPtr conn;
    std::string reply;
    std::string from;  // the client's port
  };
  // Blocks the test thread while the coroutine runs on the runtime. The arguments are passed by
  // value, so the coroutine frame owns them across its suspensions.
  static Result_ Dial(int port, const TLSConfig& cfg, Context ctx = Background(), bool talk = true) {
    return rt::RunSync([](int port, TLSConfig cfg, Context ctx, bool talk) -> rt::awaitable<Result_> {
      Result_ out;
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                                static_cast<uint16_t>(port)});
      if (!raw.ok()) {
        out.err = raw.error().Text();
        co_return out;
      }
      const std::string local = (*raw)->LocalAddr()->String();
      out.from = local.substr(local.rfind(':') + 1);
      auto c = co_await StreamTLSConn(ctx, *raw, cfg);
      // A failed wrapper leaves the stream to its caller, so it is closed here. That close also
      // ends a Recorder's read without waiting out its silent second.
      if (!c.ok()) {
        out.err = c.error().Text();
        (*raw)->Close();
        co_return out;
      }
      out.conn = *c;
      if (talk) {
        co_await (*c)->Write(Bytes("GET / HTTP/1.0\r\n\r\n"));
        std::vector<uint8_t> buf(4096);
        // The HTTP/1.0 reply ends with the connection, so the loop reads until an error. Bytes are
        // appended before the error is checked, which keeps data that arrives together with it.
        for (;;) {
          auto r = co_await (*c)->Read(buf);
          out.reply.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (r.err) break;
        }
      }
      (*c)->Close();
      co_return out;
    }(port, cfg, std::move(ctx), talk));
  }

  // The pin is the SHA-256 of the whole DER certificate: 32 bytes, written as 64 hex digits.
  std::string LeafPin() const {
    std::string der = ca::CertificateDER(leaf_.cert.get());
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(der.data()), der.size(), d);
    return utils::HexEncode(std::span<const uint8_t>(d, sizeof d));
  }

  std::string dir_;
  // Must stay declared before leaf_, whose initializer signs with it.
  catest::Issued root_ = catest::MakeCA("Wrapper Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "fp.test", {.dnsNames = {"fp.test"}});
};

TEST_F(WrapperTest, TheFingerprintChoosesTheClient) {
  // The server picks by its own order, h2 first. A negotiated "http/1.1" therefore shows that the
  // client did not offer h2.
  catest::SServer s({"-www", "-alpn", "h2,http/1.1", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s.Ok());
  struct Case {
    const char* fingerprint;
    bool engine;
    std::string alpn;
  };
  // "none" and unknown names are plain TLS with NextProtos; a profile offers its own
  // list (h2 first) whatever NextProtos says.
  for (const Case& c : {Case{"", false, "http/1.1"}, Case{"none", false, "http/1.1"},
                        Case{"chrom", false, "http/1.1"}, Case{"chrome", true, "h2"}, Case{"firefox", true, "h2"},
                        Case{"randomized", true, ""}}) {
    SCOPED_TRACE(c.fingerprint);
    TLSConfig cfg{.Host = "fp.test", .ClientFingerprint = c.fingerprint, .NextProtos = {"http/1.1"}};
    auto r = Dial(s.Port(), cfg);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(dynamic_cast<tls::engine::Conn*>(r.conn.get()) != nullptr, c.engine);
    EXPECT_EQ(dynamic_cast<tls::Conn*>(r.conn.get()) != nullptr, !c.engine);
    auto st = tls::GetTLSConnectionState(r.conn);
    EXPECT_TRUE(st.HandshakeComplete);
    // The randomized profile's negotiated protocol is left unchecked; its client type, completed
    // handshake and reply are still tested.
    if (std::string(c.fingerprint) != "randomized") {
      EXPECT_EQ(st.NegotiatedProtocol, c.alpn);
    }
    EXPECT_NE(r.reply.find("HTTP/1.0 200 ok"), std::string::npos);
  }
  EXPECT_FALSE(tls::GetTLSConnectionState(nullptr).HandshakeComplete);
}

TEST_F(WrapperTest, AnUnknownNameIsLoggedAndGoesPlain) {
  catest::SServer s({"-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s.Ok());
  // Subscribing comes before the dial, or the warning could pass unseen. The "done" line logged
  // afterwards marks where to stop, since Receive would otherwise wait for an event that never
  // comes.
  auto sub = log::Subscribe();
  auto r = Dial(s.Port(), TLSConfig{.Host = "fp.test", .ClientFingerprint = "Chrome"});
  log::Infoln("done");
  bool warned = false;
  for (;;) {
    auto ev = rt::RunSync(sub->Receive());
    if (!ev || ev->Payload == "done") break;
    warned = warned || (ev->LogLevel == log::LogLevel::Warning && ev->Payload == "wrong clientFingerprint:Chrome");
  }
  log::UnSubscribe(sub);
  ASSERT_EQ(r.err, "");
  EXPECT_TRUE(warned);
  EXPECT_NE(dynamic_cast<tls::Conn*>(r.conn.get()), nullptr);
}

TEST_F(WrapperTest, NoneOffersExactlyNextProtos) {
  for (auto protos : {std::vector<std::string>{"h2", "http/1.1"}, std::vector<std::string>{"x-proto"},
                      std::vector<std::string>{}}) {
    Recorder rec;
    // The Recorder never answers, so no handshake completes and the result is dropped: the test
    // needs just the hello. With an empty NextProtos no ALPN name may appear at all.
    Dial(rec.Port(), TLSConfig{.Host = "fp.test", .ClientFingerprint = "none", .NextProtos = protos}, Background(),
         false);
    EXPECT_EQ(AlpnOf(rec.Bytes()), protos);
  }
  Recorder rec;
  Dial(rec.Port(), TLSConfig{.Host = "fp.test", .ClientFingerprint = "chrome", .NextProtos = {"x-proto"}},
       Background(), false);
  EXPECT_EQ(AlpnOf(rec.Bytes()), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(WrapperTest, RefusalsSendNothing) {
  auto failingECH = std::make_shared<ech::Config>();
  failingECH->GetEncryptedClientHelloConfigList = [](Context, std::string) -> boost::asio::awaitable<Result<std::string>> {
    co_return Error::New("no HTTPS record");
  };
  auto someECH = std::make_shared<ech::Config>();
  someECH->GetEncryptedClientHelloConfigList = [](Context, std::string) -> boost::asio::awaitable<Result<std::string>> {
    // The explicit size matters: the literal begins with a zero byte, and without a count the
    // string would be empty.
    co_return std::string("\x00\x04\xfe\x0d\x00\x00", 6);
  };
  // One configuration whose KEM (DHKEM(P-256)) this client does not speak.
  auto p256ECH = std::make_shared<ech::Config>();
  p256ECH->GetEncryptedClientHelloConfigList = [](Context, std::string) -> boost::asio::awaitable<Result<std::string>> {
    // The last literal is split before "a" because a hex escape takes every hex digit after it, so
    // "\x01a" would be read as one escape. The counts keep the zero bytes.
    std::string body = std::string("\x01\x00\x10\x00\x20", 5) + std::string(32, '\x07') +
                       std::string("\x00\x04\x00\x01\x00\x01\x00\x01" "a\x00\x00", 11);
    // Lengths are written high byte first. The body is 5 + 32 + 11 = 48 bytes, the configuration 2
    // + 2 + 48 = 52, and the list prefix below holds that 52.
    std::string config = std::string("\xfe\x0d", 2) + static_cast<char>(body.size() >> 8) +
                         static_cast<char>(body.size()) + body;
    co_return std::string(1, static_cast<char>(config.size() >> 8)) + static_cast<char>(config.size()) + config;
  };
  auto reality = std::make_shared<RealityConfig>();
  struct Case {
    const char* what;
    TLSConfig cfg;
    std::string err;  // a prefix
  };
  // The malformed pin comes with both a profile and REALITY, so the case shows that the
  // configuration is built before the REALITY handshake starts. The empty prefix for the
  // unreadable certificate accepts any message, which is why the loop also requires a non-empty
  // error.
  const Case cases[] = {
      {"REALITY without a profile", {.Host = "fp.test", .Reality = reality}, kRealityNeedsFingerprint},
      {"REALITY with an unknown profile", {.Host = "fp.test", .ClientFingerprint = "chrom", .Reality = reality},
       kRealityNeedsFingerprint},
      {"a malformed pin fails REALITY too",
       {.Host = "fp.test", .FingerPrint = "zz", .ClientFingerprint = "chrome", .Reality = reality},
       "fingerprint string decode error"},
      {"a browser name as pin", {.Host = "fp.test", .FingerPrint = "chrome"}, "`fingerprint` is used for TLS"},
      {"a short pin", {.Host = "fp.test", .FingerPrint = "abcd"}, "fingerprint string length error"},
      {"an unreadable client certificate", {.Host = "fp.test", .Certificate = "/nonexistent.pem", .PrivateKey = "/x"},
       ""},
      {"ECH fetch fails", {.Host = "fp.test", .ECH = failingECH}, "resolve ECH config error: no HTTPS record"},
      {"ECH fetch fails with a profile", {.Host = "fp.test", .ClientFingerprint = "chrome", .ECH = failingECH},
       "resolve ECH config error: no HTTPS record"},
      // ECH runs on the engine for both kinds of client; a list it cannot use fails
      // before the hello, never falling back to the real name in the clear.
      {"a malformed ECH list", {.Host = "fp.test", .ECH = someECH}, "tls: malformed ECHConfig"},
      {"a malformed ECH list with a profile", {.Host = "fp.test", .ClientFingerprint = "firefox", .ECH = someECH},
       "tls: malformed ECHConfig"},
      {"no usable ECH configuration", {.Host = "fp.test", .ECH = p256ECH}, "tls: no supported ECH configuration"},
      {"no usable ECH configuration with a profile",
       {.Host = "fp.test", .ClientFingerprint = "chrome", .ECH = p256ECH}, "tls: no supported ECH configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    auto r = Dial(rec.Port(), c.cfg);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(rec.Bytes(), "");
  }
}

// The same refusal against a real server, seen on loopback by tshark: the
// connection opens and closes without a byte of TLS, while a plain dial to the
// same server shows its ClientHello in the same capture.
TEST_F(WrapperTest, RealityWithoutAProfileSendsNoHelloOnTheWire) {
  if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  catest::SServer s({"-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s.Ok());
  const std::string port = std::to_string(s.Port()), pcap = dir_ + "/reality.pcap", tlog = dir_ + "/tshark.log";
  testsupport::Child tshark({"tshark", "-n", "-i", "lo", "-f", "tcp port " + port, "-w", pcap},
                            testsupport::ChildOptions{.output = tlog});
  // tshark reports in its log when the capture runs. A dial made earlier could be missing from it,
  // and the test would prove nothing.
  auto started = [&] { return testsupport::ShOut("cat " + tlog).find("Capture started") != std::string::npos; };
  ASSERT_TRUE(testsupport::WaitUntil(started, std::chrono::seconds(20), std::chrono::milliseconds(20)))
      << testsupport::ShOut("cat " + tlog);
  auto refused = Dial(s.Port(), TLSConfig{.Host = "fp.test", .Reality = std::make_shared<RealityConfig>()});
  EXPECT_EQ(refused.err, kRealityNeedsFingerprint);
  auto plain = Dial(s.Port(), TLSConfig{.Host = "fp.test"});
  EXPECT_EQ(plain.err, "");
  ASSERT_NE(refused.from, "");
  ASSERT_NE(plain.from, "");
  // Gives the last packets time to reach the capture file before tshark is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tshark.Stop();
  // Per client port: each segment's payload length and handshake types.
  auto seen = [&](const std::string& from) {
    // Filtering on the source port keeps what the client sent. A line reads syn,fin,length,type: a
    // bare SYN is "1,0,0," and a 517-byte ClientHello "0,0,517,1".
    return testsupport::ShOut("tshark -n -r " + pcap + " -d tcp.port==" + port + ",tls -Y 'tcp.srcport==" + from +
                              "' -T fields -E separator=, -e tcp.flags.syn -e tcp.flags.fin -e tcp.len "
                              "-e tls.handshake.type 2>/dev/null");
  };
  const std::string r = seen(refused.from), p = seen(plain.from);
  // The refused connection: its SYN and FIN went out, and not one byte between them.
  EXPECT_NE(r.find("1,0,0,\n"), std::string::npos) << r;
  EXPECT_NE(r.find(",1,0,\n"), std::string::npos) << r;
  for (size_t at = 0; at < r.size();) {
    const size_t end = r.find('\n', at);
    const std::string line = r.substr(at, end - at);
    // Each segment must end in ",0,", meaning no payload and no handshake type. A bare ACK,
    // "0,0,0,", passes.
    EXPECT_TRUE(line.size() >= 5 && line.compare(line.size() - 3, 3, ",0,") == 0) << "a payload or record: " << line;
    at = end == std::string::npos ? r.size() : end + 1;
  }
  // The capture would have shown one: the plain dial's ClientHello (type 1).
  EXPECT_NE(p.find(",1\n"), std::string::npos) << p;
}

TEST_F(WrapperTest, PinsOnBothClients) {
  catest::SServer s({"-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s.Ok());
  // Has the length of a real pin and is valid hex, so it gets past the format checks and fails at
  // the comparison.
  std::string wrong(64, 'a');
  for (const char* fp : {"none", "chrome"}) {
    SCOPED_TRACE(fp);
    // The pin replaces chain verification: a pinned leaf passes under another name.
    auto ok = Dial(s.Port(), TLSConfig{.Host = "other.test", .FingerPrint = LeafPin(), .ClientFingerprint = fp});
    EXPECT_EQ(ok.err, "");
    // The name and the chain are good here, so the pin alone can cause the failure.
    auto bad = Dial(s.Port(), TLSConfig{.Host = "fp.test", .FingerPrint = wrong, .ClientFingerprint = fp});
    EXPECT_NE(bad.err.find("certificate fingerprints do not match"), std::string::npos) << bad.err;
  }
}

TEST_F(WrapperTest, AContextThatEndsFailsTheHandshake) {
  for (const char* fp : {"none", "chrome"}) {
    SCOPED_TRACE(fp);
    Recorder silent;
    // Shorter than the Recorder's silent second, so the context ends the handshake before the peer
    // closes.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
    auto r = Dial(silent.Port(), TLSConfig{.Host = "fp.test", .ClientFingerprint = fp}, ctx);
    EXPECT_NE(r.err, "");
    EXPECT_NE(silent.Bytes(), "");  // the hello went out
  }
}

// The WebSocket client's TLS step: a browser profile's hello offers exactly
// "http/1.1" (the profile's own list would offer "h2" first); plain TLS offers
// what the configuration says, "http/1.1" without one.
TEST_F(WrapperTest, WebsocketHelloOffersHttp11) {
  struct Case {
    std::string fingerprint;
    std::vector<std::string> want;
  } cases[] = {{"chrome", {"http/1.1"}}, {"firefox", {"http/1.1"}}, {"", {"http/1.1"}}};
  for (const auto& tc : cases) {
    Recorder rec;
    rt::RunSync([](int port, std::string fp) -> rt::awaitable<void> {
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                                static_cast<uint16_t>(port)});
      if (!raw.ok()) co_return;
      // The port here is just a setting; the stream is already connected to the Recorder.
      WebsocketConfig cfg{.Host = "fp.test", .Port = "443", .Path = "/ws", .TLS = true, .ClientFingerprint = fp};
      // The result goes unused: without an answer from the Recorder the TLS step cannot finish,
      // and the recorded hello is what gets compared.
      auto c = co_await StreamWebsocketConn(Background(), *raw, cfg);
      (*raw)->Close();
    }(rec.Port(), tc.fingerprint));
    EXPECT_EQ(AlpnOf(rec.Bytes()), tc.want) << tc.fingerprint;
  }
}

}  // namespace
}  // namespace core::vmess
