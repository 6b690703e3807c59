// tlsprobe: the browser ClientHellos of the core, for people and scripts.
//
//   tlsprobe hello NAME                 JA3, its MD5 and JA4 of NAME's hello, then the hello in hex
//   tlsprobe dial --connect H:P [--sni N] [--alpn a,b] [--ca F|--insecure] [--min/--max 1.2|1.3]
//                 [--get PATH] [--fingerprint NAME] [--resume] [--ech-config BASE64]
//                 [--reality-public-key K --reality-short-id HEX] [--seconds S]
//                                       handshakes on the engine's client (with NAME's hello)
//                                       and prints "RESULT version=.. suite=.. group=.. alpn=..
//                                       resumed=0|1 ech=off|accepted|rejected reality=off|verified",
//                                       with a path then "STATUS <code>"; on a failure
//                                       "ERROR <text>" and exit status 1. --resume dials twice,
//                                       the second time from the first's ticket. An ECH
//                                       rejection prints "RESULT ... ech=rejected retry=BASE64"
//                                       (the server's retry configurations) before its ERROR.
//                                       --reality-public-key dials a REALITY server (NAME
//                                       defaults to chrome). --seconds S: handshakes one after
//                                       another for S seconds, each reading the server's first
//                                       bytes, then "RATE <per second> ACCEPTED <n>" (n: ECH
//                                       accepted), a benchmark's client
//   tlsprobe serve --listen H:P --cert F --key F [--ech-key F] [--show-hello 1]
//                                       the engine's server: "LISTEN h:p", "PORT n" (port 0
//                                       picks one), then "ACCEPT version=.. suite=.. group=..
//                                       alpn=.. sni=.. ech=off|accepted|rejected reality=off" per
//                                       connection (sni= is the inner name when ECH is accepted),
//                                       each HTTP/1.x request answered 200 "tlsprobe ok".
//                                       --show-hello 1 first prints "HELLO <hex>" of the record
//                                       that carried the (outer) ClientHello
//   tlsprobe serve --listen H:P --reality-private-key K --reality-dest H:P --reality-short-id HEX
//                  --reality-server-name N
//                                       a REALITY server, its fallback dialed directly: "ACCEPT
//                                       ... reality=verified" per authenticated client, which is
//                                       answered like the plain server's; others meet the dest
//   tlsprobe ech-keygen --public-name N a fresh key: the "ECH KEYS" PEM, then "CONFIG <base64>"
//   tlsprobe reality-keygen             "PRIVATE k", "PUBLIC k" (unpadded URL-safe base64)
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/hash.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/keypair.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/ech.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/listener/reality/reality.h"

namespace {
using namespace core;
namespace rt = core::runtime;

// Exit status 2 marks a bad command line, apart from the 1 of a run that failed. The text goes to
// stderr, so stdout carries nothing but result lines.
int Usage() {
  std::fprintf(stderr,
               "usage: tlsprobe hello NAME\n"
               "       tlsprobe dial --connect H:P [--sni N] [--alpn a,b] [--ca F|--insecure] [--min 1.2|1.3]\n"
               "                     [--max 1.2|1.3] [--get PATH] [--fingerprint NAME] [--resume]\n"
               "                     [--ech-config BASE64] [--reality-public-key K --reality-short-id HEX]\n"
               "                     [--seconds S]\n"
               "       tlsprobe serve --listen H:P --cert F --key F [--ech-key F] [--show-hello 1]\n"
               "       tlsprobe serve --listen H:P --reality-private-key K --reality-dest H:P\n"
               "                      --reality-short-id HEX --reality-server-name N\n"
               "       tlsprobe ech-keygen --public-name N\n"
               "       tlsprobe reality-keygen\n"
               "       tlsprobe capture chromium|firefox-esr\n");
  return 2;
}

// EVP_Digest sets n to the digest's real length, 16 for MD5, so the span covers just that part of
// the larger buffer.
std::string Md5Hex(const std::string& s) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return utils::HexEncode(std::span<const uint8_t>(d, n));
}

// Works offline: the hello is built but not sent. The JA3 text is made once, then both printed and
// hashed, so the two lines agree.
int Hello(const std::string& name) {
  auto id = tls::GetFingerprint(name);
  if (!id) {
    std::fprintf(stderr, "unknown fingerprint %s\n", name.c_str());
    return 1;
  }
  ca::TLSConfig cfg;
  // The same name Capture makes the browsers visit, so a built hello and a captured one are for
  // the same server name.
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

// A value other than the two known ones is printed as four hex digits, for instance 0x0302, so the
// RESULT and ACCEPT lines still have a version.
std::string VersionText(uint16_t v) {
  if (v == ca::kVersionTLS13) return "TLS1.3";
  if (v == ca::kVersionTLS12) return "TLS1.2";
  char b[16];
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

// Looks in the engine's two suite tables in turn. An id found in neither is printed as hex rather
// than failing the line.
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

// Empty items are dropped: "h2,,http/1.1" gives two entries, and an empty string gives an empty
// list, which is how Dial gets no ALPN when --alpn is missing.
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
  // Splitting at the last colon keeps the colons of an IPv6 address in the host: "[::1]:443" gives
  // "[::1]" and 443, and the brackets go two lines down. The host is not checked to be an address
  // here; callers do that with make_address. When the port turns out bad, host has already been
  // overwritten.
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = hp.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(hp.c_str() + colon + 1, &end, 10);
  // An end that has not moved means there were no digits, and a character left over means text
  // such as "443x". Port 0 passes, as Serve needs it to let the system pick one.
  if (end == hp.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

// ok says whether the file could be opened, and is taken before reading. An empty file thus gives
// ok and an empty string, and the caller's parser has to refuse it.
std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Prints to stdout because scripts read the ERROR line there beside RESULT, and returns 1 so that
// a caller can end with "return Fail(...)". The flush gets the line out at once when stdout is a
// pipe, which is buffered in blocks.
int Fail(const std::string& text) {
  std::printf("ERROR %s\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

// What Dial has parsed and checked. The coroutines below take it by reference, so the one that
// owns it must stay alive until they finish; Dial's outer coroutine does that by holding it as a
// parameter.
struct DialArgs {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<ca::TLSConfig> cfg;
  // Empty means the engine's own client hello, or chrome when reality is set.
  std::optional<tls::ClientHelloID> id;
  std::string get;  // the path to fetch, empty: none
  int dials = 1;
  std::optional<tls::RealityConfig> reality;
  double seconds = 0;  // > 0: the rate loop
};

// The handshake of one dial: REALITY, a browser hello or the engine's default client.
rt::awaitable<Result<tls::engine::ConnPtr>> Handshake(const DialArgs& a, network::ConnPtr raw,
                                                      std::shared_ptr<tls::engine::ClientSessionCache> sessions) {
  // REALITY is tested first because it may come together with a fingerprint, which then only
  // chooses the hello. Of cfg, just ServerName is passed on, so the version, ALPN and CA options
  // play no part on this path.
  if (a.reality) {
    // The lookup is dereferenced without a test, so "chrome" must stay a name that GetFingerprint
    // knows.
    tls::ClientHelloID id = a.id ? *a.id : *tls::GetFingerprint("chrome");
    auto c = co_await tls::GetRealityConn(Background(), raw, a.cfg->ServerName, *a.reality, id);
    co_return c;
  }
  if (a.id) {
    // u is a local so that the client object lives in this coroutine's frame while its handshake
    // is suspended.
    auto u = tls::UClient(raw, a.cfg, *a.id);
    auto c = co_await u->Handshake(Background());
    co_return c;
  }
  tls::engine::ClientOptions opts;
  // This is the only path that hands the session cache on. DialRate passes null here to run
  // without one.
  opts.Sessions = sessions;
  auto c = co_await tls::engine::Client(Background(), raw, a.cfg, std::move(opts));
  co_return c;
}

// "off" depends on the command line, not on the server: it means no configuration list was given.
// With a list, a handshake that succeeds without ECH being accepted counts as rejected.
std::string ECHText(const DialArgs& a, bool accepted) {
  if (a.cfg->EncryptedClientHelloConfigList.empty()) return "off";
  return accepted ? "accepted" : "rejected";
}

// One connection: the handshake, its RESULT line and, with a path, the answer's STATUS.
rt::awaitable<int> DialOnce(const DialArgs& a, std::shared_ptr<tls::engine::ClientSessionCache> sessions) {
  boost::system::error_code ec;
  // Parses literal addresses only; host names are not resolved. The overload with ec reports a bad
  // address there instead of throwing.
  auto addr = boost::asio::ip::make_address(a.host, ec);
  if (ec) co_return Fail("not an IP address: " + a.host);
  auto raw = co_await network::DialTCP(rt::GetExecutor(), {addr, a.port});
  if (!raw.ok()) co_return Fail(std::string(raw.error().Text()));
  // A peer that stalls ends the probe instead of holding it.
  (*raw)->SetDeadline(clock::Now() + std::chrono::seconds(30));
  auto c = co_await Handshake(a, *raw, sessions);
  if (!c.ok()) {
    (*raw)->Close();
    // A rejection has its own error type, which carries the server's retry list. The line keeps
    // the keys of the normal RESULT, with "-" for what is unknown, so a script can parse both in
    // the same way.
    if (auto* r = As<tls::engine::ECHRejectedError>(c.error())) {
      // The outer handshake was finished and refused: what to try next, then the error.
      std::printf("RESULT version=- suite=- group=- alpn=- resumed=0 ech=rejected reality=off retry=%s\n",
                  utils::EncodeBase64(r->RetryConfigList).c_str());
    }
    co_return Fail(std::string(c.error().Text()));
  }
  const auto& s = (*c)->State();
  // "verified" is printed because REALITY was asked for and the handshake returned without an
  // error; no separate flag is read. A zero group and an empty protocol become "-", so no key is
  // left without a value.
  std::printf("RESULT version=%s suite=%s group=%s alpn=%s resumed=%d ech=%s reality=%s\n",
              VersionText(s.Version).c_str(), SuiteText(s.CipherSuite).c_str(),
              s.Group ? tls::engine::GroupName(s.Group) : "-",
              s.NegotiatedProtocol.empty() ? "-" : s.NegotiatedProtocol.c_str(), s.Resumed ? 1 : 0,
              ECHText(a, s.ECHAccepted).c_str(), a.reality ? "verified" : "off");
  std::fflush(stdout);
  if (a.get.empty()) {
    (*c)->Close();
    co_return 0;
  }
  // Host repeats the name used in the handshake, which is the address itself when --sni was not
  // given.
  std::string req = "GET " + a.get + " HTTP/1.1\r\nHost: " + a.cfg->ServerName + "\r\nUser-Agent: tlsprobe\r\n" +
                    "Connection: close\r\n\r\n";
  auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) co_return Fail(std::string(w.err.Text()));
  std::string head;
  std::vector<uint8_t> buf(4096);
  // Only the status line is wanted, so reading stops at the first line end, and the size limit
  // bounds a peer that never sends one. Bytes are appended before the error is looked at, so data
  // that arrives together with the end of the stream still counts.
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
  // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 are "200".
  std::string code = head.substr(head.find(' ') + 1, 3);
  std::printf("STATUS %s\n", code.c_str());
  std::fflush(stdout);
  co_return 0;
}

// Handshakes one after another for a.seconds: connect, handshake, read the server's
// first bytes, close. Failed handshakes are not counted.
rt::awaitable<int> DialRate(const DialArgs& a) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(a.host, ec);
  if (ec) co_return Fail("not an IP address: " + a.host);
  auto sessions = std::make_shared<tls::engine::ClientSessionCache>();
  // The steady clock is not moved by changes to the system time, which would distort the rate.
  auto start = std::chrono::steady_clock::now();
  long n = 0, accepted = 0;
  for (;;) {
    // Time is checked only between dials, so the last one may run over. The rate divides by the
    // time really spent: with --seconds 2, 50 handshakes that end at 2.5 s give 20.0. As a.seconds
    // is above zero here, so is t.
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t >= a.seconds) {
      std::printf("RATE %.1f ACCEPTED %ld\n", n / t, accepted);
      std::fflush(stdout);
      co_return 0;
    }
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {addr, a.port});
    // A failed TCP connection ends the whole run with ERROR, unlike a failed handshake below,
    // which is skipped while its time still counts.
    if (!raw.ok()) co_return Fail(std::string(raw.error().Text()));
    (*raw)->SetDeadline(clock::Now() + std::chrono::seconds(30));
    // No session cache is given, so one round leaves no ticket for the next.
    auto c = co_await Handshake(a, *raw, nullptr);
    if (!c.ok()) {
      (*raw)->Close();
      continue;
    }
    // Counted before the read, so a server that closes without sending still counts; the read's
    // only effect on the rate is the time it takes.
    ++n;
    accepted += (*c)->State().ECHAccepted ? 1 : 0;
    std::vector<uint8_t> buf(8);
    auto r = co_await (*c)->Read(buf);
    (void)r;
    (*c)->Close();
  }
}

// Collects the options as plain strings first and checks them after the loop, so their order does
// not matter. For most of them an empty value is the same as leaving the option out.
int Dial(int argc, char** argv) {
  std::string name, sni, caFile, connect, alpn, minV, maxV, get, echConfig, realityKey, realityShortId, seconds;
  bool insecure = false, fingerprint = false, resume = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument, whatever it looks like, and moves i past it. It returns false when
    // the option is the last argument, which leads to Usage.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--fingerprint") {
      ok = value(name);
      // Kept apart from name so that an empty name is reported as an unknown fingerprint instead
      // of silently using the default client.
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
    } else if (a == "--ech-config") {
      ok = value(echConfig);
    } else if (a == "--reality-public-key") {
      ok = value(realityKey);
    } else if (a == "--reality-short-id") {
      ok = value(realityShortId);
    } else if (a == "--seconds") {
      ok = value(seconds);
    } else if (a == "--insecure") {
      insecure = true;
    } else if (a == "--resume") {
      resume = true;
    } else if (a.rfind("--", 0) != 0 && connect.empty()) {
      // One bare argument is taken as H:P, provided no address has been given yet; a second one is
      // a usage error.
      connect = a;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  DialArgs d;
  // This also makes the address required: an empty string has no colon and fails the split.
  if (!SplitHostPort(connect, d.host, d.port)) return Usage();
  if (insecure && !caFile.empty()) return Fail("--ca and --insecure exclude each other");
  d.cfg = std::make_shared<ca::TLSConfig>();
  // Without --sni the address serves as the name in the handshake and in the Host header.
  d.cfg->ServerName = sni.empty() ? d.host : sni;
  d.cfg->InsecureSkipVerify = insecure;
  d.cfg->NextProtos = SplitComma(alpn);
  // The assignment inside the condition is intended: it stores the version and tests for
  // ParseVersion's 0 in one step. Without the option the field keeps its default.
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
  if (!echConfig.empty()) {
    // Takes the text as ech-keygen prints it after CONFIG, or as a rejection prints it after
    // retry=.
    auto list = utils::DecodeBase64(echConfig);
    if (!list.ok()) return Fail("--ech-config: " + std::string(list.error().Text()));
    d.cfg->EncryptedClientHelloConfigList = *list;
  }
  // Either option switches REALITY on. A short ID alone then fails at the key test, since an empty
  // key is not 32 bytes.
  if (!realityKey.empty() || !realityShortId.empty()) {
    tls::RealityConfig rc;
    auto key = utils::DecodeRawURLBase64(realityKey);
    if (!key.ok() || key->size() != 32) return Fail("--reality-public-key: not 32 bytes of unpadded URL-safe base64");
    std::copy(key->begin(), key->end(), rc.PublicKey.begin());
    // 16 digits make 8 bytes, the whole span, so the length is checked before decoding into it.
    if (realityShortId.size() > 16 ||
        !utils::HexDecode(std::span<uint8_t>(rc.ShortID.data(), 8), realityShortId).ok()) {
      return Fail("--reality-short-id: at most 16 hexadecimal digits");
    }
    d.reality = rc;
  }
  if (!seconds.empty()) {
    char* end = nullptr;
    d.seconds = std::strtod(seconds.c_str(), &end);
    // Written as !(x > 0) rather than x <= 0 so that "nan", which strtod accepts, is refused as
    // well.
    if (end == seconds.c_str() || *end != '\0' || !(d.seconds > 0)) return Fail("--seconds takes a positive number");
  }
  d.get = get;
  d.dials = resume ? 2 : 1;
  // The rate loop takes precedence: --get and --resume have no effect with it. The lambda gets d
  // as a parameter, not a capture, because parameters are copied into the coroutine's frame while
  // captures stay in the lambda object.
  if (d.seconds > 0) return rt::RunSync([](DialArgs d) -> rt::awaitable<int> { co_return co_await DialRate(d); }(d));
  return rt::RunSync([](DialArgs d) -> rt::awaitable<int> {
    // One cache for all the dials of this run; it is what can carry a ticket from the first to the
    // second. A dial that fails stops the loop with its status.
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
struct ServeArgs {
  // Either cfg or reality is set, never both; ServeHandshake chooses by reality.
  std::shared_ptr<const ca::ServerTLSConfig> cfg;             // the plain server
  std::shared_ptr<listener::reality::Builder> reality;        // or the REALITY server
  // Set when an ECH key was loaded. It separates "off" from "rejected" in the ACCEPT line, so with
  // a key a client that offered no ECH also shows as rejected.
  bool ech = false;
  bool showHello = false;
  // A shared pointer, because each connection gets its own copy of ServeArgs and all copies must
  // lock the same mutex to keep their output lines whole.
  std::shared_ptr<std::mutex> out = std::make_shared<std::mutex>();
};

// The handshake of one served connection; null when a REALITY server relayed it to
// its dest.
rt::awaitable<Result<tls::engine::ConnPtr>> ServeHandshake(const ServeArgs& a, network::ConnPtr raw) {
  // There are three outcomes for ServeConn to tell apart: an error, a null connection that was
  // relayed, and a connection ready for HTTP.
  if (a.reality) {
    auto r = co_await a.reality->Handshake(raw);
    if (!r.ok()) co_return r.error();
    // An authenticated client's connection: the TLS connection under the wrapper.
    if (!*r) co_return tls::engine::ConnPtr();
    // The cast gives null if the inner connection is not the engine's type, and ServeConn would
    // then treat it like a relayed one.
    co_return std::dynamic_pointer_cast<tls::engine::Conn>(network::UpstreamConn(**r));
  }
  tls::engine::ServerOptions opts;
  if (a.showHello) {
    // The first record, whole, then handed to the handshake.
    std::vector<uint8_t> buf(16384 + 5);
    size_t have = 0;
    // First wait for the 5-byte record header, then for the length in its bytes 3 and 4, high byte
    // first: 02 00 means 512, so 517 bytes are needed. The length is read only once have is at
    // least 5.
    while (have < 5 || have < 5 + (size_t{buf[3]} << 8 | buf[4])) {
      auto r = co_await raw->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
      have += r.n;
      // The length field can name up to 65535 bytes, more than buf holds, so a full buffer has to
      // end the loop too. What has arrived by then is printed and passed on, even if the record is
      // incomplete.
      if (r.err || have == buf.size()) break;
    }
    buf.resize(have);
    {
      // The lock ends with this block, before the handshake is awaited, so a slow client cannot
      // hold up the output of the others.
      std::lock_guard<std::mutex> g(*a.out);
      std::printf("HELLO %s\n", utils::HexEncode(std::span<const uint8_t>(buf.data(), buf.size())).c_str());
      std::fflush(stdout);
    }
    // These bytes are already gone from the socket. Without them the handshake would start in the
    // middle of the stream.
    opts.Buffered = buf;
  }
  auto c = co_await tls::engine::Server(Background(), raw, a.cfg, std::move(opts));
  co_return c;
}

// a is a reference held across suspensions; the coroutine spawned in Serve keeps the copy it
// refers to. Nothing is returned, so a failed connection leaves just its REFUSED line and the
// server goes on.
rt::awaitable<void> ServeConn(network::ConnPtr raw, const ServeArgs& a) {
  // One fixed point in time, not a limit per read: handshake, request and answer share the 30
  // seconds.
  raw->SetDeadline(clock::Now() + std::chrono::seconds(30));
  auto c = co_await ServeHandshake(a, raw);
  if (!c.ok()) {
    std::lock_guard<std::mutex> g(*a.out);
    std::printf("REFUSED %s\n", std::string(c.error().Text()).c_str());
    std::fflush(stdout);
    raw->Close();
    co_return;
  }
  // The REALITY server relayed this client to its dest, so there is no ACCEPT line and nothing to
  // answer.
  if (!*c) {
    raw->Close();
    co_return;
  }
  const auto& s = (*c)->State();
  {
    std::lock_guard<std::mutex> g(*a.out);
    std::printf("ACCEPT version=%s suite=%s group=%s alpn=%s sni=%s ech=%s reality=%s\n",
                VersionText(s.Version).c_str(), SuiteText(s.CipherSuite).c_str(),
                s.Group ? tls::engine::GroupName(s.Group) : "-",
                s.NegotiatedProtocol.empty() ? "-" : s.NegotiatedProtocol.c_str(),
                s.ServerName.empty() ? "-" : s.ServerName.c_str(),
                !a.ech ? "off" : s.ECHAccepted ? "accepted" : "rejected", a.reality ? "verified" : "off");
    std::fflush(stdout);
  }
  std::string req;
  std::vector<uint8_t> buf(4096);
  // Reads up to the blank line that ends the headers; a body is not waited for. If that line does
  // not come before an error or the size limit, the connection is closed without an answer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    auto r = co_await (*c)->Read(buf);
    req.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  if (req.find("\r\n\r\n") != std::string::npos) {
    // The answer speaks the request's version.
    size_t eol = req.find("\r\n");
    // The version is the last 8 characters of the request line: in "GET / HTTP/1.0" the line end
    // is at 14 and the comparison starts at 6. The eol >= 8 test keeps the unsigned subtraction
    // from wrapping. Anything but 1.0 is answered as 1.1.
    std::string version = eol >= 8 && req.compare(eol - 8, 8, "HTTP/1.0") == 0 ? "HTTP/1.0" : "HTTP/1.1";
    const std::string body = "tlsprobe ok";
    std::string answer = version + " 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  (*c)->Close();
}

// The REALITY server's fallback: the dest dialed directly.
rt::awaitable<Result<network::ConnPtr>> DialDest(std::string address) {
  std::string host;
  uint16_t port = 0;
  boost::system::error_code ec;
  // As for --connect, the dest must be a literal address with a port. The failure goes back to the
  // REALITY server as an error and is not printed here.
  if (!SplitHostPort(address, host, port)) co_return Error::New("fallback: want IP:port");
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) co_return Error::New("fallback: want IP:port");
  auto c = co_await network::DialTCP(rt::GetExecutor(), {ip, port});
  if (!c.ok()) co_return c.error();
  co_return network::ConnPtr(*c);
}

int Serve(int argc, char** argv) {
  std::string listen, certFile, keyFile, echKey, showHello;
  listener::config::RealityConfig rc;
  bool reality = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Here each option takes a value, which is why --show-hello needs its 1; arguments are
    // consumed in pairs.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--cert") {
      certFile = v;
    } else if (a == "--key") {
      keyFile = v;
    } else if (a == "--ech-key") {
      echKey = v;
    } else if (a == "--show-hello") {
      showHello = v;
    } else if (a == "--reality-private-key") {
      rc.PrivateKey = v;
      // Only the private key selects the REALITY server. The other REALITY options just fill rc
      // and do not change the mode.
      reality = true;
    } else if (a == "--reality-dest") {
      rc.Dest = v;
    } else if (a == "--reality-short-id") {
      // May be given several times, like --reality-server-name; each use adds an entry.
      rc.ShortID.push_back(v);
    } else if (a == "--reality-server-name") {
      rc.ServerNames.push_back(v);
    } else {
      return Usage();
    }
  }
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(listen, host, port)) return Usage();
  if (!showHello.empty() && showHello != "0" && showHello != "1") return Fail("--show-hello takes 0 or 1");
  ServeArgs sa;
  sa.showHello = showHello == "1";
  if (reality) {
    if (!certFile.empty() || !keyFile.empty() || !echKey.empty() || sa.showHello) {
      return Fail("a REALITY server takes no --cert, --key, --ech-key or --show-hello");
    }
    // Builder gets DialDest as the way to reach the dest.
    auto b = listener::reality::Builder::Build(rc, DialDest);
    if (!b.ok()) return Fail(std::string(b.error().Text()));
    sa.reality = *b;
  } else {
    if (certFile.empty() || keyFile.empty()) return Usage();
    bool okCert = false, okKey = false;
    std::string certPEM = ReadFile(certFile, okCert), keyPEM = ReadFile(keyFile, okKey);
    if (!okCert) return Fail("cannot read " + certFile);
    if (!okKey) return Fail("cannot read " + keyFile);
    auto pair = ca::X509KeyPair(certPEM, keyPEM);
    if (!pair.ok()) return Fail(std::string(pair.error().Text()));
    auto cfg = std::make_shared<ca::ServerTLSConfig>();
    cfg->Certificates = {*pair};
    // Just the HTTP/1 names, since ServeConn reads and writes plain HTTP/1 text and could not
    // answer h2.
    cfg->NextProtos = {"http/1.1", "http/1.0"};
    if (!echKey.empty()) {
      bool okEch = false;
      std::string echPEM = ReadFile(echKey, okEch);
      if (!okEch) return Fail("cannot read " + echKey);
      auto keys = ech::ReadECHKeys(echPEM);
      if (!keys.ok()) return Fail("ech key: " + std::string(keys.error().Text()));
      // The keys are captured by value because the callback lives on in cfg after this block's
      // keys is gone.
      cfg->GetEncryptedClientHelloKeys = [k = *keys]() -> Result<std::vector<ca::EncryptedClientHelloKey>> {
        return k;
      };
      sa.ech = true;
    }
    sa.cfg = cfg;
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return Fail("not an IP address: " + host);
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {addr, port});
  if (!l.ok()) return Fail(std::string(l.error().Text()));
  // Printed only once the socket is listening, so a script can wait for PORT and then connect.
  // Port() gives the port really bound, which matters when 0 was asked for. The flush is needed
  // since the process goes on running.
  std::printf("LISTEN %s:%u\nPORT %u\n", host.c_str(), static_cast<unsigned>((*l)->Port()),
              static_cast<unsigned>((*l)->Port()));
  std::fflush(stdout);
  return rt::RunSync([](std::shared_ptr<network::TCPListener> l, ServeArgs sa) -> rt::awaitable<int> {
    for (;;) {
      auto raw = co_await l->Accept();
      if (!raw.ok()) co_return Fail(std::string(raw.error().Text()));
      // Not awaited, so the loop returns to Accept while the connection is served. raw and sa are
      // parameters, which puts copies in the new coroutine's frame for ServeConn to refer to. The
      // loop ends only when Accept fails.
      rt::Spawn([](network::ConnPtr raw, ServeArgs sa) -> rt::awaitable<void> { co_await ServeConn(raw, sa); }(
          *raw, sa));
    }
  }(*l, sa));
}

// The first ClientHello a browser sends to 127.0.0.1:port (the listener's side of
// the capture), as the handshake message.
std::string Grab(int port, int seconds) {
  // Uses plain blocking sockets, outside the runtime. The result is empty when the port cannot be
  // bound or no browser connects in time, and is cut short if the connection ends early. Nothing
  // is sent back, so the browser's handshake does not complete.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return "";
  // On Linux a receive timeout on a listening socket also limits accept, so a browser that fails
  // to start does not leave the capture waiting for good.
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
      // The casts matter: where char is signed, a byte from 0x80 up would become negative and
      // spoil the length.
      size_t len = static_cast<uint8_t>(raw[3]) << 8 | static_cast<uint8_t>(raw[4]);
      if (raw.size() < 5 + len) break;
      // A handshake message may be spread over several records, so their contents are joined
      // without the 5-byte headers.
      hs += raw.substr(5, len);
      raw.erase(0, 5 + len);
    }
    if (hs.size() >= 4) {
      // A handshake message starts with a type byte and a 3-byte length: 01 00 02 00 means 512
      // bytes more, 516 in all. Whatever follows in the same record is cut off.
      size_t len = static_cast<uint8_t>(hs[1]) << 16 | static_cast<uint8_t>(hs[2]) << 8 | static_cast<uint8_t>(hs[3]);
      if (hs.size() >= 4 + len) {
        hs.resize(4 + len);
        break;
      }
    }
    ssize_t n = ::read(c, buf, sizeof buf);
    // Covers the end of the stream, an error and the timeout alike.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(c);
  return hs;
}

// Returns the command's stdout without trailing newlines and spaces, so that it can be put into
// another command line or a comment. The exit status is ignored; a command that cannot be started
// gives an empty string.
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

// Runs in two passes. The first starts this program again inside a new network namespace; the
// second, known by the environment variable, does the capture there.
int Capture(const std::string& browser, char* self) {
  // The name becomes part of shell commands below, so this test has to come before any of them.
  if (browser != "chromium" && browser != "firefox-esr") return Usage();
  // Inside the namespace: the listener, then the browser.
  if (std::getenv("TLSPROBE_IN_NETNS") == nullptr) {
    // unshare -r maps the user to root in a new user namespace, which allows the rest without real
    // privileges, and -n gives an empty network. Its loopback starts out down, hence the ip
    // command before the second pass.
    std::string cmd = std::string("unshare -rn sh -c 'ip link set lo up && TLSPROBE_IN_NETNS=1 ") + self +
                      " capture " + browser + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  // The browser commands below have the same number written in their URLs, so change them
  // together.
  const int port = 8443;
  // A new, empty profile directory holds no sessions or settings from earlier runs that could
  // alter the hello.
  std::string dir = Run("mktemp -d");
  std::string browse;
  if (browser == "chromium") {
    // The rule maps the name to loopback, so the browser has a real host name to put into its
    // hello. timeout ends a browser that would otherwise keep waiting for a page.
    browse = "timeout 20 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir=" + dir +
             " --host-resolver-rules='MAP fp.test 127.0.0.1' --dump-dom https://fp.test:8443/ >/dev/null 2>&1";
  } else {
    // Firefox gets the same mapping through a preference in user.js, which therefore has to be
    // written before it starts. HOME is redirected too, so files kept there stay inside the
    // temporary directory.
    browse = "echo 'user_pref(\"network.dns.localDomains\", \"fp.test\");' > " + dir + "/user.js; HOME=" + dir +
             " timeout 30 firefox-esr --headless --no-remote --profile " + dir + " --screenshot " + dir +
             "/shot.png https://fp.test:8443/ >/dev/null 2>&1";
  }
  // std::system blocks until the browser exits, while Grab has to accept its connection meanwhile,
  // hence the thread.
  std::thread b([&] { std::system(browse.c_str()); });
  std::string hello = Grab(port, 30);
  // Must come before the directory is removed, since the browser still uses it, and before any
  // return, since destroying a thread that has not been joined ends the program.
  b.join();
  std::system(("rm -rf " + dir).c_str());
  std::string version = Run(browser + " --version 2>/dev/null");
  if (hello.empty()) {
    std::fprintf(stderr, "no ClientHello from %s\n", version.c_str());
    return 1;
  }
  // A view into hello, not a copy, so hello must stay unchanged while h and the readers are in
  // use.
  tls::engine::ByteView h(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  std::printf("// %s, captured on loopback.\n// ja3 %s\n// ja4 %s\n", version.c_str(), tls::JA3Text(h).c_str(),
              tls::JA4(h).c_str());
  // The ClientHelloSpec as data: suites, then each extension type with its body as sent.
  tls::engine::Reader r(h.subspan(4));
  tls::engine::ByteView v, sid, suites, comp, exts;
  // The fields in wire order: 2 bytes of version and 32 of random make 34, then the session id,
  // suites, compression methods and extensions, with length prefixes of 1, 2, 1 and 2 bytes.
  if (!r.Take(34, v) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) || !r.Vec(2, exts)) return 1;
  std::printf("s.CipherSuites = {");
  tls::engine::Reader cs(suites);
  uint16_t x;
  // Browsers choose GREASE values at random for each connection. Printing them all as 0x0a0a lets
  // two captures be compared.
  for (bool first = true; cs.U16(x); first = false) std::printf("%s0x%04x", first ? "" : ", ", tls::engine::IsGrease(x) ? 0x0a0a : x);
  std::printf("};\ns.Extensions = {\n");
  tls::engine::Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    tls::engine::ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return 1;
    // A body over 64 bytes is left out and shown as an empty string; the size in the trailing
    // comment tells it from an extension that really is empty.
    std::printf("    {0x%04x, \"%s\"},  // %zu bytes\n", tls::engine::IsGrease(type) ? 0x0a0a : type,
                body.size() > 64 ? "" : utils::HexEncode(body).c_str(), body.size());
  }
  std::printf("};\n");
  return 0;
}

int RealityKeygen() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  // Each step runs only if the one before succeeded. The context is freed on both outcomes, which
  // OpenSSL allows for null.
  bool ok = c != nullptr && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_keygen(c, &k) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return Fail("reality-keygen: no X25519 key");
  uint8_t priv[32], pub[32];
  // n goes in as the buffer's size and comes back as the length written, so it is set again before
  // the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  auto url = [](const uint8_t* p) {
    // 32 bytes encode to 44 characters, the last of them one "=" of padding; keeping 43 drops it.
    // Swapping the two special characters then gives the form that Dial decodes for
    // --reality-public-key.
    std::string b = utils::EncodeBase64(std::string(reinterpret_cast<const char*>(p), 32)).substr(0, 43);
    for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return b;
  };
  // Held in a variable instead of being passed straight to printf, so that the text can be wiped
  // below along with the raw key.
  std::string privText = url(priv);
  std::printf("PRIVATE %s\nPUBLIC %s\n", privText.c_str(), url(pub).c_str());
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not
  // read again.
  OPENSSL_cleanse(priv, sizeof(priv));
  OPENSSL_cleanse(privText.data(), privText.size());
  return 0;
}

int EchKeygen(int argc, char** argv) {
  // The exact count makes --public-name required and leaves no room for other arguments.
  if (argc != 4 || std::string(argv[2]) != "--public-name") return Usage();
  auto key = ech::GenerateECHKey(argv[3]);
  if (!key.ok()) return Fail(std::string(key.error().Text()));
  // The PEM is what serve reads through --ech-key, and CONFIG is what dial takes as --ech-config.
  // The format adds no line break between them, so CONFIG starts its own line only if the PEM text
  // ends with one.
  std::printf("%sCONFIG %s\n", ech::MarshalECHKeysPEM({*key}).c_str(),
              utils::EncodeBase64(ech::ECHConfigList({*key})).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The one command without an argument, so it is handled before the count test, which then
  // guarantees argv[2] for the others. Given extra arguments, it ends in Usage.
  if (argc == 2 && std::string(argv[1]) == "reality-keygen") return RealityKeygen();
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if (cmd == "hello") return Hello(argv[2]);
  if (cmd == "dial") return Dial(argc, argv);
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "ech-keygen") return EchKeygen(argc, argv);
  // argv[0] is passed because Capture starts this program again through a shell, so it must still
  // lead to the same binary from there.
  if (cmd == "capture") return Capture(argv[2], argv[0]);
  return Usage();
}
