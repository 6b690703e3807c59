#include "core/dns/dialer.h"

#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <mutex>

#include "core/common/network/socket.h"
#include "core/common/network/socket_impl.h"

namespace core::dns {
namespace {
namespace asio = boost::asio;

// A connected UDP socket as a stream connection: one Write is one datagram, one
// Read one datagram; the kernel drops datagrams from other sources.
class connectedUDP final : public network::Conn {
 public:
  using Socket = asio::ip::udp::socket;
  connectedUDP(Socket s, network::AddrPtr local, network::AddrPtr remote)
      : core_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await core_.Op(Core::kRead, [p](Socket& s, auto h) {
      s.async_receive(asio::buffer(p.data(), p.size()), std::move(h));
    });
    if (r.err) co_return network::IOResult{0, r.err};
    if (r.ec) co_return network::IOResult{0, Errorf("read udp: %s", r.ec.message())};
    co_return network::IOResult{r.n, Error()};
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    auto r = co_await core_.Op(Core::kWrite, [p](Socket& s, auto h) {
      s.async_send(asio::buffer(p.data(), p.size()), std::move(h));
    });
    if (r.err) co_return network::IOResult{0, r.err};
    if (r.ec) co_return network::IOResult{0, Errorf("write udp: %s", r.ec.message())};
    co_return network::IOResult{r.n, Error()};
  }
  Error Close() override { return core_.Close(); }
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time t) override { return core_.SetDeadline(Core::kRead, t); }
  Error SetWriteDeadline(network::Time t) override { return core_.SetDeadline(Core::kWrite, t); }

 private:
  using Core = network::SocketCore<Socket>;
  Core core_;
  network::AddrPtr local_;
  network::AddrPtr remote_;
};

class directDialer final : public dnsDialer {
 public:
  explicit directDialer(resolver::ResolverPtr r) : r_(std::move(r)) {}

  runtime::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto hp = netip::SplitHostPort(address);
    if (!hp.ok()) co_return hp.error();
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || ptr != hp->port.data() + hp->port.size() || port > 65535) {
      co_return Errorf("dial %s %s: invalid port", network, address);
    }
    netip::Addr ip;
    if (auto lit = netip::ParseAddr(hp->host); lit.ok()) {
      ip = lit->Unmap();
    } else {
      auto resolved = co_await resolver::ResolveIPWithResolver(ctx, hp->host, r_);
      if (!resolved.ok()) co_return resolved.error();
      ip = resolved->Unmap();
    }
    if (Error e = ctx.Err()) co_return e;
    netip::AddrPort ap(ip, static_cast<uint16_t>(port));
    if (network.rfind("udp", 0) == 0) {
      auto ep = netip::ToEndpoint<asio::ip::udp>(ap);
      asio::ip::udp::socket s(runtime::GetExecutor());
      boost::system::error_code err;
      s.open(ep.protocol(), err);
      if (!err) s.connect(ep, err);
      if (err) co_return Errorf("dial udp %s: %s", ap.String(), err.message());
      auto local = network::MakeUDPAddr(s.local_endpoint(err));
      co_return network::ConnPtr(std::make_shared<connectedUDP>(std::move(s), local, network::MakeUDPAddr(ep)));
    }
    auto c = co_await network::DialTCP(runtime::GetExecutor(), netip::ToEndpoint<asio::ip::tcp>(ap));
    if (!c.ok()) co_return c.error();
    co_return network::ConnPtr(*c);
  }

 private:
  resolver::ResolverPtr r_;
};

std::mutex factoryMu;
DialerFactory& Factory() {
  static DialerFactory f;
  return f;
}

}  // namespace

void SetDNSDialerFactory(DialerFactory f) {
  std::lock_guard lk(factoryMu);
  Factory() = std::move(f);
}

DialerPtr NewDNSDialer(resolver::ResolverPtr r, std::string proxyName) {
  DialerFactory f;
  {
    std::lock_guard lk(factoryMu);
    f = Factory();
  }
  if (f) return f(std::move(r), std::move(proxyName));
  return NewDirectDialer(std::move(r));
}

DialerPtr NewDirectDialer(resolver::ResolverPtr r) { return std::make_shared<directDialer>(std::move(r)); }

}  // namespace core::dns
