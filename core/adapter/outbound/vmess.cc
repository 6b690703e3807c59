/*
 * Connects VMess proxy flows to the server and hands back a TCP stream or a UDP packet connection.
 * NewVmess settles the options once into an immutable set of parts: protocol client, carrier
 * settings, dialer and, for gRPC, a connection pool. Each flow then passes through Reach (a raw
 * stream or a pool tunnel), StreamCarrier (TLS, WebSocket, HTTP) and handshake (the VMess
 * request). UDP takes one of three forms there, and small adapter classes give them all the same
 * packet interface. Carrier errors travel up bare, and DialContext and ListenPacketContext add the
 * server address and close the stream on failure.
 */
#include "core/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/adapter/outbound/carrier/carrier.h"
#include "core/adapter/outbound/chain.h"
#include "core/common/buf/buffer.h"
#include "core/common/convert/convert.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/context.h"
#include "core/common/net/packet.h"
#include "core/common/netip/net_addr.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/hash.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"
#include "core/listener/sing/sing.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/camouflage.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"

namespace core::outbound {

namespace {

// Keeps a domain name when the address is a SocksaddrAddr; other kinds are reduced to IP and port.
// Null or an unconvertible address gives an empty Socksaddr, which WriteTo turns away through its
// IsValid check.
network::Socksaddr SocksaddrOf(const network::Addr* a) {
  if (a == nullptr) return {};
  if (const auto* s = dynamic_cast<const network::SocksaddrAddr*>(a)) return s->Value();
  if (auto ap = network::AddrPortOf(a)) return network::Socksaddr::FromAddrPort(*ap);
  return {};
}

// The TLS settings of the entry; the server name and ALPN are the caller's.
vmess::TLSConfig EntryTLS(const CarrierOptions& o) {
  // NextProtos stays unset here, so a caller that needs a certain protocol must fill it in before
  // using the result.
  vmess::TLSConfig t;
  t.Host = o.ServerName.empty() ? o.Server : o.ServerName;
  t.SkipCertVerify = o.SkipCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientFingerprint = o.ClientFingerprint;
  t.ECH = o.ech;
  t.Reality = CarrierReality(o.reality);
  return t;
}

// A stream of the library's datagrams (one per read and write) seen as a
// library packet connection whose datagrams all go to one place.
class StreamPackets final : public listener::sing::PacketConn {
 public:
  StreamPackets(network::ConnPtr conn, network::Socksaddr to) : conn_(std::move(conn)), to_(std::move(to)) {}
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    // One stream read stands for one datagram, received straight into the free part of the
    // caller's buffer.
    network::IOResult r = co_await conn_->Read(b.FreeBytes());
    // Bytes that come together with an error still count as a datagram; the error ends the read
    // only when nothing was received.
    if (r.err && r.n == 0) co_return network::ReadPacketResult{{}, r.err};
    b.Extend(r.n);
    co_return network::ReadPacketResult{to_, Error()};
  }
  // The destination argument is ignored because the stream was already opened to a single place.
  // The buffer is released only after the write completes, as Write works on a view of its bytes.
  network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr) override {
    network::IOResult r = co_await conn_->Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  network::ConnPtr conn_;
  network::Socksaddr to_;
};

// A library packet connection (XUDP, packet addresses) as the tunnel's packet
// connection. Writes are serialised by NewThreadSafePacketConn around it.
class LibraryPacketConn final : public network::PacketConn {
 public:
  LibraryPacketConn(listener::sing::PacketConnPtr pc, network::ConnPtr stream, std::shared_ptr<vmess::MuxClient> mux)
      : pc_(std::move(pc)), stream_(std::move(stream)), mux_(std::move(mux)) {}
  ~LibraryPacketConn() override { (void)Close(); }
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      // A fresh buffer over the caller's memory for each round, so that a dropped datagram leaves
      // no used length behind for the next one.
      buf::Buffer b = buf::Buffer::With(p);
      network::ReadPacketResult r = co_await pc_->ReadPacket(b);
      if (r.err) co_return network::ReadFromResult{0, nullptr, r.err};
      // A datagram from no address has nowhere to go back to: dropped.
      if (!r.destination.IsValid()) continue;
      const size_t n = b.Len();
      // The packet layer may leave the payload further into p, for instance behind a header it has
      // consumed, but callers expect it at p[0]. The two ranges can overlap, hence memmove and not
      // memcpy.
      if (n && b.Bytes().data() != p.data()) std::memmove(p.data(), b.Bytes().data(), n);
      // An IP source becomes an ordinary UDP address; a domain source needs SocksaddrAddr to keep
      // its name.
      network::AddrPtr from = r.destination.IsIP() ? r.destination.UDPAddr()
                                                   : std::make_shared<network::SocksaddrAddr>(r.destination);
      co_return network::ReadFromResult{n, std::move(from), Error()};
    }
  }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    network::Socksaddr to = SocksaddrOf(addr.get());
    if (!to.IsValid()) co_return network::IOResult{0, Error::New("address is invalid")};
    // WritePacket takes over a buffer, while p is only a read-only view owned by the caller, so
    // the payload is copied first.
    buf::Buffer b = buf::Buffer::NewSize(p.size());
    b.Write(p);
    Error e = co_await pc_->WritePacket(std::move(b), std::move(to));
    if (e) co_return network::IOResult{0, e};
    // Reports the caller's payload size, without counting what the packet layer adds on the wire.
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override {
    // The exchange lets just the first call through. The destructor calls Close too, so an
    // explicit close followed by destruction closes the layers once, and repeated calls return no
    // error.
    if (closed_.exchange(true)) return Error();
    // Layers are closed from the inside out: session, then mux if there is one, then the stream
    // they ride on. The session's error is the one returned.
    Error e = pc_->Close();
    if (mux_) (void)mux_->Close();
    (void)stream_->Close();
    return e;
  }
  network::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  // Deadlines act on the underlying stream, which the session's reads and writes pass through.
  Error SetDeadline(network::Time t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return stream_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return stream_; }

 private:
  listener::sing::PacketConnPtr pc_;
  network::ConnPtr stream_;
  std::shared_ptr<vmess::MuxClient> mux_;
  std::atomic<bool> closed_{false};
};

// Plain VMess UDP, where the stream carries payloads without addresses. The remote given at
// construction is therefore both the check for writes and the source reported for reads.
class VmessPacketConn final : public network::PacketConn {
 public:
  VmessPacketConn(network::ConnPtr conn, network::AddrPtr remote) : conn_(std::move(conn)), rAddr_(std::move(remote)) {}
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    // Addresses are compared in text form, so different address classes match if they print alike.
    // A null on either side counts as a mismatch, and nothing is sent.
    if (!addr || !rAddr_ || addr->String() != rAddr_->String()) {
      co_return network::IOResult{0, Error::New("udp packet dropped due to mismatched remote address")};
    }
    // Held across the whole write, so that datagrams from concurrent writers cannot interleave on
    // the shared stream. This class does its own locking because ListenPacketContext does not put
    // the thread-safe wrapper around it.
    auto guard = co_await access_.ScopedLock();
    co_return co_await conn_->Write(p);
  }
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    network::IOResult r = co_await conn_->Read(p);
    co_return network::ReadFromResult{r.n, rAddr_, r.err};
  }
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }

 private:
  network::ConnPtr conn_;
  network::AddrPtr rAddr_;
  runtime::Mutex access_;
};

// The destination of a TCP request: the host (an IP literal or a name), else
// the destination IP.
network::Socksaddr TCPDestination(const constant::Metadata& m) {
  network::Socksaddr d;
  d.port = m.DstPort;
  // The host wins over the IP when both are set. With neither, a placeholder text is used, which
  // does not parse as an IP and so goes out as a name.
  const std::string host = !m.Host.empty() ? m.Host : (m.DstIP.IsValid() ? m.DstIP.String() : std::string("<nil>"));
  if (auto ip = netip::ParseAddr(host)) {
    // Unmap turns an IPv4-mapped IPv6 literal into plain IPv4, so the request carries the short
    // address form. Text that is no IP literal is left for the server to resolve.
    d.addr = ip->Unmap();
  } else {
    d.fqdn = host;
  }
  return d;
}

}  // namespace

// Only the source enters the id; the destination plays no part, so it does not tell apart flows
// that share a source.
std::array<uint8_t, 8> FlowGlobalID(const constant::Metadata& metadata) {
  if (!metadata.SourceValid()) return {};
  return utils::GlobalID(metadata.SourceAddress());
}

network::PacketConnPtr NewVmessPacketConn(network::ConnPtr conn, network::AddrPtr remote) {
  return std::make_shared<VmessPacketConn>(std::move(conn), std::move(remote));
}

network::PacketConnPtr NewXUDPPacketConn(std::shared_ptr<vmess::MuxClient> mux, listener::sing::PacketConnPtr session,
                                         network::ConnPtr stream) {
  return std::make_shared<LibraryPacketConn>(std::move(session), std::move(stream), std::move(mux));
}

network::PacketConnPtr NewPacketAddrPacketConn(network::ConnPtr datagrams) {
  network::Socksaddr marker;
  marker.fqdn = std::string(listener::sing::kPacketAddrDestination);
  marker.port = 443;
  // The stream is shared: StreamPackets moves the datagrams, while the outer wrapper uses it for
  // deadlines, the local address and closing. It must be copied here before the next statement
  // moves it away.
  auto inner = std::make_shared<StreamPackets>(datagrams, std::move(marker));
  return std::make_shared<LibraryPacketConn>(vmess::NewPacketAddrConn(inner), std::move(datagrams), nullptr);
}

// The datagrams already come as a library packet connection, so no StreamPackets layer is needed.
// There is no mux either, and Close skips that step.
network::PacketConnPtr NewPacketAddrPacketConn(listener::sing::PacketConnPtr datagrams, network::ConnPtr stream) {
  return std::make_shared<LibraryPacketConn>(vmess::NewPacketAddrConn(std::move(datagrams)), std::move(stream), nullptr);
}

// Works on a copy of the options, which is normalised step by step and then kept by the outbound.
// The protocol client is built first, so its errors are reported before those of REALITY and ECH.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  // Ciphers match in any letter case: "AES-128-GCM" reaches the client as "aes-128-gcm". The
  // stored option keeps its original spelling.
  std::string security = o.Cipher;
  std::transform(security.begin(), security.end(), security.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  vmess::ClientOptions copts;
  copts.globalPadding = o.GlobalPadding;
  copts.authenticatedLength = o.AuthenticatedLength;
  Vmess::Parts parts;
  auto client = vmess::Client::New(o.UUID, security, o.AlterID, copts);
  if (!client) return client.error();
  parts.client = *client;
  // The encoding name only switches a flag on. An empty or other value leaves the two booleans as
  // configured.
  if (o.PacketEncoding == "xudp") {
    o.XUDP = true;
  } else if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") {
    o.PacketAddr = true;
  }
  // The UDP forms exclude each other and XUDP wins: packet-addr true with packet-encoding "xudp"
  // ends as XUDP true, PacketAddr false. This has to come before base.XUDP is set below.
  if (o.XUDP) o.PacketAddr = false;
  const std::string addr = ServerAddress(o.Server, o.Port);
  BaseOption base = ProtocolBase(o.Basic, o.Name, addr, constant::Vmess, o.UDP);
  base.XUDP = o.XUDP;
  // The dialer takes its options from a temporary Base built on a copy, since base itself is moved
  // into the outbound at the end.
  parts.dialer = o.Basic.NewDialer(outbound::Base(base).DialOptions());
  auto reality = o.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();
  // Must run before CarrierOptions::Of, which copies the HTTP/2 hosts.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {std::string(kH2PlaceholderHost)};
  parts.carrier = CarrierOptions::Of(o);
  parts.carrier.reality = *reality;
  parts.carrier.ech = *ech;
  // Prepare looks at reality and ech to decide whether a shared TLS record can be used, so both
  // are assigned before it. The gRPC pool also copies them and is built after.
  parts.carrier.Prepare();
  if (o.Network == "grpc") parts.grpc = NewCarrierGrpc(parts.carrier, parts.dialer, addr);
  return std::make_shared<Vmess>(std::move(base), std::move(o), std::move(parts));
}

constant::ProxyInfo Vmess::ProxyInfo() const { return ProtocolProxyInfo(*this, option_.Basic); }

// Only the gRPC pool outlives single flows here; with other carriers each connection is closed by
// whoever holds it.
Error Vmess::Close() {
  if (parts_.grpc) return parts_.grpc->Close();
  return Error();
}

std::string CarrierOptions::TLSServerName() const {
  if (Network == "ws") {
    if (!ServerName.empty()) return ServerName;
    for (const auto& [k, v] : WSOpts.Headers) {
      // Header names are compared in canonical form, so "host" and "HOST" match as well. An empty
      // value is passed over, and the server name is used instead.
      if (httpclient::CanonicalHeaderKey(k) == "Host" && !v.empty()) return v;
    }
    return Server;
  }
  return ServerName.empty() ? Server : ServerName;
}

// The WebSocket carrier's own TLS client: never REALITY, ALPN http/1.1.
vmess::TLSConfig WebsocketTLS(const CarrierOptions& o) {
  vmess::TLSConfig t;
  t.Host = o.TLSServerName();
  t.SkipCertVerify = o.SkipCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  // The WebSocket upgrade is an HTTP/1.1 request, so offering "h2" could lead to a protocol it
  // cannot run on. The configured ALPN list is therefore not used.
  t.NextProtos = {"http/1.1"};
  return t;
}

void CarrierOptions::Prepare() {
  if (!TLS) return;
  if (Network == "ws") {
    // A failure is not reported here: the record stays null and StreamCarrier builds the config
    // again at dial time, where the error can be returned.
    if (auto std = WebsocketTLS(*this).ToStdConfig()) wsTLSRecord = *std;
    return;
  }
  // A client fingerprint of "none" counts the same as an empty one.
  const bool plain = (ClientFingerprint.empty() || ClientFingerprint == "none") && !reality && !ech;
  // gRPC runs TLS inside its pool, and a fingerprint, REALITY or ECH needs the per-dial path
  // through StreamTLSConn, so neither gets a shared record.
  if (Network == "grpc" || !plain) return;
  vmess::TLSConfig t = EntryTLS(*this);
  // HTTP/2 offers just "h2", whatever the entry's ALPN says. StreamCarrier makes the same choice
  // for dials without a record, and the two must stay in step.
  t.NextProtos = Network == "h2" ? std::vector<std::string>{"h2"} : ALPN;
  if (auto std = t.ToStdConfig()) tlsRecord = *std;
}

std::string CarrierOptions::GrpcAuthority() const {
  // A configured server name is sent without a port; the fallback includes it, so port 8443 gives
  // "host:8443".
  return ServerName.empty() ? ServerAddress(Server, Port) : ServerName;
}

std::shared_ptr<gun::Client> NewCarrierGrpc(const CarrierOptions& o, std::shared_ptr<constant::Dialer> dialer,
                                            std::string addr) {
  // The pool dials after this function has returned, so dialer and address are captured by value.
  // As the lambda is a coroutine, its captures live in the lambda object, which must exist until
  // the dial has finished.
  gun::DialFunc dial = [dialer, addr](Context ctx) -> awaitable<Result<network::ConnPtr>> {
    Result<network::ConnPtr> c = co_await dialer->DialContext(std::move(ctx), "tcp", addr);
    if (!c) co_return Errorf("%s connect error: %s", addr, c.error().Text());
    co_return *c;
  };
  gun::TLSFunc secure;
  if (o.TLS) {
    vmess::TLSConfig t = EntryTLS(o);
    t.NextProtos = {"h2"};
    // The agreed protocol is handed over with the connection, so the transport can see what ALPN
    // settled on. An empty function in place of this one means no TLS.
    secure = [t](Context ctx, network::ConnPtr c) -> awaitable<Result<gun::TLSResult>> {
      auto tc = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), t);
      if (!tc) co_return tc.error();
      co_return gun::TLSResult{*tc, AgreedProtocol(*tc)};
    };
  }
  gun::Config cfg;
  cfg.ServiceName = o.GrpcOpts.ServicePath();
  cfg.UserAgent = o.GrpcOpts.GrpcUserAgent;
  cfg.PingInterval = o.GrpcOpts.PingInterval;
  cfg.Host = o.GrpcAuthority();
  // REALITY settings matter only with TLS on; without it no secure function was built above.
  const bool viaReality = o.TLS && o.reality != nullptr;
  // Each call makes a new transport from copies of the same settings, which lets the pool open
  // further connections when its limits ask for it.
  gun::Client::Maker maker = [dial, secure, cfg, viaReality] { return gun::Transport::New(dial, secure, cfg, viaReality); };
  int maxConn = o.GrpcOpts.MaxConnections, minStreams = o.GrpcOpts.MinStreams, maxStreams = o.GrpcOpts.MaxStreams;
  // With no limits configured, the pool is held to one connection: 0, 0, 0 becomes 1, 0, 0. Any
  // nonzero limit leaves the three as given, so 0, 0, 8 stays unchanged.
  if (maxConn == 0 && minStreams == 0 && maxStreams == 0) maxConn = 1;
  return std::make_shared<gun::Client>(std::move(maker), maxConn, minStreams, maxStreams);
}

awaitable<Result<network::ConnPtr>> Vmess::Reach(Context ctx) {
  // A tunnel of the gRPC pool: a failed dial or TLS step surfaces in the
  // stream's first read or write.
  if (parts_.grpc) co_return parts_.grpc->Dial();
  co_return co_await parts_.dialer->DialContext(std::move(ctx), "tcp", Addr());
}

awaitable<Result<network::ConnPtr>> StreamCarrier(Context ctx, network::ConnPtr c, const CarrierOptions& o) {
  // WebSocket comes first and returns from its own branch because it performs TLS itself; falling
  // through to the steps below would encrypt twice.
  if (o.Network == "ws") {
    vmess::WebsocketConfig w;
    w.Host = o.Server;
    w.Port = std::to_string(o.Port);
    w.Path = o.WSOpts.Path;
    // Makes the path absolute: "" becomes "/", "chat" becomes "/chat", and "/chat" is kept.
    if (w.Path.empty() || w.Path[0] != '/') w.Path.insert(w.Path.begin(), '/');
    // Names that differ only in letter case fall together, and the later one replaces the earlier.
    // The canonical form is also what the "Host" lookup below relies on.
    for (const auto& [k, v] : o.WSOpts.Headers) w.Headers[httpclient::CanonicalHeaderKey(k)] = {v};
    // CarrierOptions::Of does not set WSDisguise, so this applies only where the owner of the
    // options switches it on.
    if (o.WSDisguise && !o.TLS && !w.Headers.contains("Host")) {
      w.Headers["Host"] = {convert::RandHost()};
      auto& agent = w.Headers["User-Agent"];
      if (agent.empty() || agent.front().empty()) agent = {convert::RandUserAgent()};
    }
    w.MaxEarlyData = o.WSOpts.MaxEarlyData;
    w.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
    w.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
    // Fingerprint and ECH are passed next to the TLS config because WebsocketTLS leaves them out
    // of it.
    w.ClientFingerprint = o.ClientFingerprint;
    w.ECHConfig = o.ech;
    if (o.TLS) {
      w.TLS = true;
      if (o.wsTLSRecord) {
        // Shared, not changed: the carrier copies it when a dial needs changes.
        w.TLSConfig = std::const_pointer_cast<ca::TLSConfig>(o.wsTLSRecord);
      } else {
        auto std = WebsocketTLS(o).ToStdConfig();
        if (!std) co_return std.error();
        w.TLSConfig = *std;
      }
    }
    co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), std::move(w));
  }
  // The tunnel came from the pool, which has already taken charge of TLS and HTTP/2.
  if (o.Network == "grpc") co_return c;
  if (o.tlsRecord) {
    auto tc = co_await tls::Client(ctx, c, o.tlsRecord);
    if (!tc) co_return tc.error();
    c = *tc;
  } else if (o.TLS) {
    // No shared record: the config is built for this dial, and settings that Prepare could not
    // turn into a record show their error here.
    vmess::TLSConfig t = EntryTLS(o);
    // The context is copied into the TLS step, not moved, as the HTTP/2 step may still need it.
    t.NextProtos = o.Network == "h2" ? std::vector<std::string>{"h2"} : o.ALPN;
    auto tc = co_await vmess::StreamTLSConn(ctx, c, t);
    if (!tc) co_return tc.error();
    c = *tc;
  }
  // From here c is either the TLS stream or the bare one; both HTTP carriers are laid over it in
  // the same way.
  if (o.Network == "http") {
    vmess::HTTPConfig h;
    h.Method = o.HTTPOpts.Method;
    h.Host = o.Server;
    h.Path = o.HTTPOpts.Path;
    h.Headers = o.HTTPOpts.Headers;
    co_return vmess::StreamHTTPConn(std::move(c), std::move(h));
  }
  if (o.Network == "h2") {
    vmess::H2Config h;
    h.Hosts = o.HTTP2Opts.Host;
    h.Path = o.HTTP2Opts.Path;
    co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(c), std::move(h));
  }
  co_return c;
}

awaitable<Result<network::ObjectPtr>> Vmess::StreamConnContext(Context ctx, network::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  // StreamCarrier does not close the stream when it fails; DialContext and ListenPacketContext
  // keep their own reference and do that.
  auto carrier = co_await StreamCarrier(ctx, std::move(c), parts_.carrier);
  if (!carrier) co_return carrier.error();
  co_return co_await streamConnContext(std::move(ctx), *carrier, metadata);
}

awaitable<Result<network::ObjectPtr>> Vmess::streamConnContext(Context ctx, network::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  const bool early = c->NeedHandshake();
  // A context that cannot end has nothing to interrupt, and a carrier with its own handshake still
  // pending takes the early path; both skip the guard below.
  if (early || !ctx.CanEnd()) co_return co_await handshake(std::move(c), metadata, early);
  // Ties the context to the connection during the handshake. Once set up, done has to be awaited
  // on success and on failure, before the connection goes to the caller.
  net::ContextDoneFunc done = net::SetupContextForConn(ctx, c);
  Result<network::ObjectPtr> r = co_await handshake(c, metadata, false);
  Error err = r ? Error() : r.error();
  // The error is passed by address and tested again afterwards, so done can turn a finished
  // handshake into a failure, for instance when the context ended meanwhile.
  co_await done(&err);
  if (err) co_return err;
  co_return r;
}

// Metadata is held by reference across suspensions, so the caller must keep it alive until the
// result is in. Any network other than UDP is treated as TCP.
awaitable<Result<network::ObjectPtr>> Vmess::handshake(network::ConnPtr c, const constant::Metadata& metadata,
                                                       bool early) {
  vmess::Client& client = *parts_.client;
  if (metadata.NetWork != constant::UDP) {
    network::Socksaddr dest = TCPDestination(metadata);
    auto s = co_await client.DialConn(c, std::move(dest), early);
    if (!s) co_return s.error();
    co_return network::ObjectPtr(*s);
  }
  // UDP uses the IP and port, not the host name, which is why ListenPacketContext resolves the
  // metadata before it connects.
  network::Socksaddr dest = network::Socksaddr::FromAddrPort(metadata.AddrPort());
  if (option_.XUDP) {
    // Three layers are stacked: the VMess stream, a mux over it and a single packet session inside
    // the mux. The returned connection holds all three, so they live and close together.
    auto s = co_await client.DialMux(c, early);
    if (!s) co_return s.error();
    auto mux = std::make_shared<vmess::MuxClient>(*s);
    const std::array<uint8_t, 8> gid = FlowGlobalID(metadata);
    auto pc = co_await mux->DialPacket(std::move(dest), true, gid);
    if (!pc) {
      (void)mux->Close();
      co_return pc.error();
    }
    co_return network::ObjectPtr(NewXUDPPacketConn(mux, *pc, *s));
  }
  if (option_.PacketAddr) {
    network::Socksaddr marker;
    marker.fqdn = std::string(listener::sing::kPacketAddrDestination);
    marker.port = 443;
    // The request names the marker in place of the real destination, which then travels with each
    // datagram.
    auto s = co_await client.DialPacketConn(c, std::move(marker), early);
    if (!s) co_return s.error();
    co_return network::ObjectPtr(NewPacketAddrPacketConn(*s));
  }
  // The server sends everything to this one destination. The result is a bare stream of datagrams
  // that ListenPacketContext still has to wrap.
  auto s = co_await client.DialPacketConn(c, std::move(dest), early);
  if (!s) co_return s.error();
  co_return network::ObjectPtr(*s);
}

awaitable<Result<constant::ConnPtr>> Vmess::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await Reach(ctx);
  if (!c) co_return Errorf("%s connect error: %s", Addr(), c.error().Text());
  // The stream pointer is copied, not moved, so that it can still be closed if a later step fails.
  auto t = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", Addr(), t.error().Text());
  }
  co_return NewConn(network::AsConn(*t), *this);
}

awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Comes first because the handshake and the final wrapper both read the resolved address; a
  // failure here also costs no connection. Its error is returned without the connect prefix.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto c = co_await Reach(ctx);
  if (!c) co_return Errorf("%s connect error: %s", Addr(), c.error().Text());
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", Addr(), t.error().Text());
  }
  // The packet connection may call the resolver long after this function returns, so the lambda
  // holds a reference that keeps the outbound alive. This requires the object to be owned by a
  // shared_ptr, as NewVmess arranges.
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) { return self->ResolveUDP(std::move(cx), std::move(md)); };
  // XUDP and packet-address results already are packet connections and only need their writes
  // serialised.
  if (auto pc = network::AsPacketConn(*t)) co_return newPacketConn(packet::NewThreadSafePacketConn(pc), *this, std::move(resolve));
  // A plain datagram stream is bound to the flow's UDP address. Writes must name that same
  // address, or VmessPacketConn refuses them.
  co_return newPacketConn(NewVmessPacketConn(network::AsConn(*t), metadata->UDPAddr()), *this, std::move(resolve));
}

}  // namespace core::outbound
