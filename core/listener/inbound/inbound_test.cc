// Named inbounds: the base record's checks and address list, the user stores, the
// record comparison, the parse of "listeners" entries, the local kinds on real
// loopback sockets, and the two reconciliations (named inbounds over fakes, port
// forwards over real sockets) with their log lines.
#include "core/listener/inbound/inbound.h"
#include "core/listener/inbound/tun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "core/common/network/loopback_testing.h"
#include "core/component/auth/authenticator.h"
#include "core/listener/auth/auth.h"
#include "core/listener/parse.h"
#include "core/listener/patch.h"
#include "core/tunnel/testing.h"

namespace core::listener::inbound {
namespace inbound_test {

using core::tunnel::testing::CaptureLog;
using core::tunnel::testing::Lines;
namespace lt = core::network::testing;

Result<constant::InboundListenerPtr> Parse(const std::string& yaml) {
  auto v = structure::ParseYAML(yaml);
  if (!v) return v.error();
  return ParseListener(*v);
}

constant::InboundListenerPtr MustParse(const std::string& yaml) {
  auto l = Parse(yaml);
  EXPECT_TRUE(l.ok()) << yaml << ": " << (l.ok() ? "" : l.error().Text());
  return l.ok() ? *l : nullptr;
}

std::string ParseError(const std::string& yaml) {
  auto l = Parse(yaml);
  return l.ok() ? std::string("<parsed>") : std::string(l.error().Text());
}

TEST(BaseOption, PortListsAndAddresses) {
  std::string many28, many29;
  for (int i = 1; i <= 28; ++i) many28 += (i > 1 ? "," : "") + std::to_string(i);
  many29 = many28 + ",29";
  struct Case {
    std::string listen, port, want;
  } cases[] = {
      {"127.0.0.1", "8000-7998", "127.0.0.1:7998,127.0.0.1:7999,127.0.0.1:8000"},
      {"127.0.0.1", "80,80", "127.0.0.1:80,127.0.0.1:80"},
      {"127.0.0.1", "1/2/3", "127.0.0.1:1,127.0.0.1:2,127.0.0.1:3"},
      {"::1", "7890,7892-7893", "[::1]:7890,[::1]:7892,[::1]:7893"},
      {"127.0.0.1", "", "127.0.0.1:0"},
      {"127.0.0.1", "*", "127.0.0.1:0"},
      {"", "", "0.0.0.0:0"},
      {"127.0.0.1", "65534-65535", "127.0.0.1:65534,127.0.0.1:65535"},
      {"127.0.0.1", many29, "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"127.0.0.1", "1-2-3", "invalid range: 1-2-3"},
      {"127.0.0.1", "70000", "invalid range: 70000"},
      {"127.0.0.1", "80-70000", "invalid range: 80-70000"},
      {"localhost", "80", "ParseAddr(\"localhost\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    BaseOption o{"in", c.listen, c.port, "", ""};
    auto parts = NewBase(o);
    const std::string got = parts ? RawAddressOf(parts->listenAddr, parts->ports) : std::string(parts.error().Text());
    EXPECT_EQ(got, c.want) << c.listen << " " << c.port;
  }
  BaseOption o{"in", "127.0.0.1", many28, "", ""};
  auto parts = NewBase(o);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->ports.size(), 28u);
  // An empty listen address is written back into the record, so Equal sees it.
  BaseOption empty{"in", "", "", "", ""};
  ASSERT_TRUE(NewBase(empty).ok());
  EXPECT_EQ(empty.Listen, "0.0.0.0");
}

TEST(AuthUsers, StoreByState) {
  // Absent: the global store itself, which follows later changes of the global users.
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::GlobalAuthStore());
  // Empty: never authenticates.
  auto none = GetAuthStore(std::vector<AuthUser>{});
  EXPECT_EQ(none, auth::NoAuthStore());
  EXPECT_EQ(none->Authenticator(), nullptr);
  // Own users: the last password of a name wins.
  auto own = GetAuthStore(std::vector<AuthUser>{{"bob", "one"}, {"bob", "two"}});
  ASSERT_NE(own->Authenticator(), nullptr);
  EXPECT_NE(own, auth::GlobalAuthStore());
  EXPECT_TRUE(own->Authenticator()->Verify("bob", "two"));
  EXPECT_FALSE(own->Authenticator()->Verify("bob", "one"));
}

TEST(ParseListener, ErrorsAndUnavailableKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{type: 5, name: a}", "missing type"},
      {"{type: Socks, name: a}", "unsupport proxy type: Socks"},
      {"{type: shadowsocks, name: a, port: 1, cipher: none}", "'' has unset fields: password"},
      {"{type: trojan, name: a}", "'' has unset fields: users"},
      {"{type: trojan, name: a, users: [{username: u}]}", "'users[0]' has unset fields: password"},
      {"{type: snell, name: a}", "listener type snell is not available in this build"},
      {"{type: vless, name: a}", "'' has unset fields: users"},
      {"{type: vless, name: a, users: [{flow: x}]}", "'users[0]' has unset fields: uuid"},
      {"{type: vmess, name: a, port: 1}", "'' has unset fields: users"},
      {"{type: vmess, name: a, port: 1, users: [{username: u}]}", "'users[0]' has unset fields: uuid"},
      {"{type: tun, port: 1}", "'' has unset fields: name"},
      {"{type: tun, name: a, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: http, port: 1}", "'' has unset fields: name"},
      {"{type: tunnel, name: a, network: [tcp]}", "'' has unset fields: target"},
      {"{type: http, name: a, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: http, name: a, port: 1-2-3}", "invalid range: 1-2-3"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(ParseError(yaml), want) << yaml;
}

TEST(ParseListener, DefaultsWeakTypingAndUnderscores) {
  auto socks = MustParse("{type: socks, name: s, port: 7890}");
  auto mixedOff = MustParse("{type: mixed, name: m, udp: false}");
  auto tproxy = MustParse("{type: tproxy, name: t}");
  auto http = MustParse("{type: http, name: h, private_key: k, port: 80}");
  ASSERT_TRUE(socks && mixedOff && tproxy && http);
  EXPECT_TRUE(std::dynamic_pointer_cast<const SocksOption>(socks->Config())->UDP);
  EXPECT_FALSE(std::dynamic_pointer_cast<const SocksOption>(mixedOff->Config())->UDP);
  EXPECT_TRUE(std::dynamic_pointer_cast<const TProxyOption>(tproxy->Config())->UDP);
  auto h = std::dynamic_pointer_cast<const HTTPOption>(http->Config());
  EXPECT_EQ(h->PrivateKey, "k");  // "_" read as "-"
  EXPECT_EQ(h->Base_.Port, "80");  // a number read as text
  EXPECT_EQ(socks->RawAddress(), "0.0.0.0:7890");
  EXPECT_EQ(socks->Name(), "s");
}

// The shadowsocks kind: "udp" on unless given, the server record filled from
// the keys and the listen address list; without a server maker it does not listen.
TEST(ParseListener, ShadowsocksRecord) {
  auto on = MustParse("{type: shadowsocks, name: s, port: 1000-1001, listen: 127.0.0.1, cipher: aes-128-gcm, password: pw, "
                      "mux-option: {padding: true}, simple-obfs: {enable: true, mode: tls}}");
  auto off = MustParse("{type: shadowsocks, name: s, cipher: none, password: x, udp: false}");
  ASSERT_TRUE(on && off);
  auto ss = std::dynamic_pointer_cast<ShadowSocks>(on);
  ASSERT_NE(ss, nullptr);
  const config::ShadowsocksServer& r = ss->ServerRecord();
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Listen, "127.0.0.1:1000,127.0.0.1:1001");
  EXPECT_EQ(r.Cipher, "aes-128-gcm");
  EXPECT_EQ(r.Password, "pw");
  EXPECT_TRUE(r.Udp);
  EXPECT_TRUE(r.MuxOption.Padding);
  EXPECT_TRUE(r.SimpleObfs.Enable);
  EXPECT_EQ(r.SimpleObfs.Mode, "tls");
  EXPECT_FALSE(std::dynamic_pointer_cast<ShadowSocks>(off)->ServerRecord().Udp);
  EXPECT_EQ(ss->Address(), "");
  EXPECT_EQ(ss->Listen(nullptr).Text(), "listener type shadowsocks is not available in this build");
}

// The trojan kind: users in order (a missing name is empty), the TLS keys,
// the Shadowsocks layer and the rest copied into the server record; Equal
// sees the order of the users.
TEST(ParseListener, TrojanRecord) {
  const std::string entry =
      "{type: trojan, name: t, port: 443, listen: 127.0.0.1, users: [{username: a, password: p1}, {password: p2}], "
      "ws-path: /ws, grpc-service-name: svc, certificate: c.pem, private-key: k.pem, client-auth-type: request, "
      "allow-insecure: true, ss-option: {enabled: true, password: s}, mux-option: {padding: true}}";
  auto t = MustParse(entry);
  ASSERT_TRUE(t);
  auto tr = std::dynamic_pointer_cast<Trojan>(t);
  ASSERT_NE(tr, nullptr);
  const config::TrojanServer& r = tr->ServerRecord();
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Listen, "127.0.0.1:443");
  ASSERT_TRUE(r.Users.has_value());
  ASSERT_EQ(r.Users->size(), 2u);
  EXPECT_EQ((*r.Users)[0].Username, "a");
  EXPECT_EQ((*r.Users)[1].Username, "");
  EXPECT_EQ((*r.Users)[1].Password, "p2");
  EXPECT_EQ(r.WsPath, "/ws");
  EXPECT_EQ(r.GrpcServiceName, "svc");
  EXPECT_EQ(r.Certificate, "c.pem");
  EXPECT_EQ(r.PrivateKey, "k.pem");
  EXPECT_EQ(r.ClientAuthType, "request");
  EXPECT_TRUE(r.AllowInsecure);
  EXPECT_TRUE(r.TrojanSSOption.Enabled);
  EXPECT_EQ(r.TrojanSSOption.Password, "s");
  EXPECT_TRUE(r.MuxOption.Padding);
  EXPECT_EQ(tr->Address(), "");
  auto same = MustParse(entry);
  auto swapped = MustParse(
      "{type: trojan, name: t, port: 443, listen: 127.0.0.1, users: [{password: p2}, {username: a, password: p1}], "
      "ws-path: /ws, grpc-service-name: svc, certificate: c.pem, private-key: k.pem, client-auth-type: request, "
      "allow-insecure: true, ss-option: {enabled: true, password: s}, mux-option: {padding: true}}");
  EXPECT_TRUE(t->Config()->Equal(*same->Config()));
  EXPECT_FALSE(t->Config()->Equal(*swapped->Config()));
}

TEST(ParseListener, VlessRecord) {
  const std::string entry =
      "{type: vless, name: v, port: 443, listen: 127.0.0.1, users: [{username: a, uuid: u1, flow: xtls-rprx-vision}], "
      "decryption: none, ws-path: /ws, grpc-service-name: svc, allow-insecure: true, "
      "xhttp-config: {path: /x, host: h.test, mode: stream-up, x-padding-bytes: 100-1000, no-sse-header: true, "
      "sc-max-each-post-bytes: '1000000'}}";
  auto v = MustParse(entry);
  ASSERT_TRUE(v);
  auto vl = std::dynamic_pointer_cast<Vless>(v);
  ASSERT_NE(vl, nullptr);
  const config::VlessServer& r = vl->ServerRecord();
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Listen, "127.0.0.1:443");
  ASSERT_EQ(r.Users->size(), 1u);
  EXPECT_EQ((*r.Users)[0].Flow, "xtls-rprx-vision");
  EXPECT_EQ((*r.Users)[0].UUID, "u1");
  EXPECT_EQ(r.Decryption, "none");
  EXPECT_EQ(r.WsPath, "/ws");
  EXPECT_EQ(r.GrpcServiceName, "svc");
  EXPECT_TRUE(r.AllowInsecure);
  EXPECT_EQ(r.XHTTPConfig.Path, "/x");
  EXPECT_EQ(r.XHTTPConfig.Host, "h.test");
  EXPECT_EQ(r.XHTTPConfig.Mode, "stream-up");
  EXPECT_EQ(r.XHTTPConfig.XPaddingBytes, "100-1000");
  EXPECT_TRUE(r.XHTTPConfig.NoSSEHeader);
  EXPECT_EQ(r.XHTTPConfig.ScMaxEachPostBytes, "1000000");
  auto same = MustParse(entry);
  EXPECT_TRUE(v->Config()->Equal(*same->Config()));
  auto other = MustParse(
      "{type: vless, name: v, port: 443, listen: 127.0.0.1, users: [{username: a, uuid: u1}], decryption: none, "
      "ws-path: /ws, grpc-service-name: svc, allow-insecure: true, xhttp-config: {path: /x, host: h.test, "
      "mode: stream-up, x-padding-bytes: 100-1000, no-sse-header: true, sc-max-each-post-bytes: '1000000'}}");
  EXPECT_FALSE(v->Config()->Equal(*other->Config()));
}

TEST(ParseListener, TunEntryDefaultsAndItsDeviceKeys) {
  auto bare = MustParse("{type: tun, name: t}");
  ASSERT_TRUE(bare);
  const auto& t = std::dynamic_pointer_cast<const TunOption>(bare->Config())->Tun;
  // Always on; every switch off until given; the stack and the hijack list defaulted.
  EXPECT_TRUE(t.Enable);
  EXPECT_FALSE(t.AutoRoute);
  EXPECT_FALSE(t.AutoDetectInterface);
  EXPECT_EQ(t.Stack, constant::TunGvisor);
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(bare->RawAddress(), "0.0.0.0:0");  // "listen" and "port" only checked
  auto full = MustParse(
      "{type: tun, name: t, stack: System, device: t1, auto_route: true, mtu: 1500, dns-hijack: [],"
      " inet4-address: [198.19.0.1/30], route-address: [10.0.0.0/8]}");
  ASSERT_TRUE(full);
  const auto& f = std::dynamic_pointer_cast<const TunOption>(full->Config())->Tun;
  EXPECT_EQ(f.Stack, constant::TunSystem);
  EXPECT_EQ(f.Device, "t1");
  EXPECT_TRUE(f.AutoRoute);  // "_" read as "-"
  EXPECT_EQ(f.MTU, 1500u);
  EXPECT_EQ(f.DNSHijack, std::vector<std::string>{});  // a given list replaces the default
  ASSERT_TRUE(f.Inet4Address && f.Inet4Address->size() == 1);
  EXPECT_EQ((*f.Inet4Address)[0].String(), "198.19.0.1/30");
  EXPECT_EQ(ParseError("{type: tun, name: t, stack: lwip}").empty(), false);
  // A changed device key restarts; the same entry in another key order does not.
  auto again = MustParse("{name: t, type: tun}");
  EXPECT_TRUE(bare->Config()->Equal(*again->Config()));
  EXPECT_FALSE(bare->Config()->Equal(*MustParse("{type: tun, name: t, mtu: 1400}")->Config()));
}

TEST(Option, EqualComparesTheWholeRecordAndTheKind) {
  auto same = [](const std::string& a, const std::string& b) {
    auto x = MustParse(a), y = MustParse(b);
    return x && y && x->Config()->Equal(*y->Config());
  };
  EXPECT_TRUE(same("{type: socks, name: a, port: 1, users: [{username: u, password: p}]}",
                   "{port: 1, users: [{password: p, username: u}], name: a, type: socks}"));
  // List order counts.
  EXPECT_FALSE(same("{type: tunnel, name: a, network: [tcp, udp], target: '1.1.1.1:53'}",
                    "{type: tunnel, name: a, network: [udp, tcp], target: '1.1.1.1:53'}"));
  // Absent users (the global ones) are not an empty list (nobody).
  EXPECT_FALSE(same("{type: http, name: a}", "{type: http, name: a, users: []}"));
  // "listen" empty is "0.0.0.0" once built.
  EXPECT_TRUE(same("{type: http, name: a}", "{type: http, name: a, listen: 0.0.0.0}"));
  // The kind counts: a socks entry changed to mixed restarts.
  EXPECT_FALSE(same("{type: socks, name: a}", "{type: mixed, name: a}"));
  EXPECT_FALSE(same("{type: socks, name: a}", "{type: socks, name: a, proxy: DIRECT}"));
  // The record's text by field names, absent lists null, nested records written.
  auto r = MustParse("{type: redir, name: r, port: 5}");
  EXPECT_EQ(std::dynamic_pointer_cast<const Option>(r->Config())->optionToString(),
            R"({"NameStr":"r","Listen":"0.0.0.0","Port":"5","SpecialRules":"","SpecialProxy":""})");
  auto hs = MustParse("{type: http, name: h, listen: 127.0.0.1}");
  EXPECT_EQ(std::dynamic_pointer_cast<const Option>(hs->Config())->optionToString(),
            R"({"NameStr":"h","Listen":"127.0.0.1","Port":"","SpecialRules":"","SpecialProxy":"","Users":null,)"
            R"("Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"",)"
            R"("RealityConfig":{"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,"MaxTimeDifference":0,)"
            R"("Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
            R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}}})");
}

// The option groups of the server kinds: required keys when their map is present,
// the record text independent of a map's insertion order, and Build's fresh copies.
TEST(OptionGroups, DecodeRenderAndBuild) {
  auto decode = [](const std::string& yaml, ShadowTLS& out) {
    auto v = structure::ParseYAML(yaml);
    return v ? structure::InboundDecoder().Decode(*v, &out) : v.error();
  };
  ShadowTLS missing;
  EXPECT_EQ(decode("{version: 3}", missing).Text(), "'' has unset fields: enable");
  ShadowTLS noDest;
  EXPECT_EQ(decode("{enable: true, handshake: {proxy: p}}", noDest).Text(), "'handshake' has unset fields: dest");
  ShadowTLS a, b;
  ASSERT_FALSE(decode("{enable: true, handshake-for-server-name: {z.test: {dest: 'z:443'}, a.test: {dest: 'a:443'}}}", a));
  ASSERT_FALSE(decode("{enable: true, handshake_for_server_name: {a.test: {dest: 'a:443'}, z.test: {dest: 'z:443'}}}", b));
  EXPECT_EQ(json::Marshal(a), json::Marshal(b));
  EXPECT_NE(json::Marshal(a).find(R"("Users":null)"), std::string::npos);
  config::ShadowTLS built = a.Build();
  EXPECT_FALSE(built.Users.has_value());  // an absent list stays absent
  (*a.HandshakeForServerName)["a.test"].Dest = "changed:443";
  EXPECT_EQ(built.HandshakeForServerName->at("a.test").Dest, "a:443");

  KcpTun k;
  auto v = structure::ParseYAML("{enable: true, key: s, sndwnd: 1024, nc: 1}");
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(structure::InboundDecoder().Decode(*v, &k));
  const config::KcpTun kb = k.Build();
  EXPECT_TRUE(kb.Enable);
  EXPECT_EQ(kb.Key, "s");
  EXPECT_EQ(kb.SndWnd, 1024);
  EXPECT_EQ(kb.NoCongestion, 1);
  MuxOption m;
  auto mv = structure::ParseYAML("{padding: true, brutal: {enabled: true, up: '10 Mbps'}}");
  ASSERT_FALSE(structure::InboundDecoder().Decode(*mv, &m));
  json::Writer w;
  config::WriteMux(w, m.Build());
  EXPECT_EQ(w.Take(), R"({"padding":true,"brutal":{"enabled":true,"up":"10 Mbps"}})");
}

// ---- the local kinds on loopback ----

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? c : c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// Two consecutive free loopback ports.
uint16_t FreePair() {
  for (int i = 0; i < 200; ++i) {
    uint16_t p = lt::FreeLoopbackPort();
    // The second port is reserved too: free a moment ago is not enough while other
    // test processes draw ports, and one of them could take it before the test binds it.
    if (p < 65535 && lt::ReserveLoopbackPort(static_cast<uint16_t>(p + 1)) &&
        lt::CanBindLoopback(p + 1, SOCK_STREAM) && lt::CanBindLoopback(p + 1, SOCK_DGRAM)) {
      return p;
    }
  }
  return 0;
}

// A listening socket on 127.0.0.1:port, or -1.
int Hold(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = lt::LoopbackAddress(port);
  // A connection of an earlier listener on the port, left in TIME_WAIT, does not stop
  // the bind (as it does not stop CanBindLoopback); the listener still holds the port.
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LocalKinds, SocksOnARangeOpensStreamAndUDPPerPort) {
  const uint16_t p = FreePair();
  ASSERT_NE(p, 0);
  auto l = MustParse("{type: socks, name: s, listen: 127.0.0.1, port: '" + std::to_string(p) + "-" +
                     std::to_string(p + 1) + "'}");
  ASSERT_TRUE(l);
  std::vector<log::Event> logs;
  logs = CaptureLog([&] { ASSERT_FALSE(l->Listen(nullptr)); });
  const std::string both = "127.0.0.1:" + std::to_string(p) + ",127.0.0.1:" + std::to_string(p + 1);
  EXPECT_EQ(l->Address(), both);
  EXPECT_EQ(Lines(logs, log::LogLevel::Info), std::vector<std::string>{"SOCKS[s] proxy listening at: " + both});
  for (uint16_t port : {p, static_cast<uint16_t>(p + 1)}) {
    EXPECT_TRUE(lt::CanConnectLoopback(port));
    EXPECT_FALSE(lt::CanBindLoopback(port, SOCK_DGRAM)) << "no UDP half on " << port;
  }
  EXPECT_FALSE(l->Close());
  for (uint16_t port : {p, static_cast<uint16_t>(p + 1)}) {
    EXPECT_TRUE(lt::CanBindLoopback(port, SOCK_STREAM));
    EXPECT_TRUE(lt::CanBindLoopback(port, SOCK_DGRAM));
  }
}

TEST(LocalKinds, ABusySecondPortFailsTheWholeInboundAndFreesTheFirst) {
  const uint16_t p = FreePair();
  ASSERT_NE(p, 0);
  const int holder = Hold(static_cast<uint16_t>(p + 1));
  ASSERT_GE(holder, 0);
  auto l = MustParse("{type: mixed, name: m, listen: 127.0.0.1, port: '" + std::to_string(p) + "," +
                     std::to_string(p + 1) + "'}");
  ASSERT_TRUE(l);
  Error e = l->Listen(nullptr);
  EXPECT_NE(e.Text().find("address already in use"), std::string::npos) << e.Text();
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_STREAM));
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_DGRAM));
  ::close(holder);
}

TEST(LocalKinds, TunnelAddressesTProxyAndUnknownNetworks) {
  const uint16_t p = FreePair();
  ASSERT_NE(p, 0);
  const std::string a = "127.0.0.1:" + std::to_string(p), b = "127.0.0.1:" + std::to_string(p + 1);
  auto t = MustParse("{type: tunnel, name: t, listen: 127.0.0.1, port: '" + std::to_string(p) + "," +
                     std::to_string(p + 1) + "', network: [tcp, udp, TCP], target: '127.0.0.1:9'}");
  ASSERT_TRUE(t);
  auto logs = CaptureLog([&] { ASSERT_FALSE(t->Listen(nullptr)); });
  const std::string want = "tcp://" + a + ",tcp://" + b + ",udp://" + a + ",udp://" + b;
  EXPECT_EQ(t->Address(), want);
  EXPECT_EQ(Lines(logs, log::LogLevel::Warning), (std::vector<std::string>{"unknown network type: TCP, passed",
                                                                 "unknown network type: TCP, passed"}));
  EXPECT_EQ(Lines(logs, log::LogLevel::Info), std::vector<std::string>{"Tunnel[t](127.0.0.1:9)proxy listening at: " + want});
  EXPECT_FALSE(t->Close());

  auto none = MustParse("{type: tunnel, name: n, listen: 127.0.0.1, network: [], target: '127.0.0.1:9'}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Listen(nullptr));
  EXPECT_EQ(none->Address(), "");

  auto tp = MustParse("{type: tproxy, name: tp, listen: 127.0.0.1, port: " + std::to_string(p) + "}");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->Listen(nullptr).Text(), "not supported on current platform");
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_STREAM));

  // Without a port: one system-chosen port, which Address shows and RawAddress does not.
  auto h = MustParse("{type: http, name: h, listen: 127.0.0.1}");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Listen(nullptr));
  EXPECT_EQ(h->RawAddress(), "127.0.0.1:0");
  EXPECT_NE(PortOf(h->Address()), 0);
  EXPECT_FALSE(h->Close());
}

// ---- reconciliation of named inbounds ----

struct Journal {
  std::vector<std::string> events;
  std::set<std::string> busy;  // addresses that fail to listen
  std::set<std::string> held;  // addresses listened on
};

class FakeConfig final : public constant::InboundConfig {
 public:
  FakeConfig(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  bool Equal(const constant::InboundConfig& o) const override {
    auto* f = dynamic_cast<const FakeConfig*>(&o);
    return f != nullptr && f->text_ == text_;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_, text_;
};

class FakeInbound final : public constant::InboundListener {
 public:
  FakeInbound(Journal& j, std::string name, std::string addr, std::string text)
      : j_(j), name_(std::move(name)), addr_(std::move(addr)), config_(std::make_shared<FakeConfig>(name_, text)) {}
  std::string Address() const override { return addr_; }
  Error Close() override {
    j_.events.push_back("close " + name_);
    j_.held.erase(addr_);
    return {};
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::InboundHandlerPtr) override {
    if (j_.busy.count(addr_) != 0 || j_.held.count(addr_) != 0) return Errorf("listen tcp %s: bind: address already in use", addr_);
    j_.events.push_back("listen " + name_);
    j_.held.insert(addr_);
    return {};
  }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return addr_; }

 private:
  Journal& j_;
  std::string name_, addr_;
  constant::InboundConfigPtr config_;
};

TEST(PatchInboundListeners, ReloadScenarios) {
  Journal j;
  Inbounds table;
  using Desired = std::map<std::string, constant::InboundListenerPtr>;
  auto in = [&](std::string name, std::string addr, std::string text) {
    return std::make_shared<FakeInbound>(j, std::move(name), std::move(addr), std::move(text));
  };
  auto patch = [&](Desired d) {
    auto logs = CaptureLog([&] { table.PatchInboundListeners(d, nullptr, true); });
    return Lines(logs, log::LogLevel::Error);
  };
  auto take = [&] { return std::exchange(j.events, {}); };
  using V = std::vector<std::string>;

  EXPECT_EQ(patch({{"a", in("a", "A", "1")}, {"b", in("b", "B", "1")}}), V{});
  EXPECT_EQ(take(), (V{"listen a", "listen b"}));
  // The same configuration again: nothing happens, nothing is logged.
  EXPECT_EQ(patch({{"a", in("a", "A", "1")}, {"b", in("b", "B", "1")}}), V{});
  EXPECT_EQ(take(), V{});
  // One option changed: only that inbound restarts.
  EXPECT_EQ(patch({{"a", in("a", "A", "2")}, {"b", in("b", "B", "1")}}), V{});
  EXPECT_EQ(take(), (V{"close a", "listen a"}));
  // Renamed on the same address: the new name fails while the old holds it, the old is
  // dropped; the next reload starts the new name.
  EXPECT_EQ(patch({{"a", in("a", "A", "2")}, {"c", in("c", "B", "1")}}),
            V{"Listener c listen err: listen tcp B: bind: address already in use"});
  EXPECT_EQ(take(), V{"close b"});
  EXPECT_EQ(patch({{"a", in("a", "A", "2")}, {"c", in("c", "B", "1")}}), V{});
  EXPECT_EQ(take(), V{"listen c"});
  // A changed entry whose address is busy fails; going back starts it again.
  j.busy.insert("Z");
  EXPECT_EQ(patch({{"a", in("a", "Z", "3")}, {"c", in("c", "B", "1")}}),
            V{"Listener a listen err: listen tcp Z: bind: address already in use"});
  EXPECT_EQ(take(), V{"close a"});
  EXPECT_EQ(table.Running().count("a"), 0u);
  EXPECT_EQ(patch({{"a", in("a", "A", "2")}, {"c", in("c", "B", "1")}}), V{});
  EXPECT_EQ(take(), V{"listen a"});
  // Without drop, names that went away keep running; with drop they are closed.
  table.PatchInboundListeners({}, nullptr, false);
  EXPECT_EQ(take(), V{});
  EXPECT_EQ(patch({}), V{});
  EXPECT_EQ(take(), (V{"close a", "close c"}));
}

// A client-certificate policy or an ECH key without a certificate refuses the start
// (rather than serving the port in the clear), and the front's text reaches the line.
TEST(PatchInboundListeners, TLSSettingsWithoutACertificateRefuseTheStart) {
  Inbounds table;
  std::map<std::string, constant::InboundListenerPtr> desired{
      {"ca", MustParse("{type: http, name: ca, listen: 127.0.0.1, client-auth-type: require-and-verify}")},
      {"ech", MustParse("{type: mixed, name: ech, listen: 127.0.0.1, ech-key: k}")},
  };
  auto logs = CaptureLog([&] { table.PatchInboundListeners(desired, nullptr, true); });
  EXPECT_EQ(Lines(logs, log::LogLevel::Error),
            (std::vector<std::string>{
                "Listener ca listen err: client-auth-type or client-auth-cert needs a certificate and a private key",
                "Listener ech listen err: ech-key needs a certificate and a private key"}));
  EXPECT_TRUE(table.Running().empty());
}

// ---- port forwards ----

TEST(PatchTunnel, KeysNetworksAndDuplicates) {
  Forwards forwards;
  const uint16_t p = FreePair();
  ASSERT_NE(p, 0);
  const std::string a = "127.0.0.1:" + std::to_string(p);
  using Running = std::map<std::pair<std::string, std::string>, std::string>;
  auto run = [&](std::vector<config::PortForward> entries) {
    return CaptureLog([&] { forwards.PatchTunnel(entries, nullptr); });
  };
  auto logs = run({{{"tcp", "udp"}, a, "127.0.0.1:53", "a/b"}});
  const std::string key = a + "/127.0.0.1:53/a/b";
  EXPECT_EQ(forwards.Running(), (Running{{{"tcp", key}, a}, {{"udp", key}, a}}));
  EXPECT_EQ(Lines(logs, log::LogLevel::Info), (std::vector<std::string>{
                                        "Tunnel(tcp/127.0.0.1:53) proxy a/b listening at: " + a,
                                        "Tunnel(udp/127.0.0.1:53) proxy a/b listening at: " + a,
                                    }));
  // Unchanged (a proxy with "/" included): nothing is logged, both keep running.
  logs = run({{{"tcp", "udp"}, a, "127.0.0.1:53", "a/b"}});
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(forwards.Running().size(), 2u);
  // udp dropped from the list: only the UDP forward goes.
  logs = run({{{"tcp"}, a, "127.0.0.1:53", "a/b"}});
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(forwards.Running(), (Running{{{"tcp", key}, a}}));
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_DGRAM));
  // A new proxy is a new key: the old forward closes first, so the new one gets the port.
  logs = run({{{"tcp"}, a, "127.0.0.1:53", "relay"}});
  EXPECT_EQ(Lines(logs, log::LogLevel::Error), std::vector<std::string>{});
  EXPECT_EQ(forwards.Running(), (Running{{{"tcp", a + "/127.0.0.1:53/relay"}, a}}));
  // A pair listed twice starts twice: the second finds the address in use.
  const std::string b = "127.0.0.1:" + std::to_string(p + 1);
  logs = run({{{"tcp"}, a, "127.0.0.1:53", "relay"}, {{"tcp", "tcp"}, b, "127.0.0.1:54", ""}});
  auto errors = Lines(logs, log::LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Start tunnel 127.0.0.1:54 error: ", 0), 0u) << errors[0];
  EXPECT_EQ(forwards.Running().size(), 2u);
  // Only exactly "tcp" and "udp" open anything.
  logs = run({{{"sctp", "UDP"}, a, "127.0.0.1:53", ""}});
  EXPECT_EQ(Lines(logs, log::LogLevel::Warning), (std::vector<std::string>{"unknown network type: sctp, passed",
                                                                 "unknown network type: UDP, passed"}));
  EXPECT_TRUE(forwards.Running().empty());
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_DGRAM));
  EXPECT_TRUE(lt::CanBindLoopback(p, SOCK_STREAM));
}

}  // namespace inbound_test
}  // namespace core::listener::inbound
