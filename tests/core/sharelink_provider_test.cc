// Share-link subscriptions on the real core: nginx serves a link list, plain and
// base64, to HTTP providers, and a file provider reads the same list. The links are
// converted in the core (not refused as non-YAML): each provider's load then reaches
// the proxy builder, which names the first link's type (this build has no outbound
// for the link types yet). A skipped link is logged without its user information.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/common/utils/base64.h"
#include "nlohmann/json.hpp"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"

namespace sharelink_provider_test {

using core_process::Home;
using core_process::Link;
using namespace std::chrono_literals;

// Base64 wrapped at 76 characters with CRLF, as subscriptions often are.
std::string B64(std::string_view s) {
  const std::string flat = core::utils::EncodeBase64(s);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

TEST(ShareLinkProviders, PlainAndBase64ListsAreConverted) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  const std::string links =
      "vless://secret-uuid@v.example?type=ws#VP\r\n"  // no port: skipped with a warning
      "socks5://user:hunter2@127.0.0.1:1080#S1\r\n"
      "hysteria2://pw@[::1]:443#T1\r\n";
  core::testsupport::Nginx web;
  const uint16_t port = web.NewPort();
  web.WriteFile("html/links.txt", links);
  web.WriteFile("html/links.b64", B64(links));
  web.WriteFile("html/words.txt", "no links here\n");
  ASSERT_TRUE(web.Start("  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + web.Path("html") + "; }\n"));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  Home home("sharelink-providers");
  home.Write("links.txt", links);
  Link link("s");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  home.Write("config.yaml",
             "proxy-providers:\n"
             "  plain:\n    type: http\n    url: " + base + "/links.txt\n    interval: 3600\n    path: ./plain.txt\n"
             "  b64:\n    type: http\n    url: " + base + "/links.b64\n    interval: 3600\n    path: ./b64.txt\n"
             "  local:\n    type: file\n    path: ./links.txt\n"
             "  socksless:\n    type: file\n    path: ./links.txt\n    exclude-type: socks5\n"
             "  words:\n    type: http\n    url: " + base + "/words.txt\n    interval: 3600\n    path: ./words.txt\n"
             "rules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(link.Call("setupConfig", core::json::QuoteString("{}")), R"("","code":0})") << link.proc.Err();

  auto log = [&] { return link.proc.Out() + link.proc.Err(); };
  const std::vector<std::string> wanted = {
      // The socks5 link is built; the hysteria2 link after it is not (its index counts the
      // converted maps: the skipped vless link has none), with the socks5 link filtered
      // out or not.
      R"(initial proxy provider plain error: proxy 1 error: proxy type hysteria2 is not available in this build)",
      R"(initial proxy provider b64 error: proxy 1 error: proxy type hysteria2 is not available in this build)",
      R"(initial proxy provider local error: proxy 1 error: proxy type hysteria2 is not available in this build)",
      R"(initial proxy provider socksless error: proxy 1 error: proxy type hysteria2 is not available in this build)",
      // Text that is neither: both errors, the YAML one first.
      R"(initial proxy provider words error: yaml: unmarshal errors:\n  cannot unmarshal !!str into provider.ProxySchema, )"
      R"(convert v2ray subscribe error: format invalid)",
  };
  const auto end = std::chrono::steady_clock::now() + 15s;
  auto allSeen = [&] {
    const std::string l = log();
    for (const auto& w : wanted) {
      if (l.find(w) == std::string::npos) return false;
    }
    return true;
  };
  while (!allSeen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  const std::string l = log();
  for (const auto& w : wanted) EXPECT_NE(l.find(w), std::string::npos) << w << "\n" << l;
  EXPECT_EQ(l.find("share links are not supported"), std::string::npos) << l;
  // Four providers read the list (some twice: the first load and the first pull),
  // each skipping the vless link with a warning that leaves its user information out.
  size_t warnings = 0;
  const std::string warning = "error:url.Port() is empty line:vless://v.example?type=ws#VP";
  for (size_t at = l.find(warning); at != std::string::npos; at = l.find(warning, at + 1)) ++warnings;
  EXPECT_GE(warnings, 4u) << l;
  EXPECT_EQ(l.find("secret-uuid"), std::string::npos) << l;
  EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;

  // A provider with a failing entry lists none of its proxies; the built-ins are listed.
  auto reply = link.Call("getProxies", "null");
  auto j = nlohmann::json::parse("{\"data\":" + reply, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << reply;
  nlohmann::json proxies = j["data"].is_string() ? nlohmann::json::parse(j["data"].get<std::string>(), nullptr, false)
                                                 : j["data"];
  ASSERT_TRUE(proxies.contains("proxies")) << reply;
  EXPECT_TRUE(proxies["proxies"].contains("DIRECT")) << reply;
  for (const char* name : {"VP", "S1", "T1"}) EXPECT_FALSE(proxies["proxies"].contains(name)) << reply;

  const auto access = web.AccessLog(3);
  EXPECT_GE(access.size(), 3u);
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace sharelink_provider_test
