// tlsprobe: the browser ClientHellos of the core, for people and scripts.
//
//   tlsprobe hello NAME                 JA3, its MD5 and JA4 of NAME's hello, then the hello in hex
//   tlsprobe dial --connect H:P [--sni N] [--alpn a,b] [--ca F|--insecure] [--min/--max 1.2|1.3]
//                 [--get PATH] [--fingerprint NAME] [--resume]
//                                       handshakes on the engine's client (with NAME's hello)
//                                       and prints "RESULT version=.. suite=.. group=.. alpn=..
//                                       resumed=0|1", with a path then "STATUS <code>"; on a
//                                       failure "ERROR <text>" and exit status 1. --resume dials
//                                       twice, the second time from the first's ticket.
//   tlsprobe serve --listen H:P --cert F --key F
//                                       the engine's server: "ACCEPT version=.. suite=.. group=..
//                                       alpn=.. sni=.." per connection, each HTTP/1.x request
//                                       answered 200 "tlsprobe ok"
//   tlsprobe capture chromium|firefox-esr
//                                       runs the browser in a loopback-only network namespace
//                                       against a listener of its own and prints its hello as a
//                                       spec (C++ data) with the browser's version
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/keypair.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/fingerprint.h"

namespace {
using namespace core;
namespace rt = core::runtime;

int Usage() {
  std::fprintf(stderr,
               "usage: tlsprobe hello NAME\n"
               "       tlsprobe dial --connect H:P [--sni N] [--alpn a,b] [--ca F|--insecure] [--min 1.2|1.3]\n"
               "                     [--max 1.2|1.3] [--get PATH] [--fingerprint NAME] [--resume]\n"
               "       tlsprobe serve --listen H:P --cert F --key F\n"
               "       tlsprobe capture chromium|firefox-esr\n");
  return 2;
}

std::string Md5Hex(const std::string& s) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return utils::HexEncode(std::span<const uint8_t>(d, n));
}

int Hello(const std::string& name) {
  auto id = tls::GetFingerprint(name);
  if (!id) {
    std::fprintf(stderr, "unknown fingerprint %s\n", name.c_str());
    return 1;
  }
  ca::TLSConfig cfg;
  cfg.ServerName = "fp.test";
  auto built = tls::BuildHello(*id, cfg);
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", std::string(built.error().Text()).c_str());
    return 1;
  }
  std::string ja3 = tls::JA3Text(*built);
  std::printf("%s %s\nja3 %s\nja3md5 %s\nja4 %s\nhello %s\n", id->Client.c_str(), id->Version.c_str(), ja3.c_str(),
              Md5Hex(ja3).c_str(), tls::JA4(*built).c_str(), utils::HexEncode(*built).c_str());
  return 0;
}

std::string VersionText(uint16_t v) {
  if (v == ca::kVersionTLS13) return "TLS1.3";
  if (v == ca::kVersionTLS12) return "TLS1.2";
  char b[16];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

std::string SuiteText(uint16_t id) {
  if (const auto* s = tls::engine::SuiteByID(id)) return s->name;
  if (const auto* s = tls::engine::Suite12ByID(id)) return s->name;
  char b[16];
  std::snprintf(b, sizeof b, "0x%04x", id);
  return b;
}

// "1.2" or "1.3" as a version value; 0 for anything else.
uint16_t ParseVersion(const std::string& v) {
  if (v == "1.2") return ca::kVersionTLS12;
  if (v == "1.3") return ca::kVersionTLS13;
  return 0;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// H:P, with [H]:P for IPv6; false when it is not an address and a port.
bool SplitHostPort(const std::string& hp, std::string& host, uint16_t& port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = hp.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(hp.c_str() + colon + 1, &end, 10);
  if (end == hp.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

int Fail(const std::string& text) {
  std::printf("ERROR %s\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

struct DialArgs {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<ca::TLSConfig> cfg;
  std::optional<tls::ClientHelloID> id;
  std::string get;  // the path to fetch, empty: none
  int dials = 1;
};

// One connection: the handshake, its RESULT line and, with a path, the answer's STATUS.
rt::awaitable<int> DialOnce(const DialArgs& a, std::shared_ptr<tls::engine::ClientSessionCache> sessions) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(a.host, ec);
  if (ec) co_return Fail("not an IP address: " + a.host);
  auto raw = co_await network::DialTCP(rt::GetExecutor(), {addr, a.port});
  if (!raw.ok()) co_return Fail(std::string(raw.error().Text()));
  // A peer that stalls ends the probe instead of holding it.
  (*raw)->SetDeadline(clock::Now() + std::chrono::seconds(30));
  Result<tls::engine::ConnPtr> c = Error::New("tls: no handshake");
  if (a.id) {
    auto u = tls::UClient(*raw, a.cfg, *a.id);
    c = co_await u->Handshake(Background());
  } else {
    tls::engine::ClientOptions opts;
    opts.Sessions = sessions;
    c = co_await tls::engine::Client(Background(), *raw, a.cfg, std::move(opts));
  }
  if (!c.ok()) {
    (*raw)->Close();
    co_return Fail(std::string(c.error().Text()));
  }
  const auto& s = (*c)->State();
  std::printf("RESULT version=%s suite=%s group=%s alpn=%s resumed=%d\n", VersionText(s.Version).c_str(),
              SuiteText(s.CipherSuite).c_str(), s.Group ? tls::engine::GroupName(s.Group) : "-",
              s.NegotiatedProtocol.empty() ? "-" : s.NegotiatedProtocol.c_str(), s.Resumed ? 1 : 0);
  std::fflush(stdout);
  if (a.get.empty()) {
    (*c)->Close();
    co_return 0;
  }
  std::string req = "GET " + a.get + " HTTP/1.1\r\nHost: " + a.cfg->ServerName + "\r\nUser-Agent: tlsprobe\r\n" +
                    "Connection: close\r\n\r\n";
  auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) co_return Fail(std::string(w.err.Text()));
  std::string head;
  std::vector<uint8_t> buf(4096);
  while (head.find("\r\n") == std::string::npos && head.size() < 65536) {
    auto r = co_await (*c)->Read(buf);
    head.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  (*c)->Close();
  // "HTTP/1.x NNN reason"
  if (head.rfind("HTTP/", 0) != 0 || head.find(' ') == std::string::npos) {
    co_return Fail("no HTTP answer: " + head.substr(0, head.find("\r\n")).substr(0, 80));
  }
  std::string code = head.substr(head.find(' ') + 1, 3);
  std::printf("STATUS %s\n", code.c_str());
  std::fflush(stdout);
  co_return 0;
}

int Dial(int argc, char** argv) {
  std::string name, sni, caFile, connect, alpn, minV, maxV, get;
  bool insecure = false, fingerprint = false, resume = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--fingerprint") {
      ok = value(name);
      fingerprint = true;
    } else if (a == "--connect") {
      ok = value(connect);
    } else if (a == "--sni") {
      ok = value(sni);
    } else if (a == "--alpn") {
      ok = value(alpn);
    } else if (a == "--ca") {
      ok = value(caFile);
    } else if (a == "--min") {
      ok = value(minV);
    } else if (a == "--max") {
      ok = value(maxV);
    } else if (a == "--get") {
      ok = value(get);
    } else if (a == "--insecure") {
      insecure = true;
    } else if (a == "--resume") {
      resume = true;
    } else if (a.rfind("--", 0) != 0 && connect.empty()) {
      connect = a;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  DialArgs d;
  if (!SplitHostPort(connect, d.host, d.port)) return Usage();
  if (insecure && !caFile.empty()) return Fail("--ca and --insecure exclude each other");
  d.cfg = std::make_shared<ca::TLSConfig>();
  d.cfg->ServerName = sni.empty() ? d.host : sni;
  d.cfg->InsecureSkipVerify = insecure;
  d.cfg->NextProtos = SplitComma(alpn);
  if (!minV.empty() && (d.cfg->MinVersion = ParseVersion(minV)) == 0) return Fail("--min takes 1.2 or 1.3");
  if (!maxV.empty() && (d.cfg->MaxVersion = ParseVersion(maxV)) == 0) return Fail("--max takes 1.2 or 1.3");
  if (!caFile.empty()) {
    bool ok = false;
    std::string pem = ReadFile(caFile, ok);
    d.cfg->RootCAs = ca::CertPool::New();
    if (!ok || !d.cfg->RootCAs->AppendCertsFromPEM(pem)) return Fail("no certificates in " + caFile);
  }
  if (!get.empty() && get.front() != '/') return Fail("--get takes a path starting with /");
  if (fingerprint) {
    d.id = tls::GetFingerprint(name);
    if (!d.id) return Fail("unknown fingerprint " + name);
  }
  d.get = get;
  d.dials = resume ? 2 : 1;
  return rt::RunSync([](DialArgs d) -> rt::awaitable<int> {
    auto sessions = std::make_shared<tls::engine::ClientSessionCache>();
    for (int i = 0; i < d.dials; ++i) {
      int rc = co_await DialOnce(d, sessions);
      if (rc != 0) co_return rc;
    }
    co_return 0;
  }(std::move(d)));
}

// One served connection: the handshake, its ACCEPT line, one HTTP/1.x request and
// the 200 "tlsprobe ok" answer.
rt::awaitable<void> ServeConn(network::ConnPtr raw, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                              std::shared_ptr<std::mutex> out) {
  raw->SetDeadline(clock::Now() + std::chrono::seconds(30));
  auto c = co_await tls::engine::Server(Background(), raw, cfg);
  if (!c.ok()) {
    std::lock_guard<std::mutex> g(*out);
    std::printf("REFUSED %s\n", std::string(c.error().Text()).c_str());
    std::fflush(stdout);
    raw->Close();
    co_return;
  }
  const auto& s = (*c)->State();
  {
    std::lock_guard<std::mutex> g(*out);
    std::printf("ACCEPT version=%s suite=%s group=%s alpn=%s sni=%s\n", VersionText(s.Version).c_str(),
                SuiteText(s.CipherSuite).c_str(), s.Group ? tls::engine::GroupName(s.Group) : "-",
                s.NegotiatedProtocol.empty() ? "-" : s.NegotiatedProtocol.c_str(),
                s.ServerName.empty() ? "-" : s.ServerName.c_str());
    std::fflush(stdout);
  }
  std::string req;
  std::vector<uint8_t> buf(4096);
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    auto r = co_await (*c)->Read(buf);
    req.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  if (req.find("\r\n\r\n") != std::string::npos) {
    // The answer speaks the request's version.
    size_t eol = req.find("\r\n");
    std::string version = eol >= 8 && req.compare(eol - 8, 8, "HTTP/1.0") == 0 ? "HTTP/1.0" : "HTTP/1.1";
    const std::string body = "tlsprobe ok";
    std::string answer = version + " 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  (*c)->Close();
}

int Serve(int argc, char** argv) {
  std::string listen, certFile, keyFile;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--cert") {
      certFile = argv[++i];
    } else if (a == "--key") {
      keyFile = argv[++i];
    } else {
      return Usage();
    }
  }
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(listen, host, port) || certFile.empty() || keyFile.empty()) return Usage();
  bool okCert = false, okKey = false;
  std::string certPEM = ReadFile(certFile, okCert), keyPEM = ReadFile(keyFile, okKey);
  if (!okCert) return Fail("cannot read " + certFile);
  if (!okKey) return Fail("cannot read " + keyFile);
  auto pair = ca::X509KeyPair(certPEM, keyPEM);
  if (!pair.ok()) return Fail(std::string(pair.error().Text()));
  auto cfg = std::make_shared<ca::ServerTLSConfig>();
  cfg->Certificates = {*pair};
  cfg->NextProtos = {"http/1.1", "http/1.0"};
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return Fail("not an IP address: " + host);
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {addr, port});
  if (!l.ok()) return Fail(std::string(l.error().Text()));
  std::printf("LISTEN %s:%u\n", host.c_str(), static_cast<unsigned>((*l)->Port()));
  std::fflush(stdout);
  return rt::RunSync([](std::shared_ptr<network::TCPListener> l,
                        std::shared_ptr<const ca::ServerTLSConfig> cfg) -> rt::awaitable<int> {
    auto out = std::make_shared<std::mutex>();
    for (;;) {
      auto raw = co_await l->Accept();
      if (!raw.ok()) co_return Fail(std::string(raw.error().Text()));
      rt::Spawn(ServeConn(*raw, cfg, out));
    }
  }(*l, cfg));
}

// The first ClientHello a browser sends to 127.0.0.1:port (the listener's side of
// the capture), as the handshake message.
std::string Grab(int port, int seconds) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return "";
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int c = ::accept(s, nullptr, nullptr);
  ::close(s);
  if (c < 0) return "";
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw, hs;
  char buf[16384];
  for (;;) {
    // Records until the handshake message is whole.
    while (raw.size() >= 5) {
      size_t len = static_cast<uint8_t>(raw[3]) << 8 | static_cast<uint8_t>(raw[4]);
      if (raw.size() < 5 + len) break;
      hs += raw.substr(5, len);
      raw.erase(0, 5 + len);
    }
    if (hs.size() >= 4) {
      size_t len = static_cast<uint8_t>(hs[1]) << 16 | static_cast<uint8_t>(hs[2]) << 8 | static_cast<uint8_t>(hs[3]);
      if (hs.size() >= 4 + len) {
        hs.resize(4 + len);
        break;
      }
    }
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(c);
  return hs;
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int Capture(const std::string& browser, char* self) {
  if (browser != "chromium" && browser != "firefox-esr") return Usage();
  // Inside the namespace: the listener, then the browser.
  if (std::getenv("TLSPROBE_IN_NETNS") == nullptr) {
    std::string cmd = std::string("unshare -rn sh -c 'ip link set lo up && TLSPROBE_IN_NETNS=1 ") + self +
                      " capture " + browser + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  const int port = 8443;
  std::string dir = Run("mktemp -d");
  std::string browse;
  if (browser == "chromium") {
    browse = "timeout 20 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir=" + dir +
             " --host-resolver-rules='MAP fp.test 127.0.0.1' --dump-dom https://fp.test:8443/ >/dev/null 2>&1";
  } else {
    browse = "echo 'user_pref(\"network.dns.localDomains\", \"fp.test\");' > " + dir + "/user.js; HOME=" + dir +
             " timeout 30 firefox-esr --headless --no-remote --profile " + dir + " --screenshot " + dir +
             "/shot.png https://fp.test:8443/ >/dev/null 2>&1";
  }
  std::thread b([&] { std::system(browse.c_str()); });
  std::string hello = Grab(port, 30);
  b.join();
  std::system(("rm -rf " + dir).c_str());
  std::string version = Run(browser + " --version 2>/dev/null");
  if (hello.empty()) {
    std::fprintf(stderr, "no ClientHello from %s\n", version.c_str());
    return 1;
  }
  tls::engine::ByteView h(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  std::printf("// %s, captured on loopback.\n// ja3 %s\n// ja4 %s\n", version.c_str(), tls::JA3Text(h).c_str(),
              tls::JA4(h).c_str());
  // The ClientHelloSpec as data: suites, then each extension type with its body as sent.
  tls::engine::Reader r(h.subspan(4));
  tls::engine::ByteView v, sid, suites, comp, exts;
  if (!r.Take(34, v) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) || !r.Vec(2, exts)) return 1;
  std::printf("s.CipherSuites = {");
  tls::engine::Reader cs(suites);
  uint16_t x;
  for (bool first = true; cs.U16(x); first = false) std::printf("%s0x%04x", first ? "" : ", ", tls::engine::IsGrease(x) ? 0x0a0a : x);
  std::printf("};\ns.Extensions = {\n");
  tls::engine::Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    tls::engine::ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return 1;
    std::printf("    {0x%04x, \"%s\"},  // %zu bytes\n", tls::engine::IsGrease(type) ? 0x0a0a : type,
                body.size() > 64 ? "" : utils::HexEncode(body).c_str(), body.size());
  }
  std::printf("};\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if (cmd == "hello") return Hello(argv[2]);
  if (cmd == "dial") return Dial(argc, argv);
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "capture") return Capture(argv[2], argv[0]);
  return Usage();
}
