// Geo data on the real core. The core starts on a home folder without any geo file; its
// GEOSITE, GEOIP and IP-ASN rules download the four files from nginx on loopback (every
// geox-url points there), then curl through the mixed port shows which rule refused,
// and "updateGeoData" replaces the GeoSite file: skipped when unchanged, refused when the
// server answers 404, nothing or a file without the list cn, adopted at once otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/component/geodata/messages.h"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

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

}  // namespace
