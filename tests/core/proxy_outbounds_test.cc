// The socks5 and http outbounds on the real core, against real upstream proxies:
// curl → the core's mixed port → a select group switched over the pipe → the
// outbound → microsocks (with and without users), tinyproxy (open, with
// BasicAuth, with a port list that leaves the target out) → nginx on loopback;
// and UDP through the core's SOCKS5 port → the socks5 outbound → dante's UDP
// ASSOCIATE → an echo server; both over TLS through stunnel; squid with Basic
// authentication.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/core/udp_echo.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace proxy_outbounds_test {

using core::testsupport::Child;
using core_process::Home;
using core_process::Link;
namespace lt = core::network::testing;

// Each test starts real proxy servers on loopback, writes a core configuration that names them as
// outbounds, starts the core on it and sends traffic in at the mixed port. The outcome is judged
// from both ends: what the client receives, and which text the core logs, since a page alone would
// not show which way it came. The fixture holds the nginx target and the link to the core, and the
// tests share both. Peers have to be listening before traffic is sent, the configuration has to be
// on disk before the core starts, and the link has to be up before a group member is picked.
std::string P(uint16_t p) { return std::to_string(p); }

// True only if the file exists and the test's user may execute it, so a missing peer skips a test
// instead of failing it.
bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

// A tinyproxy on loopback with extra configuration lines.
std::unique_ptr<Child> Tinyproxy(const core::testsupport::Nginx& dir, const std::string& name, uint16_t port,
                                 const std::string& extra) {
  // The name becomes the file name, so instances within one test need different names or the later
  // one overwrites the earlier one's configuration.
  const std::string conf = dir.Path(name + ".conf");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // child below opens the file.
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                      << "LogLevel Critical\n" << extra;
  // With -d tinyproxy stays in the foreground, so the child held here is the proxy itself and not
  // a parent that has already exited.
  auto c = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf},
                                   core::testsupport::ChildOptions{.quiet = true});
  // Null means the port never opened; the child is then destroyed on return, and the callers
  // assert on the pointer.
  return c->WaitListening(port) ? std::move(c) : nullptr;
}

// Members are destroyed in reverse order, so the link to the core goes before the nginx object
// whose port and folder it was using.
class ProxyOutbounds : public ::testing::Test {
 protected:
  // A skip or a fatal failure in here keeps the test body from running, so the bodies can rely on
  // web_ being served.
  void SetUp() override {
    if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    // The port is chosen before the start because the server block and every Url() contain it.
    web_ = nginx_.NewPort();
    // 1 MiB at /big, the path echoed everywhere else.
    nginx_.WriteFile("html/big", std::string(1 << 20, 'x'));
    // The exact-match location for /big has no return, so it falls through to the file under root.
    // Any other path is echoed: /via-ms gives "page /via-ms" and a newline.
    ASSERT_TRUE(nginx_.Start("server { listen 127.0.0.1:" + P(web_) + "; root " + nginx_.Path("html") +
                             "; location / { return 200 \"page $request_uri\\n\"; } location = /big { } }\n"));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + P(web_) + path; }
  // The call's argument is a JSON string that itself holds JSON, hence the quoting of the whole
  // object. The proxy name goes in unescaped, so it must contain no quote or backslash. It needs a
  // started link and a configuration with a group called Pick; the tests compare the answer with
  // an empty string and code 0.
  std::string Pick(const std::string& proxy) {
    return link_->Call("changeProxy",
                       core::json::QuoteString(R"({"group-name":"Pick","proxy-name":")" + proxy + R"("})"));
  }

  core::testsupport::Nginx nginx_;
  uint16_t web_ = 0;
  // Null until a test creates it, which it does only after writing its configuration.
  std::unique_ptr<Link> link_;
};

// Every outbound reaches nginx through its peer, and every refusal of a peer is a
// failed request with the outbound's own text in the log.
TEST_F(ProxyOutbounds, StreamsThroughMicrosocksAndTinyproxy) {
  if (!Installed("/usr/bin/microsocks") || !Installed("/usr/bin/tinyproxy")) {
    GTEST_SKIP() << "microsocks or tinyproxy is not installed";
  }
  const uint16_t mixed = lt::FreeLoopbackPort(), open = nginx_.NewPort(), users = nginx_.NewPort(),
                 tiny = nginx_.NewPort(), tinyAuth = nginx_.NewPort(), tinyPorts = nginx_.NewPort();
  Child socksOpen({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", P(open)}, {.quiet = true});
  // Three outbounds below share this server: right credentials, a wrong password and none. Only
  // the credentials differ, so they alone can explain the different results.
  Child socksUsers({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", P(users), "-u", "mu", "-P", "mpass"},
                   {.quiet = true});
  ASSERT_TRUE(socksOpen.WaitListening(open));
  ASSERT_TRUE(socksUsers.WaitListening(users));
  auto t1 = Tinyproxy(nginx_, "tiny", tiny, "");
  auto t2 = Tinyproxy(nginx_, "tiny-auth", tinyAuth, "BasicAuth tu tpass\n");
  // Once a ConnectPort is listed, tinyproxy refuses CONNECT to other ports. nginx listens on a
  // different one, so this instance answers 403.
  auto t3 = Tinyproxy(nginx_, "tiny-ports", tinyPorts, "ConnectPort 443\n");
  ASSERT_TRUE(t1 && t2 && t3);

  Home home("proxy-outbounds-streams");
  const std::string srv = "server: 127.0.0.1, port: ";
  // The last outbound points at the nginx target itself, which is no forward proxy and rejects
  // CONNECT with 400. That covers a peer that speaks HTTP but cannot tunnel.
  home.Write("config.yaml",
             "mixed-port: " + P(mixed) + "\nlog-level: info\nproxies:\n"
             "  - {name: ms, type: socks5, " + srv + P(open) + "}\n"
             "  - {name: ms-users, type: socks5, " + srv + P(users) + ", username: mu, password: mpass}\n"
             "  - {name: ms-wrong, type: socks5, " + srv + P(users) + ", username: mu, password: nope}\n"
             "  - {name: ms-none, type: socks5, " + srv + P(users) + "}\n"
             "  - {name: tp, type: http, " + srv + P(tiny) + "}\n"
             "  - {name: tp-users, type: http, " + srv + P(tinyAuth) + ", username: tu, password: tpass}\n"
             "  - {name: tp-none, type: http, " + srv + P(tinyAuth) + "}\n"
             "  - {name: tp-ports, type: http, " + srv + P(tinyPorts) + "}\n"
             "  - {name: nginx-as-proxy, type: http, " + srv + P(web_) + "}\n"
             "proxy-groups:\n  - {name: Pick, type: select, proxies: [ms, ms-users, ms-wrong, ms-none, tp, tp-users,"
             " tp-none, tp-ports, nginx-as-proxy]}\n"
             "rules: ['MATCH,Pick']\n");
  link_ = std::make_unique<Link>("o");
  ASSERT_TRUE(link_->Start(home.path, mixed));
  const std::string viaMixed = "socks5h://127.0.0.1:" + P(mixed);

  for (const char* proxy : {"ms", "ms-users", "tp", "tp-users"}) {
    SCOPED_TRACE(proxy);
    ASSERT_EQ(Pick(proxy), R"("","code":0})");
    // A path of its own for each proxy ties the echoed page to this request. For tp the expected
    // text is "page /via-tp", a newline, then the status 200 and curl's exit code 0.
    const std::string path = std::string("/via-") + proxy;
    EXPECT_EQ(core_process::Curl(viaMixed, Url(path)), "page " + path + "\n 200 rc=0");
    // The page would also arrive over a direct connection; the log line shows that the picked
    // member carried it.
    EXPECT_TRUE(Logged(*link_, std::string("using Pick[") + proxy + "]")) << link_->proc.Out();
  }
  // 1 MiB intact through each kind.
  for (const char* proxy : {"ms", "tp"}) {
    ASSERT_EQ(Pick(proxy), R"("","code":0})");
    // A SHA-256 digest is 64 hex digits, and what sha256sum prints after them is cut off below. A
    // truncated download gives another digest, so curl's exit status need not be looked at.
    const std::string got = core::testsupport::ShOut("curl -s -m 20 -x " + viaMixed + " " + Url("/big") + " | sha256sum");
    const std::string want = core::testsupport::ShOut("sha256sum < " + nginx_.Path("html/big"));
    EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << proxy;
  }
  // None of these texts is contained in another, so a line logged in an earlier round cannot
  // satisfy a later one.
  const std::pair<const char*, const char*> refusals[] = {
      {"ms-wrong", "rejected username/password"},
      {"ms-none", "SOCKS need auth"},  // microsocks answers 0xFF to a greeting without method 2
      {"tp-none", "HTTP need auth"},
      {"tp-ports", "can not connect remote err code: 403"},
      {"nginx-as-proxy", "can not connect remote err code: 400"},
  };
  for (const auto& [proxy, text] : refusals) {
    SCOPED_TRACE(proxy);
    ASSERT_EQ(Pick(proxy), R"("","code":0})");
    const std::string path = std::string("/refused-") + proxy;
    // curl reports status 000 when it got no HTTP response at all. The upstream's 403 or 400 ends
    // at the outbound and shows up only in the log.
    EXPECT_NE(core_process::Curl(viaMixed, Url(path)).find(" 000 "), std::string::npos);
    EXPECT_TRUE(Logged(*link_, text)) << link_->proc.Out();
  }
  EXPECT_EQ(link_->Close(), 0);
}

// A SOCKS5 UDP ASSOCIATE of the test's own towards the core: the bound relay, or 0.
struct UDPClient {
  // The TCP connection stays open for the life of the object, because a SOCKS5 UDP association
  // ends when the connection that asked for it closes.
  int control = -1;
  int udp = -1;
  // In host byte order, as decoded by Associate().
  uint16_t relay = 0;
  ~UDPClient() {
    if (control >= 0) ::close(control);
    if (udp >= 0) ::close(udp);
  }
  // Greets, asks for the association and opens the local UDP socket. On false, whatever was opened
  // is left to the destructor. Call it once per object, as it overwrites both descriptors.
  bool Associate(uint16_t port) {
    control = lt::ConnectLoopback(port, 5);
    if (control < 0) return false;
    // Version 5, one method offered, method 0: no authentication.
    const unsigned char hello[] = {5, 1, 0};
    const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(control, hello, sizeof hello, MSG_NOSIGNAL);
    unsigned char r[32];
    // TCP may deliver the answer in pieces, so MSG_WAITALL waits for both bytes. The second is the
    // chosen method, which must be the 0 offered above.
    if (::recv(control, r, 2, MSG_WAITALL) != 2 || r[1] != 0) return false;
    ::send(control, req, sizeof req, MSG_NOSIGNAL);
    // Ten bytes are 4 of header, 4 of IPv4 address and 2 of port. Another address type would have
    // a different length and put the port elsewhere, so only type 1 is accepted.
    if (::recv(control, r, 10, MSG_WAITALL) != 10 || r[1] != 0 || r[3] != 1) return false;
    // The port comes high byte first: 0x1F, 0x90 gives 0x1F90, which is 8080. The address in bytes
    // 4 to 7 is not used, since Exchange() sends to loopback.
    relay = static_cast<uint16_t>(r[8] << 8 | r[9]);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return udp >= 0;
  }
  // One datagram to 127.0.0.1:target through the relay; the payload of the answer.
  std::string Exchange(uint16_t target, const std::string& payload) {
    // Two reserved bytes, fragment 0, address type 1, then address and port, high byte first.
    // Building the string from a list keeps the zero bytes, where a C string would end at the
    // first one.
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
    d += payload;
    sockaddr_in a = lt::LoopbackAddress(relay);
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{udp, POLLIN, 0};
    // A timeout and a poll error both give an empty string, so callers cannot tell them from an
    // answer with no payload.
    if (::poll(&pf, 1, 3000) <= 0) return "";
    char buf[2048];
    const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    // The answer has the same 10-byte IPv4 header in front. For "again" 15 bytes arrive and the
    // last 5 are returned.
    return n > 10 ? std::string(buf + 10, static_cast<size_t>(n) - 10) : "";
  }
};

// Datagrams through dante's UDP ASSOCIATE reach the echo and come back; when dante
// goes, the flow ends with its control stream.
TEST_F(ProxyOutbounds, UDPThroughDante) {
  if (!Installed("/usr/sbin/danted")) GTEST_SKIP() << "dante is not installed";
  const uint16_t mixed = lt::FreeLoopbackPort(), dante = nginx_.NewPort();
  core_process::UDPEcho echo;
  const std::string conf = nginx_.Path("danted.conf");
  // The second rule has to list udpreply as well as udpassociate: dante checks the datagrams
  // coming back separately, and without it the echo's answers would be dropped.
  std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << dante
                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
  auto danted = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", nginx_.Path("danted.pid")},
      // dante relays in child processes that outlive the main one: stopping it kills them all.
      core::testsupport::ChildOptions{.quiet = true, .ownGroup = true});
  ASSERT_TRUE(danted->WaitListening(dante));

  Home home("proxy-outbounds-udp");
  // There is no group here, so the log line checked below names the outbound without brackets.
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlog-level: info\nproxies:\n"
                            "  - {name: dante, type: socks5, server: 127.0.0.1, port: " + P(dante) + ", udp: true}\n"
                            "rules: ['MATCH,dante']\n");
  link_ = std::make_unique<Link>("u");
  ASSERT_TRUE(link_->Start(home.path, mixed));
  // One client serves the whole test, so all its datagrams come from the same socket and
  // association.
  UDPClient client;
  ASSERT_TRUE(client.Associate(mixed));
  EXPECT_EQ(client.Exchange(echo.port(), "ping through dante"), "ping through dante");
  EXPECT_EQ(client.Exchange(echo.port(), "again"), "again");
  EXPECT_TRUE(Logged(*link_, "using dante")) << link_->proc.Out();
  // TCP goes the same way.
  EXPECT_EQ(core_process::Curl("socks5h://127.0.0.1:" + P(mixed), Url("/tcp-dante")), "page /tcp-dante\n 200 rc=0");
  // dante goes: its control stream ends, and with it the flow, so the next datagram
  // dials a new one, which fails.
  danted->Stop();
  // The port must be dead before the last datagram is sent, or a new dial could still succeed.
  EXPECT_TRUE(core::testsupport::WaitUntil([&] { return !lt::CanConnectLoopback(dante); }));
  // Gives the core time to notice the ended control stream and drop the flow. A datagram sent
  // earlier could go into the old flow and log no new dial.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The client's own association with the core is still open; only the upstream is gone. If
  // nothing comes back, this takes the full 3 seconds of the poll.
  EXPECT_EQ(client.Exchange(echo.port(), "after dante"), "");
  EXPECT_TRUE(Logged(*link_, "[UDP] dial dante")) << link_->proc.Out();
  EXPECT_TRUE(Logged(*link_, "127.0.0.1:" + P(dante) + " connect error: ")) << link_->proc.Out();
  EXPECT_EQ(link_->Close(), 0);
}

// Both outbounds over TLS to stunnel in front of tinyproxy and microsocks: without
// verification, with the right pin, and a wrong pin failing each dial.
TEST_F(ProxyOutbounds, TLSThroughStunnel) {
  if (!Installed("/usr/bin/stunnel4") || !Installed("/usr/bin/tinyproxy") || !Installed("/usr/bin/microsocks")) {
    GTEST_SKIP() << "stunnel4, tinyproxy or microsocks is not installed";
  }
  const uint16_t mixed = lt::FreeLoopbackPort(), tiny = nginx_.NewPort(), socks = nginx_.NewPort(),
                 tlsTiny = nginx_.NewPort(), tlsSocks = nginx_.NewPort();
  auto t = Tinyproxy(nginx_, "tiny", tiny, "");
  ASSERT_TRUE(t);
  Child ms({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", P(socks)}, {.quiet = true});
  ASSERT_TRUE(ms.WaitListening(socks));
  const std::string cert = nginx_.Path("proxy.pem"), key = nginx_.Path("proxy.key");
  // The certificate is self-signed, so no authority vouches for it and an outbound needs a pin or
  // skip-cert-verify. With -nodes the key is unencrypted and stunnel can load it without a
  // passphrase.
  core::testsupport::ShOut("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                           " -out " + cert + " -days 2 -subj /CN=proxy.test 2>/dev/null");
  std::string pin = core::testsupport::ShOut("openssl x509 -in " + cert + " -noout -fingerprint -sha256");
  // The value follows the equals sign. Without one, npos + 1 wraps to 0, the whole text is kept
  // and the length check below fails the test.
  pin = pin.substr(pin.find('=') + 1);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  // 32 bytes as two hex digits each, plus 31 colons, make 95 characters.
  ASSERT_EQ(pin.size(), 95u) << pin;
  // Only the first byte changes, to 00 or, if it was already 00, to 11. The result is well formed
  // and differs from the pin, so it tests a mismatch and not a parse error.
  const std::string wrong = std::string(pin).replace(0, 2, pin.substr(0, 2) == "00" ? "11" : "00");
  const std::string conf = nginx_.Path("stunnel.conf");
  // Running in the foreground keeps stunnel as the child's own process, and the empty pid setting
  // means no pid file.
  std::ofstream(conf) << "foreground = yes\npid =\noutput = /dev/null\ncert = " << cert << "\nkey = " << key
                      << "\n[tp]\naccept = 127.0.0.1:" << tlsTiny << "\nconnect = 127.0.0.1:" << tiny
                      << "\n[ms]\naccept = 127.0.0.1:" << tlsSocks << "\nconnect = 127.0.0.1:" << socks << "\n";
  Child stunnel({"/usr/bin/stunnel4", conf}, {.quiet = true});
  ASSERT_TRUE(stunnel.WaitListening(tlsTiny));
  ASSERT_TRUE(stunnel.WaitListening(tlsSocks));

  Home home("proxy-outbounds-tls");
  const std::string tiny_ = "server: 127.0.0.1, port: " + P(tlsTiny) + ", tls: true";
  const std::string socks_ = "server: 127.0.0.1, port: " + P(tlsSocks) + ", tls: true";
  home.Write("config.yaml",
             "mixed-port: " + P(mixed) + "\nlog-level: info\nproxies:\n"
             "  - {name: tp-skip, type: http, " + tiny_ + ", skip-cert-verify: true}\n"
             "  - {name: tp-pin, type: http, " + tiny_ + ", sni: proxy.test, fingerprint: '" + pin + "'}\n"
             "  - {name: tp-wrong, type: http, " + tiny_ + ", fingerprint: '" + wrong + "'}\n"
             "  - {name: ms-pin, type: socks5, " + socks_ + ", fingerprint: '" + pin + "'}\n"
             "proxy-groups:\n  - {name: Pick, type: select, proxies: [tp-skip, tp-pin, tp-wrong, ms-pin]}\n"
             "rules: ['MATCH,Pick']\n");
  link_ = std::make_unique<Link>("t");
  ASSERT_TRUE(link_->Start(home.path, mixed));
  const std::string viaMixed = "socks5h://127.0.0.1:" + P(mixed);
  for (const char* proxy : {"tp-skip", "tp-pin", "ms-pin"}) {
    SCOPED_TRACE(proxy);
    ASSERT_EQ(Pick(proxy), R"("","code":0})");
    const std::string path = std::string("/tls-") + proxy;
    EXPECT_EQ(core_process::Curl(viaMixed, Url(path)), "page " + path + "\n 200 rc=0");
    EXPECT_TRUE(Logged(*link_, std::string("using Pick[") + proxy + "]")) << link_->proc.Out();
  }
  // A wrong pin is no configuration error: the outbound loads and can be picked, and only its dial
  // fails.
  ASSERT_EQ(Pick("tp-wrong"), R"("","code":0})");
  EXPECT_NE(core_process::Curl(viaMixed, Url("/tls-wrong")).find(" 000 "), std::string::npos);
  EXPECT_TRUE(Logged(*link_, "127.0.0.1:" + P(tlsTiny) + " connect error: ")) << link_->proc.Out();
  EXPECT_EQ(link_->Close(), 0);
}

// squid with Basic authentication (basic_ncsa_auth over an apr1 password file): 407
// without credentials, success with them, and its 503 for a closed target as received.
TEST_F(ProxyOutbounds, SquidWithBasicAuth) {
  if (!Installed("/usr/sbin/squid") || !Installed("/usr/lib/squid/basic_ncsa_auth")) {
    GTEST_SKIP() << "squid is not installed";
  }
  const uint16_t mixed = lt::FreeLoopbackPort(), squid = nginx_.NewPort(), closed = lt::FreeLoopbackPort();
  const std::string passwd = nginx_.Path("squid.passwd");
  // The output of openssl ends in a newline, which completes the user:hash line.
  std::ofstream(passwd) << "su:" << core::testsupport::ShOut("openssl passwd -apr1 spass");
  const std::string conf = nginx_.Path("squid.conf");
  // Order matters to squid: the auth_param program comes before the acl that uses it, and the
  // first matching http_access line decides, so the final deny catches whoever did not
  // authenticate.
  std::ofstream(conf) << "http_port 127.0.0.1:" << squid
                      << "\npid_filename none\ncache_log /dev/null\naccess_log none\ncache deny all\n"
                         "shutdown_lifetime 0 seconds\nauth_param basic program /usr/lib/squid/basic_ncsa_auth "
                      << passwd
                      << "\nauth_param basic realm proxy\nacl auth proxy_auth REQUIRED\n"
                         "http_access allow auth\nhttp_access deny all\n";
  auto proc = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf},
                                      core::testsupport::ChildOptions{.quiet = true});
  bool up = false;
  // Stops at the first wait that succeeds, after three at most.
  for (int i = 0; i < 3 && !up; ++i) up = proc->WaitListening(squid);  // squid takes a few seconds
  ASSERT_TRUE(up);

  Home home("proxy-outbounds-squid");
  const std::string srv = "server: 127.0.0.1, port: " + P(squid);
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlog-level: info\nproxies:\n"
                            "  - {name: sq-none, type: http, " + srv + "}\n"
                            "  - {name: sq-users, type: http, " + srv + ", username: su, password: spass}\n"
                            "proxy-groups:\n  - {name: Pick, type: select, proxies: [sq-none, sq-users]}\n"
                            "rules: ['MATCH,Pick']\n");
  link_ = std::make_unique<Link>("q");
  ASSERT_TRUE(link_->Start(home.path, mixed));
  const std::string viaMixed = "socks5h://127.0.0.1:" + P(mixed);
  // Nothing has been picked yet, so this goes through the group's first member, sq-none.
  EXPECT_NE(core_process::Curl(viaMixed, Url("/squid-none")).find(" 000 "), std::string::npos);
  EXPECT_TRUE(Logged(*link_, "error: HTTP need auth")) << link_->proc.Out();
  ASSERT_EQ(Pick("sq-users"), R"("","code":0})");
  EXPECT_EQ(core_process::Curl(viaMixed, Url("/squid-users")), "page /squid-users\n 200 rc=0");
  EXPECT_TRUE(Logged(*link_, "using Pick[sq-users]")) << link_->proc.Out();
  // The credentials are accepted here, so the failure comes from squid's own dial to a port where
  // nothing listens.
  EXPECT_NE(core_process::Curl(viaMixed, "http://127.0.0.1:" + P(closed) + "/").find(" 000 "), std::string::npos);
  EXPECT_TRUE(Logged(*link_, "error: 503 Service Unavailable")) << link_->proc.Out();
  // The password never reaches the log.
  EXPECT_EQ(link_->proc.Out().find("spass"), std::string::npos);
  EXPECT_EQ(link_->Close(), 0);
}

}  // namespace proxy_outbounds_test
