/*
 * Builds a Trojan outbound from its options and opens streams and UDP associations through it.
 * NewTrojan fills in defaults, parses keys and TLS material once and stores the results in Parts,
 * which later dials share. A dial then runs in two stages: Reach gets a stream to the server, and
 * StreamConnContext adds the carrier, the optional Shadowsocks layer and the request header. With
 * gRPC the second stage adds no carrier, because the transport secures its own connections.
 */
#include "core/adapter/outbound/trojan.h"

#include <cctype>

#include "core/adapter/outbound/carrier/carrier.h"
#include "core/adapter/outbound/chain.h"
#include "core/adapter/outbound/util.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/context.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"

namespace core::outbound {

namespace {

// The TLS settings of the entry; ALPN is the carrier's own.
vmess::TLSConfig CarrierTLS(const TrojanOption& o) {
  vmess::TLSConfig t;
  t.Host = o.SNI;
  t.SkipCertVerify = o.SkipCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  return t;
}

// The gRPC tunnel's transport: its connections are dialled with the proxy's
// dialer and secured with TLS offering "h2" only (or REALITY).
std::shared_ptr<gun::Transport> NewGunTransport(const TrojanOption& o, const Trojan::Parts& parts, std::string addr) {
  // The lambdas outlive this call inside the transport, so they hold their own copies of the
  // dialer pointer, the address and the TLS settings.
  std::shared_ptr<constant::Dialer> dialer = parts.dialer;
  gun::DialFunc dial = [dialer, addr](Context ctx) -> awaitable<Result<network::ConnPtr>> {
    co_return co_await dialer->DialContext(std::move(ctx), "tcp", addr);
  };
  vmess::TLSConfig t = CarrierTLS(o);
  t.ClientFingerprint = o.ClientFingerprint;
  t.NextProtos = {"h2"};
  t.ECH = parts.ech;
  t.Reality = parts.reality;
  gun::TLSFunc secure = [t](Context ctx, network::ConnPtr c) -> awaitable<Result<gun::TLSResult>> {
    auto tc = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), t);
    if (!tc) co_return tc.error();
    // The agreed ALPN protocol travels with the connection, so the transport can see what the
    // handshake settled on.
    co_return gun::TLSResult{*tc, AgreedProtocol(*tc)};
  };
  gun::Config cfg;
  cfg.ServiceName = o.GrpcOpts.ServicePath();
  cfg.Host = o.SNI;
  return gun::Transport::New(std::move(dial), std::move(secure), std::move(cfg), parts.reality != nullptr);
}

}  // namespace

std::string GrpcOptions::ServicePath() const {
  const std::string name = GrpcServiceName.empty() ? std::string("GunService") : GrpcServiceName;
  if (!name.empty() && name[0] == '/') return name;
  return "/" + name + "/Tun";
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  // Defaults are written into a copy, which becomes the outbound's stored option; Option()
  // therefore returns the filled-in values and not the caller's.
  TrojanOption o = option;
  // With server "srv.test" and no sni, the SNI becomes "srv.test". It must be set before any TLS
  // record or gRPC config below reads it.
  if (o.SNI.empty()) o.SNI = o.Server;
  Trojan::Parts parts;
  // The key is derived once here and reused by the header of each later dial.
  parts.key = trojan::Key(o.Password);
  auto reality = o.RealityOpts.Parse();
  if (!reality) return reality.error();
  parts.reality = *reality;
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();
  parts.ech = *ech;
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Error::New("empty password");
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto cipher = shadowsocks::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!cipher) return cipher.error();
    parts.ss = std::move(*cipher);
  }
  // The shared plain record is built just for the direct TLS carrier. A client fingerprint such as
  // "chrome", REALITY or ECH leaves parts.tls null, which sends StreamConnContext to its per-dial
  // StreamTLSConn branch; "none" counts as no fingerprint.
  if (o.Network != "ws" && o.Network != "grpc" && (o.ClientFingerprint.empty() || o.ClientFingerprint == "none") &&
      !parts.reality && !parts.ech) {
    auto t = CarrierTLS(o);
    t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.ALPN;
    // Converting now makes bad TLS settings fail the construction instead of the first dial.
    auto std = t.ToStdConfig();
    if (!std) return std.error();
    parts.tls = *std;
  }
  if (o.Network == "ws") {
    auto t = CarrierTLS(o);
    t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.ALPN;
    auto std = t.ToStdConfig();
    if (!std) return std.error();
    (*std)->MinVersion = 0x0303;  // TLS 1.2 at least
    parts.wsTLS = *std;
  }
  BaseOption base = ProtocolBase(o.Basic, o.Name, ServerAddress(o.Server, o.Port), constant::Trojan, o.UDP);
  // The Trojan object does not exist yet, so a temporary Base made from a copy of base supplies
  // the dial options; base itself is moved further down.
  parts.dialer = o.Basic.NewDialer(outbound::Base(base).DialOptions());
  // Must follow the dialer, REALITY and ECH steps, since NewGunTransport copies all three out of
  // parts.
  if (o.Network == "grpc") parts.grpc = NewGunTransport(o, parts, ServerAddress(o.Server, o.Port));
  return std::make_shared<Trojan>(std::move(base), std::move(o), std::move(parts));
}

constant::ProxyInfo Trojan::ProxyInfo() const { return ProtocolProxyInfo(*this, option_.Basic); }

// Without a gRPC transport there is nothing held here to close, and the empty Error means success.
Error Trojan::Close() {
  if (parts_.grpc) return parts_.grpc->Close();
  return Error();
}

awaitable<Result<network::ConnPtr>> Trojan::Reach(Context ctx) {
  // A tunnel of the gRPC transport: it never fails here; a failed dial or
  // TLS step is the error of the header's write.
  if (parts_.grpc) co_return parts_.grpc->Dial();
  Result<network::ConnPtr> c = co_await parts_.dialer->DialContext(std::move(ctx), "tcp", Addr());
  if (!c) co_return Errorf("%s connect error: %w", Addr(), c.error());
  co_return *c;
}

awaitable<Result<network::ConnPtr>> Trojan::StreamConnContext(Context ctx, network::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  const TrojanOption& o = option_;
  if (o.Network == "ws") {
    vmess::WebsocketConfig w;
    w.Host = o.SNI;
    w.Port = std::to_string(o.Port);
    w.Path = o.WSOpts.Path;
    // Makes the path absolute: "ray" becomes "/ray" and an empty path becomes "/".
    if (w.Path.empty() || w.Path[0] != '/') w.Path.insert(w.Path.begin(), '/');
    // Each assignment replaces the value list, so if two configured names canonicalise to the same
    // key, the later one in map order wins.
    for (const auto& [k, v] : o.WSOpts.Headers) w.Headers[httpclient::CanonicalHeaderKey(k)] = {v};
    w.TLS = true;
    w.TLSConfig = parts_.wsTLS;
    w.ECHConfig = parts_.ech;
    w.MaxEarlyData = o.WSOpts.MaxEarlyData;
    w.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
    w.ClientFingerprint = o.ClientFingerprint;
    w.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
    auto ws = co_await vmess::StreamWebsocketConn(ctx, c, std::move(w));
    if (!ws) co_return ws.error();
    c = *ws;
  } else if (parts_.tls) {
    auto tc = co_await tls::Client(ctx, c, parts_.tls);
    if (!tc) co_return tc.error();
    c = *tc;
  } else if (o.Network != "grpc") {
    vmess::TLSConfig t = CarrierTLS(o);
    t.ClientFingerprint = o.ClientFingerprint;
    t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.ALPN;
    t.ECH = parts_.ech;
    t.Reality = parts_.reality;
    auto tc = co_await vmess::StreamTLSConn(ctx, c, t);
    if (!tc) co_return tc.error();
    c = *tc;
  }
  co_return co_await streamConnContext(std::move(ctx), std::move(c), metadata);
}

awaitable<Result<network::ConnPtr>> Trojan::streamConnContext(Context ctx, network::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  // Wrapping comes before the header is written, so the Trojan request itself travels inside the
  // Shadowsocks layer.
  if (parts_.ss) c = parts_.ss->StreamConn(std::move(c));
  auto dest = serializesSocksAddr(metadata);
  if (!dest) co_return dest.error();
  const uint8_t command = metadata.NetWork == constant::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  net::ContextDoneFunc done = net::SetupContextForConn(ctx, c);
  Error err = co_await trojan::WriteHeader(*c, parts_.key, command, *dest);
  // The callback gets the error by pointer and may change it, so err is checked after this and not
  // before.
  co_await done(&err);
  if (err) co_return err;
  co_return c;
}

awaitable<Result<constant::ConnPtr>> Trojan::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await Reach(ctx);
  if (!c) co_return c.error();
  auto t = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  // Reach's error already carries the address prefix and is passed on as it is, while carrier and
  // header errors get it here. The reached stream is still owned by this method on failure, so it
  // is closed.
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", Addr(), t.error());
  }
  co_return NewConn(*t, *this);
}

awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolving comes first, so a destination that cannot be resolved costs no connection to the
  // server.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto c = co_await Reach(ctx);
  if (!c) co_return c.error();
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", Addr(), t.error());
  }
  // The resolver callback shares ownership, keeping the outbound alive for as long as the callback
  // is held.
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) { return self->ResolveUDP(std::move(cx), std::move(md)); };
  co_return newPacketConn(trojan::NewPacketConn(*t), *this, std::move(resolve));
}

}  // namespace core::outbound
