// The classic listener manager over a fake factory (what is opened, kept and
// closed, and the log lines), plus the real HTTP, redirect and TProxy kinds.
#include "core/listener/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/common/network/loopback_testing.h"
#include "core/tunnel/testing.h"

namespace core::listener {
namespace manager_test {

using tunnel::testing::CaptureLog;

// Everything the fake factory opened and closed, in order: "open http 127.0.0.1:7890".
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  std::set<std::string> busy;  // "kind addr" that fail to open
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class FakePort final : public PortListener {
 public:
  FakePort(std::shared_ptr<Journal> j, std::string kind, std::string addr)
      : j_(std::move(j)), kind_(std::move(kind)), addr_(std::move(addr)) {}
  std::string RawAddress() const override { return addr_; }
  std::string Address() const override { return addr_.front() == ':' ? "0.0.0.0" + addr_ : addr_; }
  Error Close() override {
    j_->Add("close " + kind_ + " " + addr_);
    return Error();
  }

 private:
  std::shared_ptr<Journal> j_;
  std::string kind_, addr_;
};

class FakeServer final : public ProtocolServer {
 public:
  FakeServer(std::shared_ptr<Journal> j, std::string kind, std::string config, std::vector<std::string> addrs)
      : j_(std::move(j)), kind_(std::move(kind)), config_(std::move(config)), addrs_(std::move(addrs)) {}
  std::vector<std::string> AddrList() const override { return addrs_; }
  Error Close() override {
    j_->Add("close " + kind_);
    return Error();
  }
  std::string Config() const override { return config_; }

 private:
  std::shared_ptr<Journal> j_;
  std::string kind_, config_;
  std::vector<std::string> addrs_;
};

class FakeTun final : public TunListener {
 public:
  FakeTun(std::shared_ptr<Journal> j, Tun t) : j_(std::move(j)), t_(std::move(t)) {}
  std::string Address() const override { return t_.Device; }
  Error Close() override {
    j_->Add("close tun");
    return Error();
  }
  void OnReload() override { j_->Add("reload tun"); }
  Tun Config() const override { return t_; }

 private:
  std::shared_ptr<Journal> j_;
  Tun t_;
};

Factory FakeFactory(const std::shared_ptr<Journal>& j) {
  auto port = [j](std::string kind) {
    return [j, kind](const std::string& addr, constant::InboundHandlerPtr) -> Result<PortListenerPtr> {
      {
        std::lock_guard lock(j->mu);
        if (j->busy.count(kind + " " + addr)) return Errorf("listen tcp %s: bind: address already in use", addr);
      }
      j->Add("open " + kind + " " + addr);
      return PortListenerPtr(std::make_shared<FakePort>(j, kind, addr));
    };
  };
  auto withConfig = [port](std::string kind) {
    auto make = port(std::move(kind));
    return [make](const auth::AuthServer& c, constant::InboundHandlerPtr t) { return make(c.Listen, std::move(t)); };
  };
  Factory f;
  f.http = withConfig("http");
  f.socks = withConfig("socks");
  f.mixed = withConfig("mixed");
  f.socksUDP = port("socks-udp");
  f.redir = port("redir");
  f.tproxy = port("tproxy");
  f.tproxyUDP = port("tproxy-udp");
  f.shadowsocks = [j](const ShadowsocksServer& r, constant::InboundHandlerPtr) -> Result<ProtocolServerPtr> {
    j->Add("open ss " + r.Listen + " " + r.Cipher + " " + r.Password);
    return ProtocolServerPtr(std::make_shared<FakeServer>(j, "ss", r.String(), std::vector<std::string>{r.Listen, r.Listen}));
  };
  f.vmess = [j](const VmessServer& r, constant::InboundHandlerPtr) -> Result<ProtocolServerPtr> {
    j->Add("open vmess " + r.Listen + " " + r.Users->at(0).UUID);
    return ProtocolServerPtr(std::make_shared<FakeServer>(j, "vmess", r.String(), std::vector<std::string>{r.Listen}));
  };
  f.tuic = [j](const TuicServer& r, constant::InboundHandlerPtr) -> Result<ProtocolServerPtr> {
    if (r.Certificate.empty()) return Error::New("tuic needs a certificate");
    j->Add("open tuic " + r.Listen);
    return ProtocolServerPtr(std::make_shared<FakeServer>(j, "tuic", r.String(), std::vector<std::string>{r.Listen}));
  };
  f.tun = [j](const Tun& t, constant::InboundHandlerPtr) -> Result<TunListenerPtr> {
    if (t.Device == "busy") return Error::New("device busy");
    j->Add("open tun " + t.Device);
    return TunListenerPtr(std::make_shared<FakeTun>(j, t));
  };
  return f;
}

// The payloads of the lines at levels other than debug.
std::vector<std::string> Lines(const std::function<void()>& fn) {
  std::vector<std::string> out;
  for (const auto& e : CaptureLog(fn)) {
    if (e.LogLevel != log::LogLevel::Debug) out.push_back(e.Payload);
  }
  return out;
}

using Strings = std::vector<std::string>;

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Journal> j_ = std::make_shared<Journal>();
  Manager m_{FakeFactory(j_)};
};

// "vmess-config": the host part as written, the user name and the UUID (the
// password of the user information); without user information both are empty.
TEST(ParseVmessURL, Table) {
  struct Case {
    std::string text, addr, user, uuid, err;
  } cases[] = {
      {"vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", "127.0.0.1:10086", "alice",
       "b831381d-6324-4d53-ad4f-8cda48b30811", ""},
      {"vmess://127.0.0.1:10086", "127.0.0.1:10086", "", "", ""},
      {"vmess://:id@[::1]:443", "[::1]:443", "", "id", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseVmessURL(c.text);
    ASSERT_TRUE(r) << c.text << " " << r.error().Text();
    EXPECT_EQ(r->addr, c.addr) << c.text;
    EXPECT_EQ(r->user, c.user) << c.text;
    EXPECT_EQ(r->password, c.uuid) << c.text;
  }
  EXPECT_FALSE(ParseVmessURL("vmess://a:b@host:port:bad\x01"));
}

TEST_F(ManagerTest, PortKindsReloadTable) {
  struct Step {
    std::string what;
    std::function<void(Manager&)> apply;
    Strings events;
    Strings lines;
  };
  const std::vector<Step> steps = {
      {"start", [](Manager& m) { m.ReCreateHTTP(7890, nullptr); }, {"open http 127.0.0.1:7890"},
       {"HTTP proxy listening at: 127.0.0.1:7890"}},
      {"unchanged is kept silently", [](Manager& m) { m.ReCreateHTTP(7890, nullptr); }, {}, {}},
      {"bind address ignored without LAN",
       [](Manager& m) {
         m.SetBindAddress("192.168.1.2");
         m.ReCreateHTTP(7890, nullptr);
       },
       {},
       {}},
      {"LAN on moves to the bind address",
       [](Manager& m) {
         m.SetAllowLan(true);
         m.ReCreateHTTP(7890, nullptr);
       },
       {"close http 127.0.0.1:7890", "open http 192.168.1.2:7890"},
       {"HTTP proxy listening at: 192.168.1.2:7890"}},
      {"bind * is every interface",
       [](Manager& m) {
         m.SetBindAddress("*");
         m.ReCreateHTTP(7890, nullptr);
       },
       {"close http 192.168.1.2:7890", "open http :7890"},
       {"HTTP proxy listening at: 0.0.0.0:7890"}},
      {"IPv6 without brackets is no port",
       [](Manager& m) {
         m.SetBindAddress("::1");
         m.ReCreateHTTP(7890, nullptr);
       },
       {"close http :7890"},
       {}},
      {"bracketed IPv6 works",
       [](Manager& m) {
         m.SetBindAddress("[::1]");
         m.ReCreateHTTP(7890, nullptr);
       },
       {"open http [::1]:7890"},
       {"HTTP proxy listening at: [::1]:7890"}},
      {"port 0 stops silently", [](Manager& m) { m.ReCreateHTTP(0, nullptr); }, {"close http [::1]:7890"}, {}},
      {"port above 65535 is refused",
       [](Manager& m) {
         m.SetAllowLan(false);
         m.ReCreateHTTP(70000, nullptr);
       },
       {},
       {"Start HTTP server error: invalid range: 70000"}},
  };
  for (const auto& s : steps) {
    Strings lines = Lines([&] { s.apply(m_); });
    EXPECT_EQ(j_->Take(), s.events) << s.what;
    EXPECT_EQ(lines, s.lines) << s.what;
  }
}

TEST_F(ManagerTest, FailedStartIsOneLineAndIsRetried) {
  j_->busy.insert("http 127.0.0.1:7890");
  Strings lines = Lines([&] { m_.ReCreateHTTP(7890, nullptr); });
  EXPECT_EQ(lines, Strings{"Start HTTP server error: listen tcp 127.0.0.1:7890: bind: address already in use"});
  EXPECT_EQ(m_.GetPorts().Port, 0);
  j_->busy.clear();
  lines = Lines([&] { m_.ReCreateHTTP(7890, nullptr); });
  EXPECT_EQ(lines, Strings{"HTTP proxy listening at: 127.0.0.1:7890"});
  // A failed move leaves the kind stopped: the old port was closed first.
  j_->Take();
  j_->busy.insert("http 127.0.0.1:7891");
  lines = Lines([&] { m_.ReCreateHTTP(7891, nullptr); });
  EXPECT_EQ(j_->Take(), Strings{"close http 127.0.0.1:7890"});
  EXPECT_EQ(m_.GetPorts().Port, 0);
}

TEST_F(ManagerTest, PairedKindsStartAndStopTogether) {
  Strings lines = Lines([&] {
    m_.ReCreateSocks(7891, nullptr);
    m_.ReCreateMixed(7893, nullptr);
  });
  EXPECT_EQ(j_->Take(), (Strings{"open socks 127.0.0.1:7891", "open socks-udp 127.0.0.1:7891",
                                 "open mixed 127.0.0.1:7893", "open socks-udp 127.0.0.1:7893"}));
  EXPECT_EQ(lines, (Strings{"SOCKS proxy listening at: 127.0.0.1:7891",
                            "Mixed(http+socks) proxy listening at: 127.0.0.1:7893"}));
  // The UDP half cannot open: the TCP half just made is closed again.
  j_->busy.insert("socks-udp 127.0.0.1:7895");
  lines = Lines([&] { m_.ReCreateSocks(7895, nullptr); });
  EXPECT_EQ(j_->Take(), (Strings{"close socks 127.0.0.1:7891", "close socks-udp 127.0.0.1:7891",
                                 "open socks 127.0.0.1:7895", "close socks 127.0.0.1:7895"}));
  EXPECT_EQ(lines, Strings{"Start SOCKS server error: listen tcp 127.0.0.1:7895: bind: address already in use"});
  Ports p = m_.GetPorts();
  EXPECT_EQ(p.SocksPort, 0);
  EXPECT_EQ(p.MixedPort, 7893);
}

TEST_F(ManagerTest, RedirectKeepsTCPWhenUDPFails) {
  j_->busy.insert("tproxy-udp 127.0.0.1:7892");
  Strings lines = Lines([&] { m_.ReCreateRedir(7892, nullptr); });
  EXPECT_EQ(lines, (Strings{"Failed to start Redir UDP Listener: listen tcp 127.0.0.1:7892: bind: address already in use",
                            "Redirect proxy listening at: 127.0.0.1:7892"}));
  EXPECT_EQ(m_.GetPorts().RedirPort, 7892);
  // Kept while the TCP half runs on the address.
  j_->Take();
  EXPECT_TRUE(Lines([&] { m_.ReCreateRedir(7892, nullptr); }).empty());
  EXPECT_TRUE(j_->Take().empty());
}

TEST_F(ManagerTest, ProtocolServersOfTheGeneralSettings) {
  const std::string ss = "ss://aes-128-gcm:pass%21@127.0.0.1:8388";
  Strings lines = Lines([&] { m_.ReCreateShadowSocks(ss, nullptr); });
  EXPECT_EQ(j_->Take(), Strings{"open ss 127.0.0.1:8388 aes-128-gcm pass!"});
  EXPECT_EQ(lines, (Strings{"ShadowSocks proxy listening at: 127.0.0.1:8388",
                            "ShadowSocks proxy listening at: 127.0.0.1:8388"}));
  EXPECT_EQ(m_.GetPorts().ShadowSocksConfig.rfind(
                R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"pass!","Cipher":"aes-128-gcm","Udp":true,)"
                R"("mux-option":{"brutal":{"enabled":false}},"shadow-tls":{)",
                0),
            0u)
      << m_.GetPorts().ShadowSocksConfig;
  EXPECT_TRUE(Lines([&] { m_.ReCreateShadowSocks(ss, nullptr); }).empty());
  EXPECT_TRUE(j_->Take().empty());
  // A text that does not parse closes the server and says so, without the text (its password).
  lines = Lines([&] { m_.ReCreateShadowSocks("ss://a:s3cret%zz@127.0.0.1:8388", nullptr); });
  EXPECT_EQ(j_->Take(), Strings{"close ss"});
  EXPECT_EQ(lines, Strings{"Start ShadowSocks server error: ss-config is not a valid URL"});
  m_.ReCreateShadowSocks(ss, nullptr);
  j_->Take();
  EXPECT_TRUE(Lines([&] { m_.ReCreateShadowSocks("", nullptr); }).empty());
  EXPECT_EQ(j_->Take(), Strings{"close ss"});

  lines = Lines([&] { m_.ReCreateVmess("vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", nullptr); });
  EXPECT_EQ(j_->Take(), Strings{"open vmess 127.0.0.1:10086 b831381d-6324-4d53-ad4f-8cda48b30811"});
  EXPECT_EQ(lines, Strings{"Vmess proxy listening at: 127.0.0.1:10086"});
  EXPECT_NE(m_.GetPorts().VmessConfig.find(
                R"("Users":[{"Username":"user","UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":1}])"),
            std::string::npos);

  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:10443";
  lines = Lines([&] { m_.ReCreateTuic(tuic, nullptr); });
  EXPECT_EQ(lines, Strings{"Start Tuic server error: tuic needs a certificate"});
  EXPECT_FALSE(m_.GetTuicConf().Enable);
  tuic.Certificate = "cert";
  lines = Lines([&] { m_.ReCreateTuic(tuic, nullptr); });
  EXPECT_EQ(lines, Strings{"Tuic proxy listening at: 127.0.0.1:10443"});
  EXPECT_EQ(m_.GetTuicConf(), tuic);
}

TEST_F(ManagerTest, TunIsKeptForReorderedListsAndRetriedAfterAFailure) {
  Tun t;
  t.Enable = true;
  t.Device = "utun9";
  t.RouteAddress = std::vector<netip::Prefix>{*netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("1.0.0.0/8")};
  Strings lines = Lines([&] { m_.ReCreateTun(t, nullptr); });
  EXPECT_EQ(lines, Strings{"[TUN] Tun adapter listening at: utun9"});
  std::swap((*t.RouteAddress)[0], (*t.RouteAddress)[1]);
  EXPECT_TRUE(Lines([&] { m_.ReCreateTun(t, nullptr); }).empty());
  EXPECT_EQ(j_->Take(), (Strings{"open tun utun9", "reload tun"}));

  Tun busy = t;
  busy.Device = "busy";
  lines = Lines([&] { m_.ReCreateTun(busy, nullptr); });
  EXPECT_EQ(lines, Strings{"Start TUN listening error: device busy"});
  EXPECT_FALSE(m_.GetTunConf().Enable);
  EXPECT_EQ(j_->Take(), Strings{"close tun"});
  lines = Lines([&] { m_.ReCreateTun(busy, nullptr); });  // tried again
  EXPECT_EQ(lines, Strings{"Start TUN listening error: device busy"});

  m_.ReCreateTun(t, nullptr);
  m_.StopListener();
  EXPECT_EQ(j_->Take(), (Strings{"open tun utun9", "close tun"}));
  Tun last = m_.GetTunConf();
  EXPECT_EQ(last.Device, "utun9");
  ASSERT_TRUE(last.RouteAddress);
  EXPECT_EQ((*last.RouteAddress)[0].String(), "1.0.0.0/8");
}

TEST_F(ManagerTest, StopListenerClosesEveryKindAndTheNextReCreateStartsThemAgain) {
  EXPECT_EQ(m_.GetPorts().MarshalJSON(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
  m_.ReCreateHTTP(7890, nullptr);
  m_.ReCreateSocks(7891, nullptr);
  m_.ReCreateMixed(7893, nullptr);
  j_->Take();
  m_.StopListener();
  EXPECT_EQ(j_->Take(), (Strings{"close socks 127.0.0.1:7891", "close socks-udp 127.0.0.1:7891",
                                 "close http 127.0.0.1:7890", "close mixed 127.0.0.1:7893",
                                 "close socks-udp 127.0.0.1:7893"}));
  EXPECT_EQ(m_.GetPorts().Port, 0);
  m_.ReCreateHTTP(7890, nullptr);
  EXPECT_EQ(j_->Take(), Strings{"open http 127.0.0.1:7890"});
}

TEST(ManagerRealKindsTest, HTTPRedirectAndTProxyOnRealPorts) {
  Manager m{DefaultFactory()};
  const uint16_t port = network::testing::FreeLoopbackPort();
  Strings lines = Lines([&] { m.ReCreateHTTP(port, nullptr); });
  EXPECT_EQ(lines, Strings{Sprintf("HTTP proxy listening at: 127.0.0.1:%d", port)});
  EXPECT_EQ(m.GetPorts().Port, port);
  // The same port for another kind fails for that kind only.
  lines = Lines([&] { m.ReCreateRedir(port, nullptr); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Start Redir server error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("address already in use"), std::string::npos) << lines[0];
  EXPECT_EQ(m.GetPorts().Port, port);

  // TProxy cannot be set up here; on a port in use the listen error comes first.
  lines = Lines([&] { m.ReCreateTProxy(port, nullptr); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("address already in use"), std::string::npos) << lines[0];
  const uint16_t free = network::testing::FreeLoopbackPort();
  lines = Lines([&] { m.ReCreateTProxy(free, nullptr); });
  EXPECT_EQ(lines, Strings{"Start TProxy server error: not supported on current platform"});
  EXPECT_FALSE(network::testing::CanConnectLoopback(free));

  // The redirect port accepts and closes at once; its UDP half cannot open here.
  lines = Lines([&] { m.ReCreateRedir(free, nullptr); });
  EXPECT_EQ(lines, (Strings{"Failed to start Redir UDP Listener: not supported on current platform",
                            Sprintf("Redirect proxy listening at: 127.0.0.1:%d", free)}));
  int fd = network::testing::ConnectLoopback(free, 5);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the listener, nothing sent
  ::close(fd);

  // SOCKS is not linked into this package: a clear start error.
  lines = Lines([&] { m.ReCreateSocks(free + 1, nullptr); });
  EXPECT_EQ(lines, Strings{"Start SOCKS server error: SOCKS listener is not available in this build"});
  m.StopListener();
  EXPECT_FALSE(network::testing::CanConnectLoopback(port));
}

}  // namespace manager_test
}  // namespace core::listener
