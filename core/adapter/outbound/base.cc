/*
 * Holds what the outbounds have in common: default answers for unsupported operations, dial
 * options drawn from the configuration, name resolution for UDP, and the connection wrappers. An
 * outbound passes its raw stream or packet connection to NewConn or newPacketConn. The wrapper
 * records the adapter and its provider in the chains, forwards I/O to the inner connection, and
 * keeps references alive through AddRef until it is destroyed. A separate helper encodes a
 * destination as a SOCKS address.
 */
#include "core/adapter/outbound/base.h"

#include <mutex>

#include "core/common/json/json.h"
#include "core/common/net/addr.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/common/network/socket.h"
#include "core/component/proxydialer/proxydialer.h"

namespace core::outbound {

const Error ErrNoSupport = Error::New("no support");

Base::Base(BaseOption opt, bool zeroID) : opt_(std::move(opt)) {
  // With zeroID set, id_ keeps its default value and no random UUID is generated.
  if (!zeroID) id_ = utils::NewUUIDV4();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = opt_.XUDP;
  info.TFO = opt_.TFO;
  info.MPTCP = opt_.MPTCP;
  info.Interface = opt_.Interface;
  info.RoutingMark = opt_.RoutingMark;
  info.ProviderName = opt_.ProviderName;
  return info;
}

Result<std::string> Base::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("type").String(opt_.Type.String());
  w.Key("id").String(Id());
  w.EndObject();
  return w.Take();
}

// An outbound that doesn't override this reports ErrNoSupport as a result, so callers need no
// separate capability check to avoid a crash.
awaitable<Result<constant::ConnPtr>> Base::DialContext(Context, constant::MetadataPtr) { co_return ErrNoSupport; }

awaitable<Result<constant::PacketConnPtr>> Base::ListenPacketContext(Context, constant::MetadataPtr) {
  co_return ErrNoSupport;
}

// A named dialer proxy takes precedence, and the options passed in are not used then. Otherwise
// they are moved into a new direct dialer.
std::shared_ptr<constant::Dialer> BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

// Looks the host up and picks one address. The two "only" preferences limit the lookup itself; the
// others ask for both families and choose from the answer.
awaitable<Result<netip::Addr>> resolveIPWithResolver(Context ctx, std::string host, constant::DNSPrefer prefer,
                                                     dialer::ResolverPtr resolver) {
  dialer::DialerResolverPtr front = dialer::GetResolverFront();
  // A starting value only: one of the three branches below replaces it.
  Result<dialer::AddrList> ips = dialer::ErrNoIPAddress;
  if (prefer == constant::IPv4Only) {
    ips = co_await front->LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(resolver));
  } else if (prefer == constant::IPv6Only) {
    ips = co_await front->LookupIPv6WithResolver(std::move(ctx), std::move(host), std::move(resolver));
  } else {
    ips = co_await front->LookupIPWithResolver(std::move(ctx), std::move(host), std::move(resolver));
  }
  if (!ips) co_return ips.error();
  // Value 4 is the IPv6 preference, as in DialOptions; every other value looks for IPv4 first.
  bool v6First = prefer.Value() == 4;
  for (const auto& ip : *ips) {
    // Takes the first address of the wanted family. With v6First set and an IPv4 address ahead of
    // an IPv6 one, the first compares true with true and is skipped, and the second is returned.
    // Unmap makes an IPv4-mapped IPv6 address count as IPv4.
    if (ip.Unmap().Is4() != v6First) co_return ip;
  }
  // Reached when no address is of the wanted family. The emptiness check has to come before
  // front(), which is undefined on an empty list.
  if (ips->empty()) co_return dialer::ErrNoIPAddress;
  co_return ips->front();
}

// Fills in DstIP in the caller's metadata, and does no lookup when an address is already there. On
// failure the metadata is left as it was and the lookup error is wrapped.
awaitable<Error> Base::ResolveUDP(Context ctx, constant::MetadataPtr m) const {
  if (m->DstIP.IsValid()) co_return Error();
  Result<netip::Addr> ip = co_await resolveIPWithResolver(std::move(ctx), m->Host, opt_.Prefer, nullptr);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  m->DstIP = *ip;
  co_return Error();
}

// Adds an option only for a setting that is present, so the dialer keeps its own defaults for the
// rest. An empty interface name and a routing mark of 0 both mean unset.
std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!opt_.Interface.empty()) opts.push_back(dialer::WithInterface(opt_.Interface));
  if (opt_.RoutingMark != 0) opts.push_back(dialer::WithRoutingMark(opt_.RoutingMark));
  // Values 1 and 2 restrict the dial to a single stack, while 3 and 4 only order the families. Any
  // other value adds nothing.
  switch (opt_.Prefer.Value()) {
    case 1: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case 2: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case 3: opts.push_back(dialer::WithPreferIPv4()); break;
    case 4: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (opt_.TFO) opts.push_back(dialer::WithTFO(true));
  if (opt_.MPTCP) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

namespace {

// The references a connection holds; dropped with the connection.
class refs {  // NOLINT: the system's name
 public:
  // The lock allows references to be added from several threads. Nothing is removed one by one:
  // the list is released as a whole.
  void Add(std::shared_ptr<void> ref) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(ref));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> held_;
};

// The adapters a connection went through, with the provider of each.
struct AdapterChains {
  // Both lists grow together, so the entries at one index belong to the same adapter. An adapter
  // without a provider still adds its empty name to keep them aligned.
  void Append(const constant::ProxyAdapter& a) {
    names.push_back(a.Name());
    providers.push_back(a.ProxyInfo().ProviderName);
  }
  constant::Chain names;
  constant::Chain providers;
};

// The host of an adapter's "host:port" address ("" if it has none).
std::string HostOf(const std::string& addr) {
  // For example "example.com:443" gives "example.com"; text that can't be split gives the empty
  // string.
  auto split = netip::SplitHostPort(addr);
  return split ? split->host : "";
}

class conn final : public constant::Conn {  // NOLINT: the system's name
 public:
  conn(network::ConnPtr inner, std::string adapterAddr) : inner_(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  constant::Chain Chains() const override { return chains_.names; }
  constant::Chain ProviderChains() const override { return chains_.providers; }
  // Prefers the actual peer of the inner connection, and falls back to the host of the adapter's
  // configured address when there is no peer or it yields neither a host nor a valid IP.
  std::string RemoteDestination() const override {
    if (auto remote = inner_->RemoteAddr()) {
      // A socket's peer is an IP and a port: its text straight away, as the
      // metadata below would give it, without building a whole record.
      if (auto ap = network::SocketAddrPortOf(remote.get())) return ap->GetAddr().Unmap().String();
      constant::Metadata m;
      // The call returns an error, so the negation means it succeeded.
      if (!m.SetRemoteAddr(remote)) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP.IsValid()) return m.DstIP.String();
      }
    }
    return HostOf(adapterAddr_);
  }
  awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  awaitable<Error> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Error Close() override { return inner_->Close(); }
  network::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return inner_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return inner_; }
  // Reads and writes pass through unchanged, so a caller may use the stream from Upstream directly
  // in place of this wrapper.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool AddRef(std::shared_ptr<void> ref) override {
    refs_.Add(std::move(ref));
    return true;
  }

 private:
  // Declared first and so destroyed last: inner_ is let go before the references, which keeps an
  // adapter held here alive until the wrapper has dropped its stream.
  refs refs_;
  network::ConnPtr inner_;
  AdapterChains chains_;
  std::string adapterAddr_;
};

class packetConn final : public constant::PacketConn {  // NOLINT: the system's name
 public:
  packetConn(network::PacketConnPtr inner, std::string adapterName, std::string adapterAddr, ResolveUDPFunc resolve)
      : inner_(std::move(inner)),
        udp_(network::ExactCastShared<network::UDPConn>(inner_)),
        adapterName_(std::move(adapterName)),
        connID_(utils::NewUUIDV4().String()),
        adapterAddr_(std::move(adapterAddr)),
        resolve_(std::move(resolve)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  constant::Chain Chains() const override { return chains_.names; }
  constant::Chain ProviderChains() const override { return chains_.providers; }
  std::string RemoteDestination() const override {
    return HostOf(adapterAddr_);
  }
  awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr m) override {
    // Without a resolve function this counts as success and leaves the metadata untouched.
    if (!resolve_) co_return Error();
    co_return co_await resolve_(std::move(ctx), std::move(m));
  }
  awaitable<constant::WaitReadFromResult> WaitReadFrom() override {
    if (udp_) {
      // A system socket: each datagram whole, however large, in a buffer of its size.
      packet::ReceivedDatagram d = co_await packet::ReadDatagram(udp_);
      co_return constant::WaitReadFromResult{std::move(d.data), std::move(d.addr), std::move(d.err)};
    }
    // Other packet connections read into one buffer of fixed size. The bytes are written to its
    // free space first, and Extend then makes them part of the content.
    buf::Buffer b = buf::NewSize(buf::kBufferSize);
    network::ReadFromResult r = co_await inner_->ReadFrom(b.FreeBytes());
    constant::WaitReadFromResult out;
    // An empty read leaves data unset; the address and the error are passed on in either case.
    if (r.n > 0) {
      b.Extend(r.n);
      out.data = std::move(b);
    }
    out.addr = std::move(r.addr);
    out.err = std::move(r.err);
    co_return out;
  }
  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
  awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    return inner_->WriteTo(p, std::move(addr));
  }
  Error Close() override { return inner_->Close(); }
  // Named after the outbound, with this connection's own id as its text.
  network::AddrPtr LocalAddr() const override { return net::NewCustomAddr(adapterName_, connID_, inner_->LocalAddr()); }
  Error SetDeadline(network::Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return inner_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return inner_; }
  bool AddRef(std::shared_ptr<void> ref) override {
    refs_.Add(std::move(ref));
    return true;
  }

 private:
  // First member, so destroyed after the inner socket, as in conn.
  refs refs_;
  // Has to stay ahead of udp_, whose initializer reads inner_ after the constructor argument has
  // been moved from.
  network::PacketConnPtr inner_;
  std::shared_ptr<network::UDPConn> udp_;  // inner_, when it is a system socket
  AdapterChains chains_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ResolveUDPFunc resolve_;
};

}  // namespace

// The adapter's name and address are copied, so the result keeps no pointer to the adapter.
// Whoever needs the adapter to live as long as the connection adds a reference with AddRef.
constant::PacketConnPtr newPacketConn(network::PacketConnPtr pc, const constant::ProxyAdapter& adapter,
                                      ResolveUDPFunc resolveUDP) {
  auto out = std::make_shared<packetConn>(std::move(pc), adapter.Name(), adapter.Addr(), std::move(resolveUDP));
  out->AppendToChains(adapter);
  return out;
}

constant::ConnPtr NewConn(network::ConnPtr c, const constant::ProxyAdapter& adapter) {
  // Sockets of the system honour deadlines themselves; other streams get them emulated.
  if (network::AsTCPConn(c.get()) == nullptr) c = deadline::NewConn(std::move(c));
  // The adapter that made the connection becomes the first entry of the chains; later calls to
  // AppendToChains add after it.
  auto out = std::make_shared<conn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

// Writes a type byte, the address and the port. "example.com" with port 443 becomes 3, 11, the
// eleven letters, then 1 and 187, as 443 is 1 * 256 + 187.
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  auto port = [&] {
    // High byte first, which is network byte order.
    out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
    out.push_back(static_cast<uint8_t>(m.DstPort));
  };
  // A host name wins over an IP when both are set. With neither, the result is a name of length 0
  // followed by the port.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length is sent in a single byte, so a longer name would be cut to a wrong value by the
    // cast below.
    if (m.Host.size() > 255) return Error::New("domain too long");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(1);
    auto b = m.DstIP.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = m.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  port();
  return out;
}

}  // namespace core::outbound
