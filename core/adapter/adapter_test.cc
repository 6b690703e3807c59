// The health-tracked proxy: delay tests against nginx on loopback through a fake
// outbound that dials directly, the history rules, and the JSON form.
#include "core/adapter/adapter.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/testing.h"
#include "core/log/log.h"
#include "tests/support/nginx.h"

namespace core::adapter {
namespace {

namespace rt = core::runtime;
using constant::ExpectedStatus;

// An outbound connection that is just the dialed socket.
class PlainConn final : public constant::Conn {
 public:
  explicit PlainConn(network::ConnPtr c) : c_(std::move(c)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return c_->SetWriteDeadline(t); }
  // Chains are dropped, and the getters below return empty ones; the delay tests need just the
  // byte stream.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  network::ConnPtr c_;
};

// An outbound like DIRECT: dials 127.0.0.1 at the record's port; a test makes
// it fail with dial = nullptr (its dialErr then).
std::shared_ptr<constant::testing::FakeProxy> FakeDirect(std::function<void()> beforeDial = nullptr) {
  auto p = std::make_shared<constant::testing::FakeProxy>("DIRECT", constant::Direct);
  // The keys are deliberately out of order here, while ANewProxy expects them sorted in among the
  // proxy's own.
  p->json = R"({"type":"Direct","id":"0-1"})";
  p->dialErr = Error::New(std::string("connect failed: refused"));
  p->dial = [beforeDial](Context, constant::MetadataPtr m) -> network::awaitable<Result<constant::ConnPtr>> {
    // Runs inside the dial, after URLTest has started its clock, so time that passes here counts
    // towards the delay.
    if (beforeDial) beforeDial();
    // The port comes from the test URL's metadata, but the host is ignored.
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), m->DstPort);
    auto c = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    co_return constant::ConnPtr(std::make_shared<PlainConn>(*c));
  };
  return p;
}

// Runs two nginx servers on loopback, one that keeps connections alive and one that closes them
// after each response, and collects the hook's calls as text. The hook and the unified-delay flag
// are process-wide, so TearDown resets both.
class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    port_ = nginx_.NewPort();
    closing_ = nginx_.NewPort();
    ASSERT_TRUE(nginx_.Start(Sprintf("  server { listen 127.0.0.1:%d;\n"
                                     "    location = /204 { return 204; }\n"
                                     "    location = /500 { return 500; }\n"
                                     "    location = /301 { return 301 /204; }\n  }\n"
                                     "  server { listen 127.0.0.1:%d; keepalive_timeout 0;\n"
                                     "    location / { return 204; }\n  }\n",
                                     port_, closing_)));
    // The hook captures this, so it must be removed before the fixture goes away.
    SetDelayNotifyHook([this](const std::string& url, const std::string& name, uint16_t delay) {
      std::lock_guard lock(mu_);
      notified_.push_back(Sprintf("%s %s %d", url, name, delay));
    });
  }
  void TearDown() override {
    SetDelayNotifyHook(nullptr);
    UnifiedDelayEnabled = false;
  }
  std::string Url(std::string_view path, uint16_t port = 0) const {
    // Port 0 selects the keep-alive server; tests pass closing_ to reach the other one.
    return Sprintf("http://127.0.0.1:%d%s", port ? port : port_, path);
  }
  Result<uint16_t> Test(const std::shared_ptr<Proxy>& p, const std::string& url, ExpectedStatus expected = {}) {
    // Blocks until the test has finished, so its results can be checked right after the call.
    return rt::RunSync(p->URLTest(Background(), url, expected));
  }
  testsupport::Nginx nginx_;
  uint16_t port_ = 0;
  uint16_t closing_ = 0;
  // Guards notified_, which the hook appends to; tests lock it before reading.
  std::mutex mu_;
  std::vector<std::string> notified_;
};

TEST_F(DelayTest, ANewProxy) {
  auto p = NewProxy(FakeDirect());
  EXPECT_TRUE(p->Alive());
  // No state exists for this URL, so the answer is the proxy's overall health, which starts as
  // alive.
  EXPECT_TRUE(p->AliveForTestUrl("https://example.test/"));
  // Unlike the health query, the delay has no fallback to the overall history.
  EXPECT_EQ(p->LastDelayForTestUrl("https://example.test/"), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"0-1","interface":"","mptcp":false,)"
            R"("name":"DIRECT","provider-name":"","routing-mark":0,"smux":false,"tfo":false,"type":"Direct",)"
            R"("udp":true,"uot":false,"xudp":false})");
}

TEST_F(DelayTest, SuccessStatusRangesAndRedirects) {
  auto p = NewProxy(FakeDirect());
  const ExpectedStatus ok2xx{utils::Range<uint16_t>::New(200, 299)};
  auto d = Test(p, Url("/204"), ok2xx);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(p->AliveForTestUrl(Url("/204")));
  // A loopback test can finish in under 1 ms; its delay is then 0 and reads back as 65535.
  EXPECT_EQ(p->LastDelayForTestUrl(Url("/204")), *d == 0 ? 65535 : *d);

  // 500 outside the expected range: no error, the proxy stays alive, the URL does not.
  auto bad = Test(p, Url("/500"), ok2xx);
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(Url("/500")));
  EXPECT_EQ(p->LastDelayForTestUrl(Url("/500")), 65535);
  // The URL's own entry holds 0 even though the request was answered and timed.
  EXPECT_EQ(p->DelayHistoryForTestUrl(Url("/500")).back().Delay, 0);

  // A redirect answer is the response (not followed), and an empty list accepts it.
  auto moved = Test(p, Url("/301"));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(p->AliveForTestUrl(Url("/301")));
  // One request for each test; following the redirect to /204 would have added a fourth.
  EXPECT_EQ(nginx_.AccessLog(3).size(), 3u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(notified_.size(), 3u);
  // Compares the prefix only, since the delay at the end varies from run to run. Index 1 is the
  // second test, the one answered with 500.
  EXPECT_EQ(notified_[1].rfind(Url("/500") + " DIRECT ", 0), 0u) << notified_[1];
}

TEST_F(DelayTest, DialFailureAndBadURLs) {
  auto direct = FakeDirect();
  // Without a dial function the fake returns its dialErr, so no request reaches nginx.
  direct->dial = nullptr;
  auto p = NewProxy(direct);
  auto d = Test(p, Url("/204"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "connect failed: refused");
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(Url("/204")));
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(notified_.back(), Url("/204") + " DIRECT 0");
  }
  // Fails while the URL is being turned into a target, before any dial.
  auto ftp = Test(p, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Text(), "ftp://127.0.0.1/x scheme not Support");
  auto m = urlToMetadata("http://[::1]/generate_204");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->DstPort, 80);
  // The brackets of an IPv6 literal are not part of the address.
  EXPECT_EQ((*m)->DstIP.String(), "::1");
  EXPECT_EQ((*urlToMetadata("https://cp.example/"))->DstPort, 443);
  EXPECT_EQ((*urlToMetadata("https://cp.example/"))->Host, "cp.example");
}

TEST_F(DelayTest, ElevenTestsKeepTenEntries) {
  auto p = NewProxy(FakeDirect());
  // The eleventh result makes each history 11 long, and Append then drops one entry.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(Test(p, Url("/204")).ok());
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->DelayHistoryForTestUrl(Url("/204")).size(), 10u);
  // All eleven tests used the same URL and so share one state.
  EXPECT_EQ(p->ExtraDelayHistories().size(), 1u);
}

TEST_F(DelayTest, UnifiedDelayAgainstAServerThatCloses) {
  UnifiedDelayEnabled = true;
  // Subscribed before the test runs, so that its log events are not missed.
  auto sub = log::Subscribe();
  auto p = NewProxy(FakeDirect());
  // The test still succeeds: when the second request fails, the first response is the one that
  // counts.
  auto d = Test(p, Url("/", closing_));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(p->AliveForTestUrl(Url("/", closing_)));
  // Events reach subscribers through the log stream's forwarding task: wait for them.
  bool error = false, warning = false;
  // Waits at most about 5 seconds, 500 rounds of 10 ms, and stops once both messages have been
  // seen.
  for (int i = 0; i < 500 && !(error && warning); ++i) {
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::string& l = ev->Payload;
    // A match is kept across rounds, because the two messages arrive as separate events and others
    // may come between them.
    error = error || l.rfind("DIRECT failed to get the second response from " + Url("/", closing_) + ": ", 0) == 0;
    warning = warning || l.rfind("It is recommended to use HTTPS for provider.health-check.url", 0) == 0;
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(error);
  EXPECT_TRUE(warning);
  // With a kept-alive connection the second request succeeds.
  ASSERT_TRUE(Test(p, Url("/204")).ok());
  // The closing server saw one request (the second never left); the kept-alive one two.
  EXPECT_EQ(nginx_.AccessLog(3).size(), 3u);
}

TEST_F(DelayTest, ASlowTestSaturatesInsteadOfWrapping) {
  clock::FakeClock fake;
  // Replaces the clock that URLTest reads, so the 70 seconds pass without any real waiting.
  clock::ScopedClock scoped(&fake);
  auto direct = FakeDirect([&fake] { fake.Advance(std::chrono::seconds(70)); });  // 70 000 ms
  auto p = NewProxy(direct);
  auto d = Test(p, Url("/204"));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // Cast straight to 16 bits, 70 000 ms would read as 4464 ms, a plausible but wrong delay.
  EXPECT_EQ(*d, 65535);
}

}  // namespace
}  // namespace core::adapter
