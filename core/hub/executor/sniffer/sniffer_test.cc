/*
 * Applies sniffer sections to a tunnel of the test's own and checks the log lines, the tunnel's
 * switch and what the installed dispatcher does with a real HTTP request over a local TCP pair.
 * Section builds its records through the configuration parse, Apply runs the step to its end, and
 * SniffHTTP sends one request through whatever dispatcher is installed at that moment. The last
 * test checks the conversion of the settings alone, without a tunnel.
 */
#include "core/hub/executor/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/net/bufio.h"
#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/config/raw.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace executor_sniffer_test {

using namespace core;

// The lines logged while fn runs, as "level text".
template <class F>
std::vector<std::string> CaptureLogs(F fn) {
  auto sub = log::Subscribe();
  fn();
  // Marks the end of fn's output, so the loop knows where to stop.
  log::Infoln("capture done");
  std::vector<std::string> out;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "capture done") break;
    out.push_back(std::string(ev->Type()) + " " + ev->Payload);
  }
  log::UnSubscribe(sub);
  return out;
}

// Looks for one whole line, level included, and lets other lines stand around it.
bool Has(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Each kind gets port 8080 and no destination override, and the names go through the parse, so
// "http" and "Tls" are accepted here. If the parse fails the test is marked failed and an empty
// section is returned.
config::Sniffer Section(bool enable, std::vector<std::string> kinds) {
  config::RawSniffer raw;
  raw.Enable = enable;
  // The kinds are an optional map, which must exist before the loop writes into it.
  raw.Sniff.emplace();
  for (const auto& k : kinds) (*raw.Sniff)[k] = config::RawSniffingConfig{std::vector<std::string>{"8080"}, false};
  raw.SkipDomain = std::vector<std::string>{"skipped.test"};
  auto s = config::parseSniffer({}, raw);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : config::Sniffer{};
}

// Blocks until the step has finished, so the new dispatcher is in place when the checks run.
void Apply(const std::shared_ptr<tunnel::Tunnel>& t, const config::Sniffer& s) {
  runtime::RunSync(executor::updateSniffer(t, s));
}

// The record a connection to 127.0.0.1:8080 gets from the installed dispatcher
// when the client sends an HTTP request for `host`.
constant::MetadataPtr SniffHTTP(const std::shared_ptr<tunnel::Tunnel>& t, const std::string& host) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::TCP;
  m->Type = constant::SOCKS5;
  m->DstIP = *netip::ParseAddr("127.0.0.1");
  // The same port that Section gives each kind; with another one the port filter would keep the
  // sniffer away from the connection.
  m->DstPort = 8080;
  // A dispatcher must already be installed, since d is used below without a check.
  tunnel::SniffDispatcherPtr d = t->Sniffer();
  runtime::RunSync([d, m, host]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = co_await network::testing::TcpPair(ex);
    // The Host line carries the name to be found, and the empty line ends the request's headers.
    const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    (void)co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    auto buffered = net::NewBufferedConn(server);
    (void)co_await d->TCPSniff(buffered, m);
    (void)client->Close();
    (void)buffered->Close();
  });
  // The outcome is read from the record, which TCPSniff fills in; its return value is not used.
  return m;
}

TEST(UpdateSniffer, InstallsTheConfiguredDispatcher) {
  auto t = std::make_shared<tunnel::Tunnel>();
  auto logs = CaptureLogs([&] { Apply(t, Section(true, {"http", "Tls"})); });
  EXPECT_TRUE(Has(logs, "info Sniffer is loaded and working"));
  ASSERT_NE(t->Sniffer(), nullptr);
  EXPECT_TRUE(t->Sniffer()->Enable());
  EXPECT_TRUE(t->Sniffing());

  // The section's ports, override flag and skip list reach the dispatcher.
  auto m = SniffHTTP(t, "named.test");
  EXPECT_EQ(m->SniffHost, "named.test");
  EXPECT_EQ(m->Host, "");  // override-destination: false
  EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
  // This name is on the skip list that Section sets, so it must not be recorded.
  EXPECT_EQ(SniffHTTP(t, "skipped.test")->SniffHost, "");

  // A switched-off tunnel is switched on again by the next apply.
  runtime::RunSync(t->SetSniffing(false));
  EXPECT_FALSE(t->Sniffing());
  Apply(t, Section(true, {"HTTP"}));
  EXPECT_TRUE(t->Sniffing());
}

TEST(UpdateSniffer, DisabledAndBrokenSections) {
  auto t = std::make_shared<tunnel::Tunnel>();
  Apply(t, Section(true, {"HTTP"}));
  // Starting from a tunnel that sniffs shows that the disabled section below is what turns it off.
  ASSERT_TRUE(t->Sniffing());

  auto logs = CaptureLogs([&] { Apply(t, Section(false, {"HTTP"})); });
  EXPECT_TRUE(Has(logs, "info Sniffer is closed"));
  ASSERT_NE(t->Sniffer(), nullptr);
  EXPECT_FALSE(t->Sniffer()->Enable());
  EXPECT_FALSE(t->Sniffing());
  runtime::RunSync(t->SetSniffing(true));
  EXPECT_FALSE(t->Sniffing());  // nothing to switch on

  // A kind that is no sniffer (the parse refuses it; a hand-made record may not):
  // the apply goes on with an empty dispatcher and sniffing off.
  Apply(t, Section(true, {"HTTP"}));
  // The unknown kind is added after the parse, which would refuse it. KindOf finds no match for
  // "SSH" and gives kind 255, hence the "Unknown" in the log.
  config::Sniffer broken = Section(true, {"HTTP"});
  broken.Sniffers["SSH"] = config::SnifferEntry{};
  logs = CaptureLogs([&] { Apply(t, broken); });
  EXPECT_TRUE(Has(logs, "error Sniffer name[Unknown] is error"));
  EXPECT_TRUE(Has(logs, "warning initial sniffer failed, err:unsupported sniffer"));
  // This line follows the section's switch, which is still true here, and not the result of the
  // build.
  EXPECT_TRUE(Has(logs, "info Sniffer is loaded and working"));
  ASSERT_NE(t->Sniffer(), nullptr);
  // The HTTP dispatcher from the apply before has been replaced, so a failed build does not leave
  // the old one at work.
  EXPECT_FALSE(t->Sniffer()->Enable());
  EXPECT_FALSE(t->Sniffing());
}

TEST(UpdateSniffer, SectionToSettings) {
  config::Sniffer s = Section(true, {"tls", "quic"});
  // Set opposite to ParsePureIp, which is checked as true below, so mixing up the two flags in the
  // conversion would be noticed.
  s.ForceDnsMapping = false;
  const sniffer::Config c = executor::SnifferConfig(s);
  EXPECT_TRUE(c.Enable);
  // Stops here on a wrong count, before the lookups with at(), which throw for a missing kind.
  ASSERT_EQ(c.Sniffers.size(), 2u);
  EXPECT_TRUE(c.Sniffers.count(sniffer::TLS));
  EXPECT_TRUE(c.Sniffers.count(sniffer::QUIC));
  EXPECT_FALSE(c.Sniffers.at(sniffer::TLS).OverrideDest);
  EXPECT_TRUE(c.Sniffers.at(sniffer::TLS).Ports.Check(8080));
  // 443 is the usual TLS port, yet only the configured 8080 counts.
  EXPECT_FALSE(c.Sniffers.at(sniffer::TLS).Ports.Check(443));
  EXPECT_EQ(c.SkipDomain.size(), 1u);
  EXPECT_FALSE(c.ForceDnsMapping);
  EXPECT_TRUE(c.ParsePureIp);  // the section's default
}

}  // namespace executor_sniffer_test
