// Geo data on the real core. The core starts on a home folder without any geo file; its
// GEOSITE, GEOIP and IP-ASN rules download the four files from nginx on loopback (every
// geox-url points there), then curl through the mixed port shows which rule refused,
// and "updateGeoData" replaces the GeoSite file: skipped when unchanged, refused when the
// server answers 404, nothing, a file without the list cn or one past 256 MiB, adopted at
// once otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/component/geodata/messages.h"
#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using core::geodata::CIDR;
using core::geodata::Domain;
using core_process::Home;

std::string SiteFile(const std::vector<std::string>& cnDomains) {
  core::geodata::GeoSiteList l;
  l.entry.push_back({"private", {Domain{Domain::Full, "localhost", {}}}});
  core::geodata::GeoSite cn{"CN", {}};
  for (const auto& d : cnDomains) cn.domain.push_back(Domain{Domain::RootDomain, d, {}});
  l.entry.push_back(cn);
  return core::geodata::Marshal(l);
}

std::string IPFile() {
  core::geodata::GeoIPList l;
  l.entry.push_back({"cn", {CIDR{std::string("\x7f\x05\x00\x00", 4), 16}}, false});
  return core::geodata::Marshal(l);
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool Mmdb(const std::string& out, const std::string& type, const std::string& shape, const std::string& record) {
  return std::system(("perl '" WRITE_MMDB "' '" + out + "' '" + type + "' " + shape + " '" + record + "'").c_str()) ==
         0;
}

// The link plus every push it read.
struct GeoLink : core_process::Link {
  using Link::Link;
  std::vector<std::string> pushes;
  std::string Call(const std::string& method, const std::string& data) {
    std::string id = prefix + std::to_string(n++);
    app.Send(core::hub::EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    for (;;) {
      auto f = Next(20s);
      if (f.empty()) return "<no reply>";
      if (f.rfind(R"({"id":")" + id + R"(")", 0) == 0) return f;
      pushes.push_back(f);
    }
  }
  std::string Next(std::chrono::milliseconds wait) {
    pollfd p{app.conn, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    auto f = core::hub::ReadFrame(app.conn);
    return f ? *f : "";
  }
  // Reads pushes until one holds text (those already read count too).
  bool WaitPush(const std::string& text, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& p : pushes) {
        if (p.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      auto f = Next(200ms);
      if (!f.empty()) pushes.push_back(f);
    }
  }
  // The "geoUpdate" pushes of one update of kind, start and end, as texts.
  std::pair<std::string, std::string> Update(const std::string& kind) {
    pushes.clear();
    const std::string reply = Call("updateGeoData", core::json::QuoteString(kind));
    EXPECT_NE(reply.find(R"("data":"","code":0})"), std::string::npos) << reply;
    std::string start, end;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (end.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& p : pushes) {
        if (p.find(R"("type":"geoUpdate")") == std::string::npos) continue;
        if (p.find(R"("updating":true)") != std::string::npos) start = p;
        if (p.find(R"("updating":false)") != std::string::npos) end = p;
      }
      if (end.empty()) {
        auto f = Next(200ms);
        if (!f.empty()) pushes.push_back(f);
      }
    }
    return {start, end};
  }
};

std::string Inner(const std::string& push) {
  const auto at = push.find(R"("data":{"type":"geoUpdate","data":)");
  if (at == std::string::npos) return push;
  std::string rest = push.substr(at + 34);
  return rest.substr(0, rest.find('}') + 1);
}

int GetsOf(const core::testsupport::Nginx& web, const std::string& file) {
  std::ifstream in(web.Path("access.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find("/geo/" + file) != std::string::npos;
  return n;
}

TEST(GeoCore, RulesDownloadsAndUpdatesOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  const std::string p = std::to_string(webPort);
  std::filesystem::create_directories(web.Path("html/geo"));
  WriteFile(web.Path("html/geo/GeoSite.dat"), SiteFile({"cn.example"}));
  WriteFile(web.Path("html/geo/GeoIP.dat"), IPFile());
  ASSERT_TRUE(Mmdb(web.Path("html/geo/Country.mmdb"), "GeoLite2-Country", "country", "127.2.0.0/16=JP"));
  ASSERT_TRUE(Mmdb(web.Path("html/geo/ASN.mmdb"), "GeoLite2-ASN", "asn", "127.3.0.0/16=64500:Example Net"));
  std::string listen;
  for (const char* a : {"127.0.0.1", "127.2.0.1", "127.3.0.1"}) listen += std::string("listen ") + a + ":" + p + "; ";
  ASSERT_TRUE(web.Start("server { " + listen + "location /geo/ { } location / { return 200 \"served\\n\"; } }\n",
                        "$request_uri $status"));

  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("geo-core-test");
  const std::string base = "http://127.0.0.1:" + p + "/geo/";
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\ngeox-url:\n  geoip: " + base + "GeoIP.dat\n  mmdb: " + base +
                                "Country.mmdb\n  asn: " + base + "ASN.mmdb\n  geosite: " + base +
                                "GeoSite.dat\n"
                                "hosts:\n  www.cn.example: 127.0.0.1\n  new.example: 127.0.0.1\n"
                                "rules:\n"
                                "  - GEOSITE,cn,REJECT\n"
                                "  - GEOSITE,CN,REJECT\n"  // the same file: one download
                                "  - GEOIP,jp,REJECT,no-resolve\n"
                                "  - IP-ASN,64500,REJECT,no-resolve\n"
                                "  - MATCH,DIRECT\n");
  GeoLink link("g");
  ASSERT_TRUE(link.Start(home.path, mixed)) << link.proc.Err();
  EXPECT_EQ(GetsOf(web, "GeoSite.dat"), 1) << core_process::Slurp(web.Path("access.log"));
  EXPECT_EQ(GetsOf(web, "Country.mmdb"), 1);
  EXPECT_EQ(GetsOf(web, "ASN.mmdb"), 1);
  EXPECT_TRUE(std::filesystem::exists(home.path / "GeoSite.dat"));

  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(mixed);
  struct Case {
    std::string url, want, rule;
  } cases[] = {
      {"http://127.0.0.1:" + p + "/", "served\n 200 rc=0", ""},
      {"http://www.cn.example:" + p + "/", " 000 rc=52", R"("rule":"GeoSite","rulePayload":"cn")"},
      {"http://127.2.0.1:" + p + "/", " 000 rc=52", R"("rule":"GeoIP","rulePayload":"jp")"},
      {"http://127.3.0.1:" + p + "/", " 000 rc=52", R"("rule":"IPASN","rulePayload":"64500")"},
      {"http://new.example:" + p + "/", "served\n 200 rc=0", R"("host":"new.example")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_process::Curl(socks, c.url), c.want) << c.url;
    if (!c.rule.empty()) {
      EXPECT_TRUE(link.WaitPush(c.rule)) << c.url << "\n" << link.proc.Err();
    }
  }
  // The IP-ASN lookup is part of the connection.
  EXPECT_TRUE(link.WaitPush(R"("destinationIPASN":"64500 Example Net")"));
  EXPECT_EQ(link.Call("getCountryCode", R"("127.2.0.9")").find(R"("data":"jp")") != std::string::npos, true)
      << link.Call("getCountryCode", R"("127.2.0.9")");

  struct Upd {
    const char* name;
    std::function<void()> serve;
    std::string wantEnd;
  } updates[] = {
      {"unchanged", [] {}, R"({"type":"GEOSITE","updating":false,"skipped":true})"},
      {"404", [&] { std::filesystem::remove(web.Path("html/geo/GeoSite.dat")); },
       R"({"type":"GEOSITE","updating":false,"error":"can't download GeoSite database file: 404 Not Found"})"},
      {"empty", [&] { WriteFile(web.Path("html/geo/GeoSite.dat"), ""); },
       R"({"type":"GEOSITE","updating":false,"error":"can't download GeoSite database file: no data"})"},
      {"no cn",
       [&] {
         core::geodata::GeoSiteList l;
         l.entry.push_back({"us", {Domain{Domain::Full, "x.example", {}}}});
         WriteFile(web.Path("html/geo/GeoSite.dat"), core::geodata::Marshal(l));
       },
       R"({"type":"GEOSITE","updating":false,"error":"invalid GeoSite database file: list cn not found"})"},
      {"oversize",
       [&] {
         // One byte past the bound, sparse: nginx sends it all, the core stops at the bound.
         WriteFile(web.Path("html/geo/GeoSite.dat"), "");
         std::filesystem::resize_file(web.Path("html/geo/GeoSite.dat"), (size_t{256} << 20) + 1);
       },
       R"({"type":"GEOSITE","updating":false,"error":"can't download GeoSite database file: size limit exceeded"})"},
      {"new list", [&] { WriteFile(web.Path("html/geo/GeoSite.dat"), SiteFile({"cn.example", "new.example"})); },
       R"({"type":"GEOSITE","updating":false})"},
  };
  for (const auto& u : updates) {
    u.serve();
    auto [start, end] = link.Update("GEOSITE");
    EXPECT_EQ(Inner(start), R"({"type":"GEOSITE","updating":true})") << u.name;
    EXPECT_EQ(Inner(end), u.wantEnd) << u.name << "\n" << link.proc.Err();
    if (std::string(u.name) != "new list") {
      // The old file stays: the old list still answers.
      EXPECT_EQ(core_process::Curl(socks, "http://new.example:" + p + "/"), "served\n 200 rc=0") << u.name;
    }
  }
  // The new list matches at once.
  EXPECT_EQ(core_process::Curl(socks, "http://new.example:" + p + "/"), " 000 rc=52");
  EXPECT_EQ(link.Close(), 0) << link.proc.Err();
}


// v2ray as the oracle of the GeoSite and GeoIP matchers. The same two files serve v2ray
// (as geosite.dat and geoip.dat in its asset folder) and the core (GeoSite.dat and
// GeoIP.dat in its home, geodata mode); both get the same rules in the same order and
// the same names and 127/8 addresses from one SOCKS5 client, each on a port of its own
// so that the logs can be read per request whatever bytes the name holds. v2ray's access
// log names the outbound ("[svc]"), the core's routing line the rule ("GeoSite(svc)");
// what neither list holds goes to v2ray's freedom (redirected to a closed loopback port)
// and to the core's "sink", a SOCKS5 proxy on a closed loopback port.

struct OracleLists {
  std::string site, ip;
};

OracleLists OracleFiles() {
  using core::geodata::Attribute;
  Attribute ads{"ads", Attribute::Value::Bool, true, 0};
  core::geodata::GeoSiteList sites;
  sites.entry.push_back({"svc",
                         {Domain{Domain::Plain, "keyw", {}}, Domain{Domain::Regex, "^re[0-9]+\\.test$", {}},
                          Domain{Domain::RootDomain, "root.test", {}}, Domain{Domain::Full, "full.test", {}},
                          Domain{Domain::RootDomain, "x.y.z.test", {ads}}, Domain{Domain::Full, "attr.test", {ads}},
                          Domain{Domain::Plain, "-k-", {ads}}}});
  sites.entry.push_back({"other",
                         {Domain{Domain::RootDomain, "other.test", {}}, Domain{Domain::Full, "exact.other2.test", {}},
                          Domain{Domain::Plain, "mid", {}}, Domain{Domain::Regex, "a.c$", {}},
                          Domain{Domain::RootDomain, "t", {}}}});
  // Mixed case, one record kind per list, so that a verdict names the kind. The core takes
  // mfull, mkey and mre; v2ray, which compares bytes exactly in every kind, takes mkey,
  // mre and the lower-cased copies, which stand for what the core's matchers do.
  sites.entry.push_back({"mfull", {Domain{Domain::Full, "Full.Mix.test", {}}, Domain{Domain::RootDomain, "Root.Mix.test", {}}}});
  sites.entry.push_back({"mfull_lc", {Domain{Domain::Full, "full.mix.test", {}}, Domain{Domain::RootDomain, "root.mix.test", {}}}});
  sites.entry.push_back({"mkey", {Domain{Domain::Plain, "MiXk", {}}}});
  sites.entry.push_back({"mkey_lc", {Domain{Domain::Plain, "mixk", {}}}});
  sites.entry.push_back({"mre", {Domain{Domain::Regex, "^Rx[0-9]+\\.MIX$", {}}, Domain{Domain::Regex, "^rx[0-9]+\\.mix$", {}}}});
  // The core checks a file by its list cn; no rule names it.
  sites.entry.push_back({"cn", {Domain{Domain::Full, "cn-only.example", {}}}});
  core::geodata::GeoIPList ips;
  auto v4 = [](int a, int b, int c, int d, uint32_t prefix) {
    return CIDR{std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)},
                prefix};
  };
  ips.entry.push_back({"lo", {v4(127, 5, 0, 0, 16), v4(127, 6, 1, 0, 24), v4(127, 7, 7, 7, 32)}, false});
  ips.entry.push_back({"lo2", {v4(127, 16, 0, 0, 12), v4(127, 64, 0, 0, 10)}, false});
  ips.entry.push_back({"cn", {v4(10, 0, 0, 0, 8)}, false});
  return {core::geodata::Marshal(sites), core::geodata::Marshal(ips)};
}

std::vector<std::string> OracleNames() {
  const char* bases[] = {"keyw",      "re12.test",  "re.test",    "root.test", "full.test",  "x.y.z.test",
                         "attr.test", "y.z.test",   "other.test", "mid",       "exact.other2.test",
                         "abc",       "a-k-b.test", "t",          "oot.test",  "test"};
  std::vector<std::string> names;
  for (const std::string b : bases) {
    for (const std::string& n : {b, "a." + b, "a" + b, b + ".b", b + "x", "a-" + b, "sub.sub." + b, "x" + b + "y",
                                 "a_" + b, "*." + b, "a b." + b, std::string("\xff.") + b, b + "\x7f",
                                 std::string("\x01") + b}) {
      names.push_back(n);
    }
  }
  for (const char* n : {"re1x.test", "re99.test", "re9.testx", "ac", "a.c", "abcd", "kkeyww", "k-", "-k-", "a.t",
                        ".t", "t.", "full.test.", "root.test.", ".root.test", "ROOT.test.example"}) {
    names.push_back(n);
  }
  return names;
}

// Names of the mixed-case lists, each as written and lower-cased.
std::vector<std::string> MixedCaseNames() {
  std::vector<std::string> names;
  for (std::string n : {"Full.Mix.test", "FULL.MIX.TEST", "a.Full.Mix.test", "Root.Mix.test", "A.ROOT.MIX.TEST",
                        "a.Root.Mix.test", "xRoot.Mix.test", "Root.Mix.test.x", "xMiXkx", "XMIXKX", "MiXk", "Mixk",
                        "Rx1.MIX", "RX1.MIX", "Rx12.MIX", "Rx.MIX", "Rx1.MIXx"}) {
    names.push_back(n);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

std::string Lower(std::string n) {
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n;
}

std::vector<std::string> OracleAddresses() {
  std::vector<std::string> out = {"127.4.255.255", "127.5.0.0",    "127.5.0.1",    "127.5.255.255", "127.6.0.0",
                                  "127.6.0.255",   "127.6.1.0",    "127.6.1.77",   "127.6.1.255",   "127.6.2.0",
                                  "127.7.7.6",     "127.7.7.7",    "127.7.7.8",    "127.15.255.255", "127.16.0.0",
                                  "127.23.4.5",    "127.31.255.255", "127.32.0.0", "127.63.255.255", "127.64.0.0",
                                  "127.127.255.255", "127.128.0.0", "127.0.0.1",   "127.255.255.255"};
  for (int i = 0; i < 40; i++) {
    out.push_back("127." + std::to_string((i * 37) % 256) + "." + std::to_string((i * 91) % 256) + "." +
                  std::to_string((i * 13) % 256));
  }
  return out;
}

// One SOCKS5 CONNECT of a name (atyp 3) or an IPv4 address (atyp 1) to port; the
// answer is not needed, only the routing the proxy logs.
void SocksAsk(uint16_t proxy, const std::string& host, bool isAddress, uint16_t port) {
  int fd = core::network::testing::ConnectLoopback(proxy, 3);
  if (fd < 0) return;
  const unsigned char hello[] = {5, 1, 0};
  ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  if (core_process::ReadSome(fd, 2) == std::string("\x05\x00", 2)) {
    std::string req("\x05\x01\x00", 3);
    if (isAddress) {
      in_addr a{};
      ::inet_pton(AF_INET, host.c_str(), &a);
      req.push_back('\x01');
      req.append(reinterpret_cast<const char*>(&a), 4);
    } else {
      req.push_back('\x03');
      req.push_back(static_cast<char>(host.size()));
      req += host;
    }
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    core_process::ReadSome(fd, 10);
  }
  ::close(fd);
}

struct Ask {
  std::string host;
  bool isAddress;
  uint16_t port;
};

// Per port: the v2ray outbound tag of its access-log line.
std::map<uint16_t, std::string> V2rayRoutes(const std::string& log) {
  std::map<uint16_t, std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.rfind(" [");
    if (open == std::string::npos || line.back() != ']') continue;
    const std::string tag = line.substr(open + 2, line.size() - open - 3);
    const auto colon = line.rfind(':', open);
    if (colon == std::string::npos) continue;
    out[static_cast<uint16_t>(std::stoi(line.substr(colon + 1, open - colon - 1)))] = tag;
  }
  return out;
}

// Per port: the rule payload of the core's routing line ("svc" from "match GeoSite(svc)"),
// "sink" for the fall-through rule.
std::map<uint16_t, std::string> CoreRoutes(const std::string& log, const std::vector<Ask>& asks) {
  std::map<uint16_t, std::string> out;
  for (const auto& a : asks) {
    const std::string p = ":" + std::to_string(a.port);
    for (const char* kind : {" match GeoSite(", " match GeoIP("}) {
      const auto at = log.find(p + kind);
      if (at == std::string::npos) continue;
      const auto from = at + p.size() + std::string(kind).size();
      out[a.port] = log.substr(from, log.find(')', from) - from);
    }
    if (out.count(a.port) == 0 && (log.find(p + " match Match using sink") != std::string::npos ||
                                   log.find(p + " error: ") != std::string::npos)) {
      out[a.port] = "sink";
    }
  }
  return out;
}

TEST(GeoCore, MatchersAgreeWithV2ray) {
  if (std::system("command -v v2ray >/dev/null 2>&1") != 0) GTEST_SKIP() << "v2ray is not installed";
  const OracleLists files = OracleFiles();
  std::vector<Ask> asks;
  uint16_t port = 20000;
  for (const auto& n : OracleNames()) asks.push_back({n, false, port++});
  std::map<std::string, uint16_t> mixedCase;  // name -> port
  for (const auto& n : MixedCaseNames()) {
    mixedCase[n] = port;
    asks.push_back({n, false, port++});
  }
  for (const auto& a : OracleAddresses()) asks.push_back({a, true, port++});

  // v2ray, one rule per list in the core's order: the mixed-case ones, svc@ads, other, svc,
  // then the two GeoIP lists.
  Home assets("geo-oracle-v2ray");
  WriteFile((assets.path / "geosite.dat").string(), files.site);
  WriteFile((assets.path / "geoip.dat").string(), files.ip);
  const uint16_t v2Port = core::network::testing::FreeLoopbackPort();
  const uint16_t closed = core::network::testing::FreeLoopbackPort();
  const std::string access = (assets.path / "access.log").string();
  std::string rules;
  std::string outbounds = R"({"protocol":"freedom","tag":"sink","settings":{"redirect":"127.0.0.1:)" +
                          std::to_string(closed) + R"("}})";
  const std::pair<const char*, const char*> v2rules[] = {{"domain", "geosite:mfull_lc"}, {"domain", "geosite:mkey"},
                                                         {"domain", "geosite:mkey_lc"},  {"domain", "geosite:mre"},
                                                         {"domain", "geosite:svc@ads"}, {"domain", "geosite:other"},
                                                         {"domain", "geosite:svc"},     {"ip", "geoip:lo"},
                                                         {"ip", "geoip:lo2"}};
  for (const auto& [field, value] : v2rules) {
    const std::string tag = std::string(value).substr(std::string(value).find(':') + 1);
    rules += std::string(rules.empty() ? "" : ",") + R"({"type":"field",")" + field + R"(":[")" + value +
             R"("],"outboundTag":")" + tag + R"("})";
    outbounds += R"(,{"protocol":"blackhole","tag":")" + tag + R"("})";
  }
  assets.Write("config.json", R"({"log":{"access":")" + access + R"(","loglevel":"warning"},)"
                              R"("inbounds":[{"port":)" + std::to_string(v2Port) +
                                  R"(,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":false}}],)"
                                  R"("outbounds":[)" + outbounds + R"(],)"
                                  R"("routing":{"domainStrategy":"AsIs","rules":[)" + rules + "]}}");
  std::map<uint16_t, std::string> want;
  {
    const std::string cmd = "cd '" + assets.path.string() + "' && exec env V2RAY_LOCATION_ASSET='" +
                            assets.path.string() + "' v2ray -config config.json";
    core_process::Core v2ray({"-c", cmd}, "/bin/sh");
    ASSERT_TRUE(core::testsupport::WaitUntil([&] { return core::network::testing::CanConnectLoopback(v2Port); },
                                             std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << v2ray.Out() << v2ray.Err();
    for (const auto& a : asks) SocksAsk(v2Port, a.host, a.isAddress, a.port);
    core::testsupport::WaitUntil([&] { return V2rayRoutes(core_process::Slurp(access)).size() >= asks.size(); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(50));
    want = V2rayRoutes(core_process::Slurp(access));
  }
  // v2ray's SOCKS inbound refuses a name with a byte outside letters, digits, "-", "_"
  // and "." ("invalid domain name"): those have no verdict of v2ray's, and the two
  // matcher kinds of the core must agree on them instead. Every other request was routed,
  // and each rule took some.
  size_t refused = 0;
  for (const auto& a : asks) {
    const bool plain = std::all_of(a.host.begin(), a.host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!plain || a.isAddress) {
      EXPECT_EQ(want.count(a.port), a.isAddress ? 1u : 0u) << core::json::QuoteString(a.host);
    } else {
      EXPECT_EQ(want.count(a.port), 1u) << core::json::QuoteString(a.host);
    }
    refused += want.count(a.port) == 0;
  }
  EXPECT_GT(refused, 0u);
  std::map<std::string, int> perTag;
  for (const auto& [p, tag] : want) perTag[tag]++;
  for (const char* tag : {"mfull_lc", "mkey", "mkey_lc", "mre", "svc@ads", "other", "svc", "lo", "lo2", "sink"}) {
    EXPECT_GT(perTag[tag], 0) << tag;
  }

  std::map<uint16_t, std::string> firstCore;
  for (const char* matcher : {"succinct", "mph"}) {
    SCOPED_TRACE(matcher);
    Home home(std::string("geo-oracle-core-") + matcher);
    WriteFile((home.path / "GeoSite.dat").string(), files.site);
    WriteFile((home.path / "GeoIP.dat").string(), files.ip);
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed) + "/";
    home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                  "\nlog-level: info\ngeodata-mode: true\ngeosite-matcher: " + matcher +
                                  "\ngeox-url: {geoip: " + nowhere + "a, mmdb: " + nowhere + "b, asn: " + nowhere +
                                  "c, geosite: " + nowhere + "d}\n"
                                  "proxies:\n  - {name: sink, type: socks5, server: 127.0.0.1, port: " +
                                  std::to_string(closed) +
                                  "}\n"
                                  "rules:\n"
                                  "  - GEOSITE,mfull,REJECT\n"
                                  "  - GEOSITE,mkey,REJECT\n"
                                  "  - GEOSITE,mre,REJECT\n"
                                  "  - GEOSITE,svc@ads,REJECT\n"
                                  "  - GEOSITE,other,REJECT\n"
                                  "  - GEOSITE,svc,REJECT\n"
                                  "  - GEOIP,lo,REJECT,no-resolve\n"
                                  "  - GEOIP,lo2,REJECT,no-resolve\n"
                                  "  - MATCH,sink\n");
    core_process::Link link("o");
    ASSERT_TRUE(link.Start(home.path, mixed)) << link.proc.Err();
    for (const auto& a : asks) SocksAsk(mixed, a.host, a.isAddress, a.port);
    core::testsupport::WaitUntil([&] { return CoreRoutes(link.proc.Out(), asks).size() >= asks.size(); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(50));
    const auto got = CoreRoutes(link.proc.Out(), asks);
    EXPECT_EQ(got.size(), asks.size());
    if (firstCore.empty()) firstCore = got;
    int differ = 0;
    const bool mph = std::string(matcher) == "mph";
    for (const auto& a : asks) {
      const std::string g = got.count(a.port) ? got.at(a.port) : "<none>";
      if (!a.isAddress && mixedCase.count(a.host)) {
        // Mixed case: v2ray compares bytes exactly; the core differs in the known ways
        // only. The tunnel folds a connection's name to lower case before any rule, so
        // the matchers see the lower-cased name: v2ray's verdict on it is the core's,
        // except that full and domain records ignore case in both kinds (their patterns
        // are lower-cased: the lower-cased copy mfull_lc stands for mfull) and so do the
        // MPH kind's keywords (mkey_lc stands for mkey), while the succinct kind compares
        // a keyword byte for byte (a keyword with capitals never meets a folded name).
        // Regular expressions see the folded name in both kinds.
        auto v2 = [&](const std::string& n) {
          const uint16_t at = mixedCase.count(n) ? mixedCase.at(n) : 0;
          return want.count(at) ? want.at(at) : std::string("<none>");
        };
        const std::string asIs = v2(a.host), lower = v2(Lower(a.host));
        std::string w = "sink";
        if (lower == "mfull_lc") {
          w = "mfull";
        } else if (lower == (mph ? "mkey_lc" : "mkey")) {
          w = "mkey";
        } else if (lower == "mre") {
          w = "mre";
        }
        if (w != g && ++differ <= 20) {
          ADD_FAILURE() << core::json::QuoteString(a.host) << ": v2ray " << asIs << "/" << lower << ", want " << w
                        << ", core " << g;
        }
        continue;
      }
      // The oracle: v2ray where it routed the request, else the core's first matcher kind.
      // Two known differences outside the lists' matching: the core's inbound drops a
      // name's trailing dots before any rule ("full.test." is full.test), and the
      // succinct set holds "+.root.test" as root.test and the names below it, so a name
      // with an empty label (".root.test") walks past its end and is not held; the MPH
      // kind compares by suffix as v2ray does.
      uint16_t asked = a.port;
      if (!a.isAddress && !a.host.empty() && a.host.back() == '.') {
        std::string bare = a.host;
        while (!bare.empty() && bare.back() == '.') bare.pop_back();
        for (const auto& b : asks) asked = (!b.isAddress && b.host == bare) ? b.port : asked;
        ASSERT_NE(asked, a.port) << "no request for " << bare;
      }
      if (!a.isAddress && !a.host.empty() && a.host.front() == '.' && std::string(matcher) == "succinct") {
        EXPECT_EQ(g, "sink") << core::json::QuoteString(a.host);
        continue;
      }
      const bool byV2ray = want.count(asked) != 0;
      const std::string w = byV2ray ? want.at(asked) : (firstCore.count(a.port) ? firstCore.at(a.port) : "<none>");
      if (w != g && ++differ <= 20) {
        ADD_FAILURE() << core::json::QuoteString(a.host) << ": " << (byV2ray ? "v2ray " : "succinct ") << w
                      << ", core " << g;
      }
    }
    EXPECT_EQ(differ, 0) << "of " << asks.size();
    EXPECT_EQ(link.Close(), 0) << link.proc.Err();
  }
}

}  // namespace
