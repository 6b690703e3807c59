/*
 * Builds a Shadowsocks outbound from its options and opens TCP streams and UDP flows through the
 * server. NewShadowSocks checks the cipher, the plug-in and the UDP-over-TCP version once, and
 * what it stores steers each later call: obfsMode picks the plug-in layer, and a non-null
 * method2022_ picks the 2022 protocol over cipher_. StreamConnContext stacks the layers on a
 * connected stream, plug-in first and Shadowsocks on top. DialContext uses it for TCP, and
 * ListenPacketContext uses it when UDP travels over TCP; otherwise packets go out on a UDP socket
 * of their own.
 */
#include "core/adapter/outbound/shadowsocks.h"

#include "core/adapter/outbound/chain.h"
#include "core/adapter/outbound/ech.h"
#include "core/adapter/outbound/util.h"
#include "core/common/netip/netip.h"
#include "core/common/structure/structure.h"
#include "core/log/log.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/common/netip/netip.h"
#include "core/transport/shadowsocks/client.h"
#include "core/transport/shadowsocks/udp2022.h"
#include "core/transport/uot/uot.h"

namespace core::outbound {

namespace {

// Plug-in options: read under the "obfs" tag, weakly typed, keys exactly as
// written (an "_" is not a "-").
const structure::Decoder& PluginDecoder() {
  // A function-local static is built once, on the first call, even when several threads make that
  // call together.
  static const structure::Decoder d({"obfs", true, nullptr});
  return d;
}

// Options of the "obfs" plug-in. NewShadowSocks puts the default host in before decoding and
// accepts only the modes "tls" and "http" afterwards, so an empty Mode is refused there.
struct simpleObfsDecoded {
  static constexpr std::string_view kTypeName = "outbound.simpleObfsOption";
  std::string Mode;
  std::string Host;
  static void DescribeFields(structure::FieldList<simpleObfsDecoded>& f) {
    f.Add("Mode", R"(obfs:"mode,omitempty")", &simpleObfsDecoded::Mode);
    f.Add("Host", R"(obfs:"host,omitempty")", &simpleObfsDecoded::Host);
  }
};

// The WebSocket plug-ins' keys; the two upgrade keys are v2ray-plugin's only.
template <bool kUpgrade>
struct websocketDecoded {
  static constexpr std::string_view kTypeName = kUpgrade ? "outbound.v2rayObfsOption" : "outbound.gostObfsOption";
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  // The one switch here that starts as true; WebsocketOption passes the decoded value on whether
  // TLS is on or not.
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void DescribeFields(structure::FieldList<websocketDecoded>& f) {
    f.Add("Mode", R"(obfs:"mode")", &websocketDecoded::Mode);
    f.Add("Host", R"(obfs:"host,omitempty")", &websocketDecoded::Host);
    f.Add("Path", R"(obfs:"path,omitempty")", &websocketDecoded::Path);
    f.Add("TLS", R"(obfs:"tls,omitempty")", &websocketDecoded::TLS);
    f.Add("ECHOpts", R"(obfs:"ech-opts,omitempty")", &websocketDecoded::ECHOpts);
    f.Add("Fingerprint", R"(obfs:"fingerprint,omitempty")", &websocketDecoded::Fingerprint);
    f.Add("Certificate", R"(obfs:"certificate,omitempty")", &websocketDecoded::Certificate);
    f.Add("PrivateKey", R"(obfs:"private-key,omitempty")", &websocketDecoded::PrivateKey);
    f.Add("Headers", R"(obfs:"headers,omitempty")", &websocketDecoded::Headers);
    f.Add("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")", &websocketDecoded::SkipCertVerify);
    f.Add("Mux", R"(obfs:"mux,omitempty")", &websocketDecoded::Mux);
    // Without kUpgrade the two keys are not registered at all, so both fields keep their false.
    if constexpr (kUpgrade) {
      f.Add("V2rayHttpUpgrade", R"(obfs:"v2ray-http-upgrade,omitempty")", &websocketDecoded::V2rayHttpUpgrade);
      f.Add("V2rayHttpUpgradeFastOpen", R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")",
            &websocketDecoded::V2rayHttpUpgradeFastOpen);
    }
  }
};

// Decoded ahead of the plug-in's refusal in NewShadowSocks, so a mistake in the options is
// reported before the message that the plug-in is not in this build.
struct shadowTLSDecoded {
  static constexpr std::string_view kTypeName = "outbound.shadowTLSOption";
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
  static void DescribeFields(structure::FieldList<shadowTLSDecoded>& f) {
    f.Add("Password", R"(obfs:"password,omitempty")", &shadowTLSDecoded::Password);
    f.Add("Host", R"(obfs:"host")", &shadowTLSDecoded::Host);
    f.Add("Fingerprint", R"(obfs:"fingerprint,omitempty")", &shadowTLSDecoded::Fingerprint);
    f.Add("Certificate", R"(obfs:"certificate,omitempty")", &shadowTLSDecoded::Certificate);
    f.Add("PrivateKey", R"(obfs:"private-key,omitempty")", &shadowTLSDecoded::PrivateKey);
    f.Add("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")", &shadowTLSDecoded::SkipCertVerify);
    f.Add("Version", R"(obfs:"version,omitempty")", &shadowTLSDecoded::Version);
    f.Add("ALPN", R"(obfs:"alpn,omitempty")", &shadowTLSDecoded::ALPN);
  }
};

struct restlsDecoded {
  static constexpr std::string_view kTypeName = "outbound.restlsOption";
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static void DescribeFields(structure::FieldList<restlsDecoded>& f) {
    f.Add("Password", R"(obfs:"password")", &restlsDecoded::Password);
    f.Add("Host", R"(obfs:"host")", &restlsDecoded::Host);
    f.Add("VersionHint", R"(obfs:"version-hint")", &restlsDecoded::VersionHint);
    f.Add("RestlsScript", R"(obfs:"restls-script,omitempty")", &restlsDecoded::RestlsScript);
  }
};

struct kcpTunDecoded {
  static constexpr std::string_view kTypeName = "outbound.kcpTunOption";
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0, NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
      SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
  bool NoComp = false, AckNodelay = false;
  static void DescribeFields(structure::FieldList<kcpTunDecoded>& f) {
    f.Add("Key", R"(obfs:"key,omitempty")", &kcpTunDecoded::Key);
    f.Add("Crypt", R"(obfs:"crypt,omitempty")", &kcpTunDecoded::Crypt);
    f.Add("Mode", R"(obfs:"mode,omitempty")", &kcpTunDecoded::Mode);
    f.Add("Conn", R"(obfs:"conn,omitempty")", &kcpTunDecoded::Conn);
    f.Add("AutoExpire", R"(obfs:"autoexpire,omitempty")", &kcpTunDecoded::AutoExpire);
    f.Add("ScavengeTTL", R"(obfs:"scavengettl,omitempty")", &kcpTunDecoded::ScavengeTTL);
    f.Add("MTU", R"(obfs:"mtu,omitempty")", &kcpTunDecoded::MTU);
    f.Add("RateLimit", R"(obfs:"ratelimit,omitempty")", &kcpTunDecoded::RateLimit);
    f.Add("SndWnd", R"(obfs:"sndwnd,omitempty")", &kcpTunDecoded::SndWnd);
    f.Add("RcvWnd", R"(obfs:"rcvwnd,omitempty")", &kcpTunDecoded::RcvWnd);
    f.Add("DataShard", R"(obfs:"datashard,omitempty")", &kcpTunDecoded::DataShard);
    f.Add("ParityShard", R"(obfs:"parityshard,omitempty")", &kcpTunDecoded::ParityShard);
    f.Add("DSCP", R"(obfs:"dscp,omitempty")", &kcpTunDecoded::DSCP);
    f.Add("NoComp", R"(obfs:"nocomp,omitempty")", &kcpTunDecoded::NoComp);
    f.Add("AckNodelay", R"(obfs:"acknodelay,omitempty")", &kcpTunDecoded::AckNodelay);
    f.Add("NoDelay", R"(obfs:"nodelay,omitempty")", &kcpTunDecoded::NoDelay);
    f.Add("Interval", R"(obfs:"interval,omitempty")", &kcpTunDecoded::Interval);
    f.Add("Resend", R"(obfs:"resend,omitempty")", &kcpTunDecoded::Resend);
    f.Add("NoCongestion", R"(obfs:"nc,omitempty")", &kcpTunDecoded::NoCongestion);
    f.Add("SockBuf", R"(obfs:"sockbuf,omitempty")", &kcpTunDecoded::SockBuf);
    f.Add("SmuxVer", R"(obfs:"smuxver,omitempty")", &kcpTunDecoded::SmuxVer);
    f.Add("SmuxBuf", R"(obfs:"smuxbuf,omitempty")", &kcpTunDecoded::SmuxBuf);
    f.Add("FrameSize", R"(obfs:"framesize,omitempty")", &kcpTunDecoded::FrameSize);
    f.Add("StreamBuf", R"(obfs:"streambuf,omitempty")", &kcpTunDecoded::StreamBuf);
    f.Add("KeepAlive", R"(obfs:"keepalive,omitempty")", &kcpTunDecoded::KeepAlive);
  }
};

// Fills out from the plug-in options. The caller sets its defaults in out first, because decoding
// writes over the same object. Null options are decoded as an empty map, so leaving the group out
// goes through the same field handling as writing an empty one.
template <class T>
Error DecodePluginOpts(const structure::Value& opts, T* out) {
  if (opts.IsNull()) return PluginDecoder().Decode(structure::Value(structure::Map{}), out);
  return PluginDecoder().Decode(opts, out);
}

// The WebSocket plug-in's options, checked; "%s" names the plug-in in the
// initialise message.
template <class O, bool kUpgrade>
Result<O> WebsocketOption(const ShadowSocksOption& option, const std::string& addr, std::string_view name) {
  websocketDecoded<kUpgrade> d;
  // Set before decoding, so that a configured host replaces it.
  d.Host = std::string(constant::DefaultObfsHost);
  if (Error e = DecodePluginOpts(option.PluginOpts, &d)) return Errorf("ss %s initialize %s error: %w", addr, name, e);
  // Both WebSocket plug-ins accept this one mode, and the callers then record "websocket" as
  // obfsMode.
  if (d.Mode != "websocket") return Errorf("ss %s obfs mode error: %s", addr, d.Mode);
  O o;
  o.Host = d.Host;
  o.Port = std::to_string(option.Port);
  o.Path = d.Path;
  o.Headers = d.Headers;
  o.Mux = d.Mux;
  // The check is made at compile time, so an option type instantiated with kUpgrade false need not
  // have these two members.
  if constexpr (kUpgrade) {
    o.V2rayHttpUpgrade = d.V2rayHttpUpgrade;
    o.V2rayHttpUpgradeFastOpen = d.V2rayHttpUpgradeFastOpen;
  }
  // Certificate, fingerprint and ECH settings count only with TLS on. With it off they are
  // dropped, and the ECH options are not even parsed, so an error in them goes unreported.
  if (d.TLS) {
    o.TLS = true;
    o.SkipCertVerify = d.SkipCertVerify;
    o.Fingerprint = d.Fingerprint;
    o.Certificate = d.Certificate;
    o.PrivateKey = d.PrivateKey;
    auto ech = d.ECHOpts.Parse();
    if (!ech) return Errorf("ss %s initialize %s error: %w", addr, name, ech.error());
    o.ECHConfig = *ech;
  }
  return o;
}

Error NotInBuild(std::string_view what) { return Errorf("%s is not available in this build", what); }

}  // namespace

// Checks the options in the order cipher, plug-in, UDP-over-TCP version and returns the first
// error. The outbound is created only after all three have passed, so a failure leaves nothing to
// undo. No connection is made here.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  // "none" is the method without encryption.
  std::string method = option.Cipher == "none" ? std::string("dummy") : option.Cipher;
  std::shared_ptr<const shadowsocks::Method2022> method2022;
  // Starts as a default cipher rather than an error, because a 2022 method leaves it untouched and
  // must still pass the check below. Only one of cipher and method2022 is filled in from the
  // options.
  Result<shadowsocks::Cipher> cipher = shadowsocks::Cipher();
  if (shadowsocks::Is2022Method(method)) {
    auto m = shadowsocks::Method2022::New(method, option.Password);
    if (!m) return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, m.error());
    method2022 = *m;
  } else {
    cipher = shadowsocks::PickCipher(method, {}, option.Password);
  }
  // The message shows option.Cipher, the name as configured, so a user who wrote "none" does not
  // meet the internal "dummy".
  if (!cipher) return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, cipher.error());
  std::string obfsMode;
  std::optional<simpleObfsOption> obfsOption;
  std::optional<v2rayplugin::Option> v2rayOption;
  std::optional<gost::Option> gostOption;
  if (option.Plugin == "obfs") {
    simpleObfsDecoded d;
    d.Host = std::string(constant::DefaultObfsHost);
    if (Error e = DecodePluginOpts(option.PluginOpts, &d)) return Errorf("ss %s initialize obfs error: %w", addr, e);
    if (d.Mode != "tls" && d.Mode != "http") return Errorf("ss %s obfs mode error: %s", addr, d.Mode);
    obfsMode = d.Mode;
    // The mode and its option object are set together; StreamConnContext dereferences obfsOption
    // without a check when the mode is "tls" or "http".
    obfsOption = simpleObfsOption{d.Mode, d.Host};
  } else if (option.Plugin == "v2ray-plugin") {
    auto o = WebsocketOption<v2rayplugin::Option, true>(option, addr, "v2ray-plugin");
    if (!o) return o.error();
    obfsMode = "websocket";
    v2rayOption = std::move(*o);
  } else if (option.Plugin == "gost-plugin") {
    auto o = WebsocketOption<gost::Option, false>(option, addr, "gost-plugin");
    if (!o) return o.error();
    obfsMode = "websocket";
    gostOption = std::move(*o);
  } else if (option.Plugin == "shadow-tls") {
    shadowTLSDecoded d;
    if (Error e = DecodePluginOpts(option.PluginOpts, &d)) return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, e);
    return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, NotInBuild("shadow-tls"));
  } else if (option.Plugin == "restls") {
    restlsDecoded d;
    if (Error e = DecodePluginOpts(option.PluginOpts, &d)) return Errorf("ss %s initialize restls-plugin error: %w", addr, e);
    return Errorf("ss %s initialize restls-plugin error: %w", addr, NotInBuild("restls"));
  } else if (option.Plugin == "kcptun") {
    kcpTunDecoded d;
    if (Error e = DecodePluginOpts(option.PluginOpts, &d)) return Errorf("ss %s initialize kcptun-plugin error: %w", addr, e);
    return Errorf("ss %s initialize kcptun-plugin error: %w", addr, NotInBuild("kcptun"));
  } else if (!option.Plugin.empty()) {
    // An unknown name is not an error: obfsMode stays empty, and StreamConnContext then adds no
    // plug-in layer.
    log::Warnln("[ss] %s: unknown plugin %s, connecting without one", option.Name, option.Plugin);
  }
  // A copy, since the version is normalised in it and the caller's options are const.
  ShadowSocksOption o = option;
  // Zero stands for "not set" and becomes version 1. The range check below runs even when UDP over
  // TCP is off, so a version of 3 is refused either way.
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
  auto ss = std::make_shared<ShadowSocks>(std::move(b), std::move(o), std::move(*cipher), std::move(method2022));
  // The plug-in state is added after construction but before the pointer is returned, so no caller
  // can dial with it half set.
  ss->obfsMode = std::move(obfsMode);
  ss->obfsOption = std::move(obfsOption);
  ss->v2rayOption = std::move(v2rayOption);
  ss->gostOption = std::move(gostOption);
  return ss;
}

// Wraps the connected stream c in the plug-in layer, if there is one, and then in Shadowsocks with
// the destination as its request. The order matters: the plug-in has to be next to the wire so
// that it carries the encrypted bytes. On an error the callers close the stream they dialled, so
// they keep their own pointer to it.
awaitable<Result<network::ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, network::ConnPtr c,
                                                                   const constant::Metadata& metadata) {
  if (obfsMode == "tls") {
    c = simpleobfs::NewTLSObfs(std::move(c), obfsOption->Host);
  } else if (obfsMode == "http") {
    c = simpleobfs::NewHTTPObfs(std::move(c), obfsOption->Host, std::to_string(option_.Port));
  } else if (obfsMode == "websocket") {
    // Empty until one of the two plug-ins has run; both handshakes are awaited here and their
    // errors get the same prefix below.
    std::optional<Result<network::ConnPtr>> w;
    if (v2rayOption) {
      w.emplace(co_await v2rayplugin::NewV2rayObfs(ctx, c, *v2rayOption));
    } else if (gostOption) {
      w.emplace(co_await gost::NewGostWebsocket(ctx, c, *gostOption));
    } else {
      co_return Error::New("plugin options is required");
    }
    if (!*w) co_return Errorf("%s connect error: %w", Addr(), w->error());
    c = **w;
  }
  // A UDP flow over the stream names the marker of its version instead.
  constant::Metadata marked;
  // Points at the caller's metadata unless a marker is needed. marked is declared outside the if
  // so that the pointer stays valid, and the caller's object is not changed. Both conditions are
  // required: a TCP dial keeps its real destination even when UDP over TCP is switched on.
  const constant::Metadata* target = &metadata;
  if (metadata.NetWork == constant::UDP && option_.UDPOverTCP) {
    marked.Host = std::string(option_.UDPOverTCPVersion == 2 ? uot::kDestination
                                                              : uot::kLegacyDestination);
    marked.DstPort = 0;
    target = &marked;
  }
  auto dest = serializesSocksAddr(*target);
  if (!dest) co_return dest.error();
  // The 2022 protocol takes the address at construction and returns here, so neither the request
  // stage nor its early mode applies to it.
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
        // Asked before conn is moved into the cipher stream on the next line; afterwards the
        // pointer may no longer be used.
        const bool early = conn->NeedHandshake();
        network::ConnPtr ss = cipher_.ClientStreamConn(std::move(conn), request);
        if (early) co_return ss;
        // The empty write carries no payload; it makes the stream send its request without waiting
        // for the caller's first data. A failure here thus fails the dial instead of the first
        // use.
        network::IOResult r = co_await ss->Write({});
        if (r.err) co_return r.err;
        co_return ss;
      },
      /*early=*/true};
  // The result is awaited rather than handed on, because the span refers to the local request
  // stage. The stage's lambda is a coroutine that reads its captures from that object, so it must
  // live until RunStages has finished.
  co_return co_await RunStages(std::move(ctx), std::move(c), metadata, std::span(&request, 1), Addr());
}

// Connects to the server and lets StreamConnContext add the layers. The two kinds of failure
// differ in their text: a failed dial gets the server address in front, while an error from the
// layers is passed on as it is.
awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto dialer = option_.Basic.NewDialer(DialOptions());
  Result<network::ConnPtr> c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Errorf("%s connect error: %w", Addr(), c.error());
  // The pointer is copied, not moved, so that the raw connection can still be closed if a layer
  // fails.
  Result<network::ConnPtr> ss = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  if (!ss) {
    (*c)->Close();
    co_return ss.error();
  }
  co_return NewConn(*ss, *this);
}

// Opens a UDP flow in one of two ways: inside a Shadowsocks stream when UDPOverTCP is set, or as
// encrypted datagrams to the server. Both end in newPacketConn with a resolver bound to this
// outbound.
awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    auto dialer = option_.Basic.NewDialer(DialOptions());
    Result<network::ConnPtr> c = co_await dialer->DialContext(ctx, "tcp", Addr());
    if (!c) co_return Errorf("%s connect error: %w", Addr(), c.error());
    // ctx is copied here, unlike in DialContext, because ResolveUDP still needs it afterwards.
    Result<network::ConnPtr> ss = co_await StreamConnContext(ctx, *c, *metadata);
    if (!ss) {
      (*c)->Close();
      co_return ss.error();
    }
    // Runs once the stream is up, so a failure has to close it; closing the outermost layer is
    // enough for the caller's side.
    if (Error e = co_await ResolveUDP(ctx, metadata)) {
      (*ss)->Close();
      co_return e;
    }
    // Stays empty for version 1; only version 2 is given the flow's destination up front.
    std::optional<network::Socksaddr> v2;
    if (option_.UDPOverTCPVersion == 2) {
      if (metadata->DstIP.IsValid() && metadata->Host.empty()) {
        v2 = network::Socksaddr{metadata->DstIP, {}, metadata->DstPort};
      } else {
        v2 = network::Socksaddr{{}, metadata->Host, metadata->DstPort};
      }
    }
    auto wrapped = std::make_shared<uot::ClientPacketConn>(*ss, std::move(v2));
    // The resolver holds a shared pointer, so the outbound lives at least as long as the resolver
    // that calls back into it. A bare this could dangle once the outbound is dropped while a flow
    // is open.
    auto self = shared_from_this();
    ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) { return self->ResolveUDP(std::move(cx), std::move(md)); };
    co_return newPacketConn(wrapped, *this, std::move(resolve));
  }
  // On the datagram route the destination is resolved before a socket exists, so an error can
  // return with nothing to close.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  // This is the proxy server's own address, looked up with the configured IP version preference;
  // the flow's destination was handled above.
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Options().Prefer);
  if (!server) co_return server.error();
  auto dialer = option_.Basic.NewDialer(DialOptions());
  auto pc = co_await dialer->ListenPacket(std::move(ctx), "udp", "", *(*server)->GetAddrPort());
  if (!pc) co_return pc.error();
  network::PacketConnPtr wrapped;
  // The same choice as for streams: a 2022 method, when present, takes the place of cipher_.
  // Either wrapper gets the socket and the server's address, to which its packets go.
  if (method2022_) {
    wrapped = std::make_shared<shadowsocks::ClientPacketConn2022>(*pc, *server, method2022_);
  } else {
    wrapped = std::make_shared<shadowsocks::ClientPacketConn>(*pc, *server, cipher_);
  }
  // As on the stream route, the resolver shares ownership of the outbound.
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context c, constant::MetadataPtr md) { return self->ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(wrapped, *this, std::move(resolve));
}

}  // namespace core::outbound
