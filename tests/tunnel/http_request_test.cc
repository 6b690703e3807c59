// The core's own HTTP requests through the real tunnel: HttpRequest hands its connection
// to the tunnel as an Inner connection of "pendrel", which the registry lists.
#include <gtest/gtest.h>

#include "core/component/http/http.h"
#include "core/listener/inner/inner.h"
#include "core/tunnel/statistic/manager.h"
#include "tests/support/nginx.h"
#include "tests/tunnel/fixture.h"

namespace core::tunnel::testing {
namespace {

// Fetches a page from a local nginx with the core's own HTTP client while a notify hook collects
// the tracker info, then checks the body and the one record collected.
TEST(HttpRequestThroughTheTunnel, ListedAsPendrel) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
  testsupport::Nginx nginx;
  const uint16_t port = nginx.NewPort();
  nginx.WriteFile("html/index.html", "through the tunnel");
  ASSERT_TRUE(nginx.Start(Sprintf("  server { listen 127.0.0.1:%d; root %s; }\n", port, nginx.Path("html"))));

  // Only the fixture's tunnel is used here, not its SOCKS port; it has no rules, which is why the
  // chain below is expected to start with DIRECT.
  SocksTunnel st;
  std::mutex mu;
  std::vector<statistic::TrackerInfoPtr> seen;
  statistic::SetRequestNotifyHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lock(mu);
    seen.push_back(t->Info());
  });
  inner::New(st.t);
  auto r = runtime::RunSync(
      http::HttpRequest(Background(), Sprintf("http://127.0.0.1:%d/index.html", port), "GET", {}, ""));
  // Both globals are reset before the first ASSERT, which returns on failure: the hook refers to
  // the locals mu and seen, and the tunnel belongs to st.
  inner::New(nullptr);
  statistic::SetRequestNotifyHook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "through the tunnel");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->Metadata->Process, "pendrel");
  EXPECT_EQ(seen[0]->Metadata->Type, constant::INNER);
  // Must stop the test here, as front() on an empty chain is undefined.
  ASSERT_FALSE(seen[0]->Chain.empty());
  EXPECT_EQ(seen[0]->Chain.front(), "DIRECT");
}

}  // namespace
}  // namespace core::tunnel::testing
