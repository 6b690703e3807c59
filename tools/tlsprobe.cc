// tlsprobe: the browser ClientHellos of the core, for people and scripts.
//
//   tlsprobe hello NAME                 JA3, its MD5 and JA4 of NAME's hello, then the hello in hex
//   tlsprobe dial --fingerprint NAME [--sni NAME] [--insecure] [--ca FILE] [--ech-config BASE64] HOST:PORT
//                                       handshakes and prints what was agreed, then
//                                       RESULT ech=off|accepted|rejected (rejected: retry=BASE64);
//                                       --seconds S: handshakes one after another for S seconds,
//                                       then RATE <per second> ACCEPTED <n> (a benchmark's client)
//   tlsprobe serve --cert FILE --key FILE [--ech-key FILE] [--port N] [--show-hello 1]
//                                       the engine's server on 127.0.0.1: PORT n, then per
//                                       connection ACCEPT sni=NAME ech=off|accepted|rejected
//                                       (sni= is the inner name when ECH is accepted);
//                                       --show-hello first prints HELLO <hex> of the record
//                                       that carried the (outer) ClientHello
//   tlsprobe ech-keygen --public-name NAME
//                                       a fresh key: the "ECH KEYS" PEM, then CONFIG <base64>
//   tlsprobe dial ... --reality-public-key K --reality-short-id HEX HOST:PORT
//                                       a REALITY handshake: RESULT ... reality=verified, or the error
//   tlsprobe serve --reality-private-key K --reality-dest H:P --reality-short-id HEX
//                  --reality-server-name N [--port N]
//                                       a REALITY server, its fallback dialed directly: ACCEPT
//                                       reality=verified per authenticated client
//   tlsprobe reality-keygen             PRIVATE k, PUBLIC k (unpadded URL-safe base64)
//   tlsprobe capture chromium|firefox-esr
//                                       runs the browser in a loopback-only network namespace
//                                       against a listener of its own and prints its hello as a
//                                       spec (C++ data) with the browser's version
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/keypair.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/ech.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/listener/reality/reality.h"

namespace {
using namespace core;
namespace rt = core::runtime;

int Usage() {
  std::fprintf(stderr,
               "usage: tlsprobe hello NAME\n"
               "       tlsprobe dial --fingerprint NAME [--sni NAME] [--insecure] [--ca FILE] [--ech-config BASE64] "
               "HOST:PORT\n"
               "       tlsprobe serve --cert FILE --key FILE [--ech-key FILE] [--port N]\n"
               "       tlsprobe ech-keygen --public-name NAME\n"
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

int Dial(int argc, char** argv) {
  std::string name, sni, caFile, target, echConfig, realityKey, realityShortId;
  bool insecure = false;
  double seconds = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fingerprint" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--sni" && i + 1 < argc) {
      sni = argv[++i];
    } else if (a == "--ca" && i + 1 < argc) {
      caFile = argv[++i];
    } else if (a == "--ech-config" && i + 1 < argc) {
      auto list = utils::DecodeBase64(argv[++i]);
      if (!list.ok()) {
        std::fprintf(stderr, "--ech-config: %s\n", std::string(list.error().Text()).c_str());
        return 2;
      }
      echConfig = *list;
    } else if (a == "--reality-public-key" && i + 1 < argc) {
      realityKey = argv[++i];
    } else if (a == "--reality-short-id" && i + 1 < argc) {
      realityShortId = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--insecure") {
      insecure = true;
    } else {
      target = a;
    }
  }
  size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos) return Usage();
  std::string host = target.substr(0, colon);
  int port = std::atoi(target.c_str() + colon + 1);
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = sni.empty() ? host : sni;
  cfg->InsecureSkipVerify = insecure;
  cfg->EncryptedClientHelloConfigList = echConfig;
  if (!caFile.empty()) {
    std::ifstream f(caFile);
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    cfg->RootCAs = ca::CertPool::New();
    if (!cfg->RootCAs->AppendCertsFromPEM(pem)) {
      std::fprintf(stderr, "no certificates in %s\n", caFile.c_str());
      return 1;
    }
  }
  auto id = tls::GetFingerprint(name);
  if (!realityKey.empty()) {
    tls::RealityConfig rc;
    auto key = utils::DecodeRawURLBase64(realityKey);
    if (!key.ok() || key->size() != 32) {
      std::fprintf(stderr, "--reality-public-key: not 32 bytes of unpadded URL-safe base64\n");
      return 2;
    }
    std::copy(key->begin(), key->end(), rc.PublicKey.begin());
    if (realityShortId.size() > 16 || !utils::HexDecode(std::span<uint8_t>(rc.ShortID.data(), 8), realityShortId).ok()) {
      std::fprintf(stderr, "--reality-short-id: at most 16 hexadecimal digits\n");
      return 2;
    }
    if (!id) id = tls::GetFingerprint("chrome");
    return rt::RunSync([](std::string host, int port, std::string sni, tls::RealityConfig rc,
                          tls::ClientHelloID id) -> rt::awaitable<int> {
      auto raw = co_await network::DialTCP(rt::GetExecutor(),
                                           {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      if (!raw.ok()) co_return 1;
      auto c = co_await tls::GetRealityConn(Background(), *raw, sni, rc, id);
      if (!c.ok()) {
        std::fprintf(stderr, "handshake: %s\n", std::string(c.error().Text()).c_str());
        co_return 1;
      }
      const auto& s = (*c)->State();
      std::printf("fingerprint %s\nversion 0x%04x\nsuite 0x%04x\nRESULT ech=off reality=verified\n", id.Str().c_str(),
                  s.Version, s.CipherSuite);
      (*c)->Close();
      co_return 0;
    }(host, port, cfg->ServerName, rc, *id));
  }
  if (seconds > 0) {
    return rt::RunSync([](int port, std::shared_ptr<ca::TLSConfig> cfg, std::optional<tls::ClientHelloID> id,
                          double seconds) -> rt::awaitable<int> {
      auto start = std::chrono::steady_clock::now();
      long n = 0, accepted = 0;
      for (;;) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (t >= seconds) {
          std::printf("RATE %.1f ACCEPTED %ld\n", n / t, accepted);
          co_return 0;
        }
        auto raw = co_await network::DialTCP(rt::GetExecutor(),
                                             {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
        if (!raw.ok()) co_return 1;
        auto u = id ? tls::UClient(*raw, cfg, *id) : tls::Client(*raw, cfg);
        auto c = co_await u->Handshake(Background());
        if (!c.ok()) {
          (*raw)->Close();
          continue;
        }
        ++n;
        accepted += (*c)->State().ECHAccepted ? 1 : 0;
        std::vector<uint8_t> buf(8);
        auto r = co_await (*c)->Read(buf);
        (void)r;
        (*c)->Close();
      }
    }(port, cfg, id, seconds));
  }
  return rt::RunSync([](std::string host, int port, std::shared_ptr<ca::TLSConfig> cfg,
                        std::optional<tls::ClientHelloID> id) -> rt::awaitable<int> {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) addr = boost::asio::ip::make_address("127.0.0.1");
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {addr, static_cast<uint16_t>(port)});
    if (!raw.ok()) {
      std::fprintf(stderr, "dial: %s\n", std::string(raw.error().Text()).c_str());
      co_return 1;
    }
    auto u = id ? tls::UClient(*raw, cfg, *id) : tls::Client(*raw, cfg);
    auto c = co_await u->Handshake(Background());
    if (!c.ok()) {
      std::fprintf(stderr, "handshake: %s\n", std::string(c.error().Text()).c_str());
      if (auto* r = As<tls::engine::ECHRejectedError>(c.error())) {
        std::printf("RESULT ech=rejected retry=%s\n", utils::EncodeBase64(r->RetryConfigList).c_str());
      }
      co_return 1;
    }
    const auto& s = (*c)->State();
    std::printf("fingerprint %s\nversion 0x%04x\nsuite 0x%04x\ngroup 0x%04x %s\nalpn %s\n",
                id ? id->Str().c_str() : "none", s.Version, s.CipherSuite, s.Group, tls::engine::GroupName(s.Group),
                s.NegotiatedProtocol.c_str());
    std::printf("RESULT ech=%s\n", cfg->EncryptedClientHelloConfigList.empty() ? "off"
                                     : s.ECHAccepted                            ? "accepted"
                                                                                : "rejected");
    (*c)->Close();
    co_return 0;
  }(host, port, cfg, id));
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

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

int Serve(int argc, char** argv) {
  std::string cert, key, echKey;
  int port = 0;
  bool showHello = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--ech-key") echKey = argv[i + 1];
    else if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--show-hello") showHello = std::string(argv[i + 1]) == "1";
    else return Usage();
  }
  if (cert.empty() || key.empty()) return Usage();
  auto pair = ca::X509KeyPair(ReadFile(cert), ReadFile(key));
  if (!pair.ok()) {
    std::fprintf(stderr, "key pair: %s\n", std::string(pair.error().Text()).c_str());
    return 1;
  }
  auto cfg = std::make_shared<ca::ServerTLSConfig>();
  cfg->Certificates = {*pair};
  if (!echKey.empty()) {
    auto keys = ech::ReadECHKeys(ReadFile(echKey));
    if (!keys.ok()) {
      std::fprintf(stderr, "ech key: %s\n", std::string(keys.error().Text()).c_str());
      return 1;
    }
    cfg->GetEncryptedClientHelloKeys = [k = *keys]() -> Result<std::vector<ca::EncryptedClientHelloKey>> { return k; };
  }
  auto l = network::TCPListener::Listen(rt::GetExecutor(),
                                        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  if (!l.ok()) {
    std::fprintf(stderr, "listen: %s\n", std::string(l.error().Text()).c_str());
    return 1;
  }
  std::printf("PORT %u\n", (*l)->Port());
  std::fflush(stdout);
  return rt::RunSync([](std::shared_ptr<network::TCPListener> l, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                        bool ech, bool showHello) -> rt::awaitable<int> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) continue;
      tls::engine::ServerOptions opts;
      if (showHello) {
        // The first record, whole, then handed to the handshake.
        std::vector<uint8_t> buf(16384 + 5);
        size_t have = 0;
        while (have < 5 || have < 5 + (size_t{buf[3]} << 8 | buf[4])) {
          auto r = co_await (*c)->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
          have += r.n;
          if (r.err || have == buf.size()) break;
        }
        buf.resize(have);
        std::printf("HELLO %s\n", utils::HexEncode(std::span<const uint8_t>(buf.data(), buf.size())).c_str());
        opts.Buffered = buf;
      }
      auto s = co_await tls::engine::Server(Background(), *c, cfg, std::move(opts));
      if (!s.ok()) {
        std::printf("FAIL %s\n", std::string(s.error().Text()).c_str());
        std::fflush(stdout);
        continue;
      }
      const auto& st = (*s)->State();
      std::printf("ACCEPT sni=%s ech=%s\n", st.ServerName.c_str(), !ech ? "off" : st.ECHAccepted ? "accepted" : "rejected");
      std::fflush(stdout);
      std::string ok = "ok\n";
      auto w = co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
      (void)w;
      co_await (*s)->CloseNotify();
      (*s)->Close();
    }
  }(*l, cfg, !echKey.empty(), showHello));
}

int RealityKeygen() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (c == nullptr || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1) return 1;
  EVP_PKEY_CTX_free(c);
  uint8_t priv[32], pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  auto url = [](const uint8_t* p) {
    std::string b = utils::EncodeBase64(std::string(reinterpret_cast<const char*>(p), 32)).substr(0, 43);
    for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return b;
  };
  std::printf("PRIVATE %s\nPUBLIC %s\n", url(priv).c_str(), url(pub).c_str());
  OPENSSL_cleanse(priv, sizeof(priv));
  return 0;
}

int RealityServe(int argc, char** argv) {
  listener::config::RealityConfig rc;
  int port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--reality-private-key") rc.PrivateKey = argv[i + 1];
    else if (a == "--reality-dest") rc.Dest = argv[i + 1];
    else if (a == "--reality-short-id") rc.ShortID.push_back(argv[i + 1]);
    else if (a == "--reality-server-name") rc.ServerNames.push_back(argv[i + 1]);
    else if (a == "--port") port = std::atoi(argv[i + 1]);
    else return Usage();
  }
  auto b = listener::reality::Builder::Build(rc, [](std::string address) -> rt::awaitable<Result<network::ConnPtr>> {
    auto colon = address.rfind(':');
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(address.substr(0, colon), ec);
    if (ec || colon == std::string::npos) co_return Error::New("fallback: want IP:port");
    auto c = co_await network::DialTCP(rt::GetExecutor(), {ip, static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1))});
    if (!c.ok()) co_return c.error();
    co_return network::ConnPtr(*c);
  });
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", std::string(b.error().Text()).c_str());
    return 1;
  }
  auto l = network::TCPListener::Listen(rt::GetExecutor(),
                                        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  if (!l.ok()) return 1;
  std::printf("PORT %u\n", (*l)->Port());
  std::fflush(stdout);
  return rt::RunSync([](std::shared_ptr<network::TCPListener> l,
                        std::shared_ptr<listener::reality::Builder> b) -> rt::awaitable<int> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) continue;
      rt::Spawn([](network::ConnPtr c, std::shared_ptr<listener::reality::Builder> b) -> rt::awaitable<void> {
        auto s = co_await b->Handshake(c);
        if (!s.ok() || !*s) {
          c->Close();
          co_return;
        }
        std::printf("ACCEPT ech=off reality=verified\n");
        std::fflush(stdout);
        std::string ok = "ok\n";
        auto w = co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
        (void)w;
        (*s)->Close();
      }(*c, b));
    }
  }(*l, *b));
}

int EchKeygen(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--public-name") return Usage();
  auto key = ech::GenerateECHKey(argv[3]);
  if (!key.ok()) {
    std::fprintf(stderr, "%s\n", std::string(key.error().Text()).c_str());
    return 1;
  }
  std::printf("%sCONFIG %s\n", ech::MarshalECHKeysPEM({*key}).c_str(),
              utils::EncodeBase64(ech::ECHConfigList({*key})).c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "reality-keygen") return RealityKeygen();
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if (cmd == "hello") return Hello(argv[2]);
  if (cmd == "dial") return Dial(argc, argv);
  if (cmd == "serve") {
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--reality-private-key") return RealityServe(argc, argv);
    }
    return Serve(argc, argv);
  }
  if (cmd == "reality-keygen") return RealityKeygen();
  if (cmd == "ech-keygen") return EchKeygen(argc, argv);
  if (cmd == "capture") return Capture(argv[2], argv[0]);
  return Usage();
}
