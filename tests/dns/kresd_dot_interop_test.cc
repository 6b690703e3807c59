// DNS over TLS against knot-resolver. kresd runs in a network namespace the test
// creates, joined to this one by a veth pair and given no other route, so that
// nothing it might try on its own (root priming, trust-anchor updates) leaves the
// namespace; it answers one local name and refuses everything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/dns/doh.h"
#include "core/dns/dot.h"
#include "core/dns/util.h"
#include "tests/dialer/netns.h"

namespace kresd_dot_test {
namespace rt = core::runtime;
namespace dns = core::dns;
namespace dnsmsg = core::dnsmsg;
namespace nt = core::netnstest;
using core::Background;

dnsmsg::Msg Query(const std::string& name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  return q;
}

class KresdDoT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and a veth pair";
    if (!nt::Sh("command -v kresd")) GTEST_SKIP() << "kresd is not installed";
    // Created only after the skip checks, so a skipped run leaves no namespace behind.
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    // A /30 of its own per test process: 10.93.N.0, host .1, namespace .2.
    const std::string net = "10.93." + std::to_string(::getpid() % 250);
    // Kept in a member because TearDown deletes the link by this name; the inner name can be
    // local, since removing one end of a veth pair removes the other.
    host_ = nt::Unique("kh");
    const std::string inner = nt::Unique("kn");
    ASSERT_TRUE(nt::Sh("ip link add " + host_ + " type veth peer name " + inner + " netns " + ns_->name()));
    ASSERT_TRUE(nt::Sh("ip addr add " + net + ".1/30 dev " + host_) && nt::Sh("ip link set " + host_ + " up"));
    // The inner end is visible only inside the namespace, so it is configured from there.
    ASSERT_TRUE(ns_->Run("ip addr add " + net + ".2/30 dev " + inner) && ns_->Run("ip link set " + inner + " up"));
    server_ = net + ".2";

    core::catest::LeafOptions opt;
    opt.dnsNames = {"dns.test"};
    // Clients dial this address and not a name, so the leaf can be made only once the address is
    // chosen.
    opt.ips = {server_};
    leaf_ = core::catest::MakeLeaf(&root_, "dns.test", opt);
    const std::string d = dir_.path();
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // kresd starts and reads them.
    std::ofstream(d + "/cert.pem") << leaf_.CertPEM() << root_.CertPEM();
    std::ofstream(d + "/key.pem") << leaf_.KeyPEM();
    // The order of the two policy rules matters: the answer for kresd.test. must come before the
    // rule that denies everything, or that one would match first.
    std::ofstream(d + "/kresd.conf")
        << "modules.unload('priming')\n"
           "modules.unload('detect_time_skew')\n"
           "modules.unload('ta_signal_query')\n"
           "trust_anchors.remove('.')\n"
           "net.tls('" << d << "/cert.pem', '" << d << "/key.pem')\n"
           "net.listen('" << server_ << "', 853, { kind = 'tls' })\n"
           "net.listen('" << server_ << "', 443, { kind = 'doh2' })\n"
           "policy.add(policy.suffix(policy.ANSWER({ [kres.type.A] = { rdata = kres.str2ip('192.0.2.7'), "
           "ttl = 300 } }), { todname('kresd.test.') }))\n"
           "policy.add(policy.all(policy.DENY))\n";
    kresd_.emplace(ns_->Exec("kresd -n -q -c " + d + "/kresd.conf " + d) + " >" + d + "/kresd.log 2>&1");
    bool up = false;
    // Tries a plain TCP connect from the host side, which also proves that the veth link works. A
    // refused attempt returns at once, so the pauses alone allow about 10 s; an attempt that hangs
    // is cut off after 1 s.
    for (int i = 0; i < 1000 && !up; ++i) {
      up = nt::Sh("timeout 1 bash -c '</dev/tcp/" + server_ + "/853'");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << nt::ShOut("cat " + d + "/kresd.log");
  }
  // Also runs after a skip or a failed assertion in SetUp, so each step has to cope with parts
  // that were never created; an empty host_ means there is no link to delete.
  void TearDown() override {
    core::ca::ResetCertificate();
    kresd_.reset();
    if (!host_.empty()) nt::Sh("ip link del " + host_);
  }
  std::shared_ptr<dns::dnsOverTLS> Client() { return dns::newDoTClient(server_ + ":853", nullptr, {}, nullptr, ""); }
  static std::vector<std::string> IPs(const core::Result<dnsmsg::Msg>& m) {
    std::vector<std::string> out;
    if (m.ok()) {
      for (const auto& ip : dns::msgToIP(*m)) out.push_back(ip.String());
    }
    return out;
  }

  // Members are destroyed in reverse order, so kresd_ goes before the namespace it runs in, and
  // both go before the directory with its configuration and log.
  nt::TempDir dir_;
  std::optional<nt::Netns> ns_;
  std::optional<nt::Process> kresd_;
  std::string host_, server_;
  core::catest::Issued root_ = core::catest::MakeCA("DoT Test Root");
  core::catest::Issued leaf_;
};

TEST_F(KresdDoT, AnswersOverOnePooledConnection) {
  ASSERT_FALSE(core::ca::AddCertificate(root_.CertPEM()));
  auto c = Client();
  EXPECT_EQ(c->Address(), "tls://" + server_ + ":853");
  // The queries run one after another, so each finds the previous connection idle again; in
  // parallel they could open several.
  for (int i = 0; i < 3; ++i) {
    auto r = rt::RunSync(c->ExchangeContext(Background(), Query("a.kresd.test.")));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(IPs(r), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(r->rcode, dnsmsg::RcodeSuccess);
  }
  EXPECT_EQ(c->IdleConnections(), 1);
  // A refused name is an answer too, not a failure of the connection.
  auto refused = rt::RunSync(c->ExchangeContext(Background(), Query("other.test.")));
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  // IPs is empty for a failed exchange too, so only together with the ok() check above does this
  // show a reply without addresses.
  EXPECT_TRUE(IPs(refused).empty());
  EXPECT_EQ(c->IdleConnections(), 1);
}

// DNS over HTTPS to kresd's doh2 listener (HTTP/2 over TLS) on the same certificate.
TEST_F(KresdDoT, AnswersOverHTTPS) {
  ASSERT_FALSE(core::ca::AddCertificate(root_.CertPEM()));
  bool up = false;
  // SetUp waits for port 853 only; the listener on 443 needs a wait of its own.
  for (int i = 0; i < 1000 && !up; ++i) {
    up = nt::Sh("timeout 1 bash -c '</dev/tcp/" + server_ + "/443'");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);
  auto c = dns::newDoHClient("https://" + server_ + ":443/dns-query", nullptr, false, {}, nullptr, "");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto r = rt::RunSync((*c)->ExchangeContext(Background(), Query("a.kresd.test.")));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(IPs(r), std::vector<std::string>{"192.0.2.7"});
  }
}

TEST_F(KresdDoT, UntrustedCertificateFails) {
  // The root is deliberately not added. SetUp has already connected to port 853, so the failure
  // does not come from a server that is not listening yet.
  auto c = Client();
  EXPECT_FALSE(rt::RunSync(c->ExchangeContext(Background(), Query("a.kresd.test."))).ok());
}

}  // namespace kresd_dot_test
