#include "core/component/loopback/loopback.h"

#include <gtest/gtest.h>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"

namespace core::loopback {
namespace {

namespace rt = core::runtime;

// An outbound's view of a plain connection.
class OutboundConn final : public constant::Conn {
 public:
  explicit OutboundConn(network::ConnPtr c) : c_(std::move(c)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  boost::asio::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  boost::asio::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  // Lets a test present a local address of its own to NewConn while the socket underneath stays
  // real.
  network::AddrPtr LocalAddr() const override { return local ? local : c_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return c_->SetWriteDeadline(t); }
  network::AddrPtr local;  // overrides the socket's when set

 private:
  network::ConnPtr c_;
};

// What an inbound of the core would see for an accepted connection.
constant::Metadata Accepted(const network::ConnPtr& accepted) {
  constant::Metadata m;
  m.NetWork = constant::TCP;
  auto src = *network::AddrPortOf(accepted->RemoteAddr().get());
  auto dst = *network::AddrPortOf(accepted->LocalAddr().get());
  m.SrcIP = src.GetAddr();
  m.SrcPort = src.Port();
  m.InIP = dst.GetAddr();
  m.InPort = dst.Port();
  m.DstIP = *netip::ParseAddr("192.0.2.9");
  m.DstPort = 443;
  return m;
}

TEST(Detector, RefusesADialToTheCoresOwnPort) {
  // Port 0 lets the system choose a free port, which is read back from the listener.
  auto l = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(l->Port());
  auto det = NewDetector();
  // Holds only when DISABLE_LOOPBACK_DETECTOR is not true in the environment; otherwise
  // NewDetector returns null.
  ASSERT_NE(det, nullptr);

  // The dial completes before Accept is called, because the kernel finishes the handshake for a
  // listening socket by itself.
  auto dialed = rt::RunSync(dialer::DialContext(Background(), "tcp", "127.0.0.1:" + port));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  constant::ConnPtr out = NewConn(det, std::make_shared<OutboundConn>(*dialed));
  auto accepted = rt::RunSync(l->Accept());
  ASSERT_TRUE(accepted.ok());
  constant::Metadata m = Accepted(*accepted);

  Error err = CheckConn(det, m);
  ASSERT_TRUE(err);
  // The text names the destination the client asked for, not the core's port through which the
  // connection came back.
  EXPECT_EQ(err.Text(), "reject loopback connection to: 192.0.2.9:443");
  EXPECT_TRUE(Is(err, ErrReject));
  // Another outbound's detector has not seen the connection.
  EXPECT_FALSE(CheckConn(NewDetector(), m));

  // Closed twice: removed once; the endpoint is free again.
  (void)out->Close();
  (void)out->Close();
  EXPECT_FALSE(CheckConn(det, m));
  // The closed connection still reports its addresses, so wrapping it again records the same key
  // as before.
  auto again = std::make_shared<OutboundConn>(*dialed);
  constant::ConnPtr out2 = NewConn(det, again);
  EXPECT_TRUE(CheckConn(det, m));
  (void)out2->Close();
  (void)(*accepted)->Close();
  (void)l->Close();
}

// A client of one of the core's ports may use the very local address and port
// of a connection the core dialled elsewhere (the kernel shares a local port
// between sockets to different peers): it is an ordinary client.
TEST(Detector, ASharedLocalPortToAnotherPeerIsNoLoop) {
  auto det = NewDetector();
  auto target = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto dialed = *rt::RunSync(dialer::DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(target->Port())));
  auto out = NewConn(det, std::make_shared<OutboundConn>(dialed));
  auto ep = *network::AddrPortOf(dialed->LocalAddr().get());

  constant::Metadata m;
  m.NetWork = constant::TCP;
  m.Type = constant::SOCKS5;
  m.SrcIP = ep.GetAddr();
  m.SrcPort = ep.Port();
  m.InIP = *netip::ParseAddr("127.0.0.1");
  // Must differ from the recorded remote port, or the inbound pair would match and this would be a
  // true loop; 7891 steps in if the system happened to give the target 7890.
  m.InPort = static_cast<uint16_t>(target->Port() == 7890 ? 7891 : 7890);  // the proxy port, not the target
  m.DstIP = *netip::ParseAddr("127.0.0.1");
  m.DstPort = target->Port();  // even to the same target
  // The source equals the recorded local end, but the inbound end does not equal the recorded
  // remote one. For SOCKS5 the destination is not compared at all, so its being the dialled target
  // changes nothing.
  EXPECT_FALSE(CheckConn(det, m));

  // A captured connection keeps its original destination: that is the loop.
  m.Type = constant::TUN;
  // For TUN the source is also paired with the destination, and these two are exactly the recorded
  // ends.
  EXPECT_TRUE(Is(CheckConn(det, m), ErrReject));
  // One port off is enough to miss the key. The cast wraps 65535 to 0, which still differs from
  // the target.
  m.DstPort = static_cast<uint16_t>(target->Port() + 1);
  EXPECT_FALSE(CheckConn(det, m));
  (void)out->Close();
  (void)target->Close();
}

TEST(Detector, MappedSourcesAndUnparsableLocalAddresses) {
  auto det = NewDetector();
  auto l = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto dialed = *rt::RunSync(dialer::DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(l->Port())));
  auto c = std::make_shared<OutboundConn>(dialed);
  auto out = NewConn(det, c);
  auto ep = *network::AddrPortOf(dialed->LocalAddr().get());
  constant::Metadata m;
  m.SrcIP = *netip::ParseAddr("::ffff:127.0.0.1");
  m.SrcPort = ep.Port();
  m.InIP = *netip::ParseAddr("::ffff:127.0.0.1");
  m.InPort = l->Port();
  // DstIP stays unset, so the rejection shows the host name with the port.
  m.Host = "example.test";
  m.DstPort = 80;
  EXPECT_EQ(CheckConn(det, m).Text(), "reject loopback connection to: example.test:80");
  (void)out->Close();

  // A connection whose local address does not parse is handed back as it is.
  auto odd = std::make_shared<OutboundConn>(dialed);
  // An invalid IP yields no endpoint, so nothing is recorded and no close callback is added; the
  // same pointer comes back.
  odd->local = std::make_shared<netip::IPPortAddr>("tcp", netip::Addr(), 0);
  EXPECT_EQ(NewConn(det, odd).get(), odd.get());
  (void)dialed->Close();
  (void)l->Close();
}

// An outbound's packet socket seen as its PacketConn.
class OutboundPacketConn final : public constant::PacketConn {
 public:
  // The detector asks this socket only for its local address; the I/O methods are there to
  // complete the interface and report end of input or plain success.
  explicit OutboundPacketConn(network::AddrPtr local) : local_(std::move(local)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  boost::asio::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    co_return network::ReadFromResult{0, nullptr, ErrEOF};
  }
  boost::asio::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr) override {
    co_return network::IOResult{p.size(), Error()};
  }
  boost::asio::awaitable<Error> ResolveUDP(Context, constant::MetadataPtr) override { co_return Error(); }
  boost::asio::awaitable<constant::WaitReadFromResult> WaitReadFrom() override {
    co_return constant::WaitReadFromResult{buf::Buffer(), nullptr, ErrEOF};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return local_; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }

 private:
  network::AddrPtr local_;
};

TEST(Detector, PacketSourcesOnlyFromThisHost) {
  auto det = NewDetector();
  auto pc = NewPacketConn(det, std::make_shared<OutboundPacketConn>(netip::NewUDPAddr(netip::Addr::IPv4Unspecified(), 40000)));
  constant::Metadata m;
  m.NetWork = constant::UDP;
  m.SrcPort = 40000;
  m.DstIP = *netip::ParseAddr("192.0.2.1");
  m.DstPort = 53;
  m.SrcIP = *netip::ParseAddr("127.0.0.1");
  EXPECT_EQ(CheckPacketConn(det, m).Text(), "reject loopback connection to: 192.0.2.1:53");
  // The address is looked up in the machine's real interface table, so the case relies on no
  // interface here owning 192.0.2.77.
  m.SrcIP = *netip::ParseAddr("192.0.2.77");  // another host, same port
  EXPECT_FALSE(CheckPacketConn(det, m));
  m.SrcIP = *netip::ParseAddr("127.0.0.1");
  m.SrcPort = 40001;
  EXPECT_FALSE(CheckPacketConn(det, m));
  (void)pc->Close();
  // Back to the recorded port and a loopback source, which was refused above; it passes now
  // because Close removed the port.
  m.SrcPort = 40000;
  EXPECT_FALSE(CheckPacketConn(det, m));
}

TEST(Detector, AbsentDetectorDoesNothing) {
  DetectorPtr none;
  constant::Metadata m;
  m.SrcIP = *netip::ParseAddr("127.0.0.1");
  m.SrcPort = 1;
  // The free functions take a null detector and answer with no error, so an outbound can call them
  // without asking whether detection is on.
  EXPECT_FALSE(CheckConn(none, m));
  EXPECT_FALSE(CheckPacketConn(none, m));
  EXPECT_TRUE(ParseBoolTrue("True"));
  EXPECT_FALSE(ParseBoolTrue("yes"));
  // Null is what getenv returns for a variable that is not set, and it leaves the detector
  // enabled.
  EXPECT_FALSE(ParseBoolTrue(nullptr));
}

}  // namespace
}  // namespace core::loopback
