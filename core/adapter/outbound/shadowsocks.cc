#include "core/adapter/outbound/shadowsocks.h"

#include "core/adapter/outbound/chain.h"
#include "core/adapter/outbound/util.h"
#include "core/log/log.h"
#include "core/common/netip/netip.h"
#include "core/transport/shadowsocks/client.h"
#include "core/transport/shadowsocks/udp2022.h"
#include "core/transport/uot/uot.h"

namespace core::outbound {

namespace {
// The camouflage plug-ins a configuration may name; none is part of this build
// yet, so an entry naming one is refused rather than sent without it.
constexpr std::string_view kPlugins[] = {"obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls", "kcptun"};
}  // namespace

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  // "none" is the method without encryption.
  std::string method = option.Cipher == "none" ? std::string("dummy") : option.Cipher;
  std::shared_ptr<const shadowsocks::Method2022> method2022;
  Result<shadowsocks::Cipher> cipher = shadowsocks::Cipher();
  if (shadowsocks::Is2022Method(method)) {
    auto m = shadowsocks::Method2022::New(method, option.Password);
    if (!m) return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, m.error());
    method2022 = *m;
  } else {
    cipher = shadowsocks::PickCipher(method, {}, option.Password);
  }
  if (!cipher) return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, cipher.error());
  for (std::string_view p : kPlugins) {
    if (option.Plugin == p) return Errorf("ss %s plugin %s is not available in this build", addr, option.Plugin);
  }
  if (!option.Plugin.empty()) log::Warnln("[ss] %s: unknown plugin %s, connecting without one", option.Name, option.Plugin);
  ShadowSocksOption o = option;
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = 1;
  if (o.UDPOverTCPVersion != 1 && o.UDPOverTCPVersion != 2) {
    return Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion);
  }

  BaseOption b;
  b.Name = option.Name;
  b.Addr = addr;
  b.Type = constant::Shadowsocks;
  b.ProviderName = option.Basic.ProviderName;
  b.UDP = option.UDP;
  b.TFO = option.Basic.TFO;
  b.MPTCP = option.Basic.MPTCP;
  b.Interface = option.Basic.Interface;
  b.RoutingMark = option.Basic.RoutingMark;
  (void)b.Prefer.UnmarshalText(option.Basic.IPVersion);
  return std::make_shared<ShadowSocks>(std::move(b), std::move(o), std::move(*cipher), std::move(method2022));
}

awaitable<Result<network::ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, network::ConnPtr c,
                                                                   const constant::Metadata& metadata) {
  // A UDP flow over the stream names the marker of its version instead.
  constant::Metadata marked;
  const constant::Metadata* target = &metadata;
  if (metadata.NetWork == constant::UDP && option_.UDPOverTCP) {
    marked.Host = std::string(option_.UDPOverTCPVersion == 2 ? uot::kDestination
                                                              : uot::kLegacyDestination);
    marked.DstPort = 0;
    target = &marked;
  }
  auto dest = serializesSocksAddr(*target);
  if (!dest) co_return dest.error();
  if (method2022_) {
    co_return network::ConnPtr(std::make_shared<shadowsocks::ClientConn2022>(std::move(c), method2022_, socks5::Addr(*dest)));
  }
  // Early mode: a stream that completes its own handshake on its first write
  // (TCP Fast Open) takes the request with the first data. Otherwise the
  // request leaves now, under the context.
  const Stage request{
      "ss request", Guard::kContext, ErrorForm::kUnchanged,
      [this, request = std::move(*dest)](Context, network::ConnPtr conn,
                                         const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
        const bool early = conn->NeedHandshake();
        network::ConnPtr ss = cipher_.ClientStreamConn(std::move(conn), request);
        if (early) co_return ss;
        network::IOResult r = co_await ss->Write({});
        if (r.err) co_return r.err;
        co_return ss;
      },
      /*early=*/true};
  co_return co_await RunStages(std::move(ctx), std::move(c), metadata, std::span(&request, 1), Addr());
}

awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto dialer = option_.Basic.NewDialer(DialOptions());
  Result<network::ConnPtr> c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Errorf("%s connect error: %w", Addr(), c.error());
  Result<network::ConnPtr> ss = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  if (!ss) {
    (*c)->Close();
    co_return ss.error();
  }
  co_return NewConn(*ss, *this);
}

awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    auto dialer = option_.Basic.NewDialer(DialOptions());
    Result<network::ConnPtr> c = co_await dialer->DialContext(ctx, "tcp", Addr());
    if (!c) co_return Errorf("%s connect error: %w", Addr(), c.error());
    Result<network::ConnPtr> ss = co_await StreamConnContext(ctx, *c, *metadata);
    if (!ss) {
      (*c)->Close();
      co_return ss.error();
    }
    if (Error e = co_await ResolveUDP(ctx, metadata)) {
      (*ss)->Close();
      co_return e;
    }
    std::optional<network::Socksaddr> v2;
    if (option_.UDPOverTCPVersion == 2) {
      if (metadata->DstIP.IsValid() && metadata->Host.empty()) {
        v2 = network::Socksaddr{metadata->DstIP, {}, metadata->DstPort};
      } else {
        v2 = network::Socksaddr{{}, metadata->Host, metadata->DstPort};
      }
    }
    auto wrapped = std::make_shared<uot::ClientPacketConn>(*ss, std::move(v2));
    auto self = shared_from_this();
    ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) { return self->ResolveUDP(std::move(cx), std::move(md)); };
    co_return newPacketConn(wrapped, *this, std::move(resolve));
  }
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Options().Prefer);
  if (!server) co_return server.error();
  auto dialer = option_.Basic.NewDialer(DialOptions());
  auto pc = co_await dialer->ListenPacket(std::move(ctx), "udp", "", *(*server)->GetAddrPort());
  if (!pc) co_return pc.error();
  network::PacketConnPtr wrapped;
  if (method2022_) {
    wrapped = std::make_shared<shadowsocks::ClientPacketConn2022>(*pc, *server, method2022_);
  } else {
    wrapped = std::make_shared<shadowsocks::ClientPacketConn>(*pc, *server, cipher_);
  }
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context c, constant::MetadataPtr md) { return self->ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(wrapped, *this, std::move(resolve));
}

}  // namespace core::outbound
