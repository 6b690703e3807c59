/*
 * Carries streams and UDP flows through a SOCKS5 proxy, with TLS to the proxy when configured.
 * Streams run the whole stage list, TLS and then CONNECT, whether the connection is dialed here or
 * handed in already connected. A UDP flow runs only the TLS stage on a control stream, asks for an
 * association there, and opens a packet socket towards the relay named in the reply. The flow
 * object and a background reader share the control stream and that socket, so the end of one
 * brings down the other.
 */
#include "core/adapter/outbound/socks5.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/adapter/outbound/util.h"
#include "core/common/net/context.h"
#include "core/common/runtime/runtime.h"

namespace core::outbound {

namespace {

// Runs one SOCKS5 command and returns the same stream on success. It does not close conn on
// failure; the UDP path does that through its fail helper. The reply's address is stored only on
// success, and bound may be null, as it is for CONNECT.
awaitable<Result<network::ConnPtr>> Handshake(network::ConnPtr conn, socks5::Addr target, uint8_t command,
                                              std::optional<socks5::User> user, socks5::Addr* bound) {
  socks5::ClientResult r = co_await socks5::ClientHandshake(conn, std::move(target), command, std::move(user));
  if (r.err) co_return r.err;
  if (bound != nullptr) *bound = std::move(r.bound);
  co_return conn;
}

}  // namespace

Socks5::Socks5(BaseOption base, Socks5Option option, std::shared_ptr<const ca::TLSConfig> tls,
               std::shared_ptr<constant::Dialer> dialer)
    : Base(std::move(base)), option_(std::move(option)), dialer_(std::move(dialer)) {
  // The TLS stage is kept in a list of its own because the UDP control stream needs TLS without
  // the CONNECT that follows it in stages_.
  if (tls) tls_.push_back(TLSStage(std::move(tls)));
  stages_ = tls_;
  // The handler captures a raw this and is itself a coroutine, so its capture lives in the closure
  // stored in stages_. The outbound must therefore outlive every handshake in progress, and a
  // copied object would carry a stage that still points at the old one.
  stages_.push_back(Stage{"socks5", Guard::kContext, ErrorForm::kUnchanged,
                          [this](Context, network::ConnPtr conn,
                                 const constant::Metadata& m) -> awaitable<Result<network::ConnPtr>> {
                            // A destination that cannot be serialized ends the stage before the
                            // SOCKS handshake starts.
                            Result<std::vector<uint8_t>> target = serializesSocksAddr(m);
                            if (!target) co_return target.error();
                            co_return co_await Handshake(std::move(conn), socks5::Addr(std::move(*target)),
                                                         socks5::CmdConnect, Credentials(), nullptr);
                          }});
}

// A password set without a user name is not used.
std::optional<socks5::User> Socks5::Credentials() const {
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::User{option_.UserName, option_.Password};
}

awaitable<Result<constant::ConnPtr>> Socks5::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // The metadata pointer stays in this coroutine's frame, which keeps the reference passed down
  // valid until the dial ends.
  co_return co_await DialStream(std::move(ctx), *dialer_, Addr(), stages_, *metadata, *this);
}

awaitable<Result<network::ConnPtr>> Socks5::StreamConnContext(Context ctx, network::ConnPtr conn,
                                                              const constant::Metadata& metadata) {
  co_return co_await RunStages(std::move(ctx), std::move(conn), metadata, stages_, Addr());
}

awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, constant::MetadataPtr m) {
  // Resolving first means a destination that cannot be resolved costs no connection to the proxy.
  if (Error e = co_await ResolveUDP(ctx, m)) co_return e;
  Result<network::ConnPtr> dialed = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!dialed) co_return Errorf("%s connect error: %w", Addr(), dialed.error());
  // The TLS stage closes the stream when it fails; from here on every failure closes it.
  Result<network::ConnPtr> control = co_await RunStages(ctx, *dialed, *m, tls_, Addr());
  if (!control) co_return control.error();
  network::ConnPtr c = *control;
  // Captures c by reference, so it is usable only inside this coroutine. It returns the error it
  // was given, so that closing and returning fit in one statement.
  auto fail = [&c](Error e) -> Error {
    (void)c->Close();
    return e;
  };

  socks5::Addr bound;
  {
    net::ContextDoneFunc done = net::SetupContextForConn(ctx, c);
    // Seven bytes are one for the type, four for the address and two for the port. The zeros tell
    // the proxy that the sending address is not known yet, as the UDP socket is opened only after
    // the reply.
    std::vector<uint8_t> any(7, 0);  // 0.0.0.0 port 0
    any[0] = socks5::AtypIPv4;
    Result<network::ConnPtr> r =
        co_await Handshake(c, socks5::Addr(std::move(any)), socks5::CmdUDPAssociate, Credentials(), &bound);
    Error err = r ? Error() : r.error();
    // The error goes in by pointer and is tested only afterwards, so one that done stores there
    // also ends the flow.
    co_await done(&err);
    if (err) co_return fail(Errorf("client hanshake error: %w", err));
  }
  std::optional<netip::AddrPort> relay = socksBoundRelay(bound);
  if (!relay) co_return fail(Error::New("invalid UDP bind address"));
  if (relay->GetAddr().IsUnspecified()) {
    // The proxy means "my own address": its host, whatever the outbound's ip-version.
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::IPv4Prefer);
    if (!server) co_return fail(server.error());
    relay = netip::AddrPort((*server)->IP(), relay->Port());
  }
  Result<network::PacketConnPtr> pc = co_await dialer_->ListenPacket(ctx, "udp", "", *relay);
  if (!pc) co_return fail(pc.error());

  // The association lives as long as the control stream: when it ends, so does the flow.
  runtime::Spawn([c, udp = *pc]() -> runtime::awaitable<> {
    // Whatever arrives on the control stream is discarded; the reads serve only to notice its end.
    // They also fail once the flow closes the stream, which lets this loop finish.
    std::vector<uint8_t> sink(512);
    for (;;) {
      network::IOResult r = co_await c->Read(sink);
      if (r.err) break;
    }
    (void)c->Close();
    (void)udp->Close();
  });
  auto flow = std::make_shared<socksPacketConn>(*pc, *relay, c);
  // The resolver holds a strong reference, so the outbound stays alive for as long as the resolver
  // is kept.
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) {
    return self->ResolveUDP(std::move(cx), std::move(md));
  };
  co_return newPacketConn(flow, *this, std::move(resolve));
}

std::optional<netip::AddrPort> socksBoundRelay(const socks5::Addr& bound) {
  std::span<const uint8_t> b = bound.Bytes();
  // The type byte is checked before any conversion, so a host name is turned down here. An
  // unspecified address passes, and the caller substitutes the proxy's address.
  if (b.empty() || (b[0] != socks5::AtypIPv4 && b[0] != socks5::AtypIPv6)) return std::nullopt;
  network::AddrPtr a = bound.UDPAddr();
  std::optional<netip::AddrPort> relay = a ? a->GetAddrPort() : std::nullopt;
  if (!relay || !relay->IsValid()) return std::nullopt;
  return relay;
}

// Bad TLS settings fail here, before an outbound exists. With TLS off the pointer stays null and
// the constructor adds no TLS stage.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  std::shared_ptr<const ca::TLSConfig> tls;
  if (option.TLS) {
    TLSSettings s{option.Server, option.SkipCertVerify, option.Fingerprint, option.Certificate, option.PrivateKey};
    Result<std::shared_ptr<const ca::TLSConfig>> c = NewTLSConfig(s);
    if (!c) return c.error();
    tls = *c;
  }
  BaseOption base = ProtocolBase(option.Basic, option.Name, ServerAddress(option.Server, option.Port),
                                 constant::Socks5, option.UDP);
  // The dialer is needed before the Socks5 exists, so a temporary Base supplies the dial options.
  // It takes a copy because the next line still moves base.
  std::shared_ptr<constant::Dialer> dialer = option.Basic.NewDialer(Base(base).DialOptions());
  return std::make_shared<Socks5>(std::move(base), option, std::move(tls), std::move(dialer));
}

socksPacketConn::socksPacketConn(network::PacketConnPtr pc, netip::AddrPort relay, network::ConnPtr control)
    : pc_(std::move(pc)), relay_(netip::NewUDPAddr(relay.GetAddr(), relay.Port())), control_(std::move(control)) {}

// Header and payload are received into the caller's buffer together, so the buffer needs room for
// both. With the 10-byte header of an IPv4 sender, 1500 bytes hold at most 1490 of payload.
awaitable<network::ReadFromResult> socksPacketConn::ReadFrom(std::span<uint8_t> p) {
  network::ReadFromResult r = co_await pc_->ReadFrom(p);
  if (r.err) co_return r;
  socks5::UDPPacket d = socks5::DecodeUDPPacket(std::span<const uint8_t>(p.data(), r.n));
  if (d.err) co_return network::ReadFromResult{0, nullptr, d.err};
  // The sender is extracted before the move below overwrites the front of the buffer, where the
  // header stood.
  network::AddrPtr from = socks5::AddrUDPAddr(d.addr);
  if (!from) co_return network::ReadFromResult{0, nullptr, Error::New("parse udp addr error")};
  const size_t n = d.payload.size();
  // Source and destination can overlap, since the payload only shifts down over the header; memcpy
  // would be undefined here.
  std::memmove(p.data(), d.payload.data(), n);
  co_return network::ReadFromResult{n, std::move(from), Error()};
}

// Every datagram goes to the relay, whatever addr is; addr travels inside the header as the final
// destination.
awaitable<network::IOResult> socksPacketConn::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  socks5::Addr to = socks5::ParseAddrToSocksAddr(addr.get());
  Result<std::vector<uint8_t>> packet = socks5::EncodeUDPPacket(to.Bytes(), p);
  if (!packet) co_return network::IOResult{0, packet.error()};
  network::IOResult w = co_await pc_->WriteTo(*packet, relay_);
  if (w.err) co_return network::IOResult{0, w.err};
  // Reports the payload size, not the bytes sent: 100 bytes to an IPv4 destination leave as 110,
  // but the caller must see 100.
  co_return network::IOResult{p.size(), Error()};
}

// Closing the control stream also wakes the background reader. Only the packet socket's error is
// reported.
Error socksPacketConn::Close() {
  (void)control_->Close();
  return pc_->Close();
}

}  // namespace core::outbound
