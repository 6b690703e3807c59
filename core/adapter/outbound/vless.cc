/*
 * Builds the VLESS outbound from its options and opens streams and packet flows through it.
 * NewVless settles the option choices once and makes the parts that the dials share. A dial then
 * goes through Reach for a connection, StreamConnContext for the carrier and the encryption layer,
 * and handshake for the VLESS request. For UDP the result is a packet connection already or, with
 * XUDP, a bare stream that ListenPacketContext turns into a mux session. Both dial methods close
 * the reached connection when StreamConnContext fails.
 */
#include "core/adapter/outbound/vless.h"

#include <cstring>

#include "core/adapter/outbound/chain.h"
#include "core/common/buf/buffer.h"
#include "core/common/net/context.h"
#include "core/common/net/packet.h"
#include "core/common/netip/net_addr.h"
#include "core/common/utils/utils.h"
#include "core/listener/sing/sing.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vless/encryption/handshake.h"
#include "core/transport/vmesslib/vmess.h"

namespace core::outbound {

namespace {

// The VLESS datagrams of one flow as the library's packet connection whose
// datagrams all go to one place (the packet-address marker).
class VlessPackets final : public listener::sing::PacketConn {
 public:
  VlessPackets(network::PacketConnPtr pc, network::Socksaddr to) : pc_(std::move(pc)), to_(std::move(to)) {}
  // Reads straight into the buffer's free space and extends it only after a good read, so a failed
  // one leaves its length alone. The reported address is the fixed to_, whatever sender the lower
  // connection gives.
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    network::ReadFromResult r = co_await pc_->ReadFrom(b.FreeBytes());
    if (r.err) co_return network::ReadPacketResult{{}, r.err};
    b.Extend(r.n);
    co_return network::ReadPacketResult{to_, Error()};
  }
  // The destination argument is dropped: the stream's request has already fixed where datagrams
  // go. The buffer is released only after the awaited write, which still reads its bytes.
  network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr) override {
    network::IOResult r = co_await pc_->WriteTo(b.Bytes(), nullptr);
    b.Release();
    co_return r.err;
  }
  Error Close() override { return pc_->Close(); }
  network::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  network::PacketConnPtr pc_;
  network::Socksaddr to_;
};

// Must name the same host and port 443 as the request that handshake builds for packet addresses.
network::Socksaddr PacketAddrMarker() {
  network::Socksaddr m;
  m.fqdn = std::string(listener::sing::kPacketAddrDestination);
  m.port = 443;
  return m;
}

}  // namespace

vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool mux) {
  vless::DstAddr d;
  // A host wins over an IP. With neither, the empty name yields the single length byte 0; "a.b"
  // yields 3, 'a', '.', 'b'.
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    d.AddrType = vless::kAtypDomain;
    const std::string& host = metadata.Host;
    d.Addr.push_back(static_cast<uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (metadata.DstIP.Is4()) {
    d.AddrType = vless::kAtypIPv4;
    const auto a = metadata.DstIP.As4();
    d.Addr.assign(a.begin(), a.end());
  } else {
    d.AddrType = vless::kAtypIPv6;
    const auto a = metadata.DstIP.As16();
    d.Addr.assign(a.begin(), a.end());
  }
  d.UDP = metadata.NetWork == constant::UDP;
  d.Port = metadata.DstPort;
  d.Mux = d.UDP && mux;
  return d;
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  // The settled values are written to a copy, which the outbound keeps, so Option() shows the
  // choices made here and not the raw input.
  VlessOption o = option;
  std::optional<vless::Addons> addons;
  // Shorter flows are ignored and longer ones cut to 16 characters before the comparison:
  // "xtls-rprx-vision-udp443" passes as "xtls-rprx-vision", while a 15-character value leaves
  // addons empty.
  if (o.Flow.size() >= 16) {
    o.Flow.resize(16);
    if (o.Flow != vless::kXRV) return Errorf("unsupported xtls flow type: %s", o.Flow);
    addons.emplace();
    addons->set_flow(o.Flow);
  }
  // An explicit packet-address encoding beats the xudp option. Otherwise XUDP is the default
  // unless packet-addr is set, and when both flags are set XUDP wins below. Exactly one of the two
  // is true afterwards.
  if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;
  Vless::Parts parts;
  parts.client = std::make_shared<vless::Client>(utils::UUIDMap(o.UUID).Bytes(), addons);
  const std::string addr = ServerAddress(o.Server, o.Port);
  BaseOption base = ProtocolBase(o.Basic, o.Name, addr, constant::Vless, o.UDP);
  base.XUDP = o.XUDP;
  // The Vless object does not exist yet, so a temporary Base made from the same options supplies
  // the dial options.
  parts.dialer = o.Basic.NewDialer(outbound::Base(base).DialOptions());
  auto encryption = vless::encryption::NewClient(o.Encryption);
  if (!encryption) return encryption.error();
  parts.encryption = *encryption;
  // Not in this build yet: the HTTP-split carrier.
  auto reality = o.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();
  if (o.Network == "xhttp") return Error::New("xhttp network is not built yet");
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {std::string(kH2PlaceholderHost)};
  parts.carrier = CarrierOptions::Of(o);
  // The parsed REALITY and ECH records and the WebSocket flag go in before Prepare, and the gRPC
  // client is made from the prepared carrier.
  parts.carrier.reality = *reality;
  parts.carrier.ech = *ech;
  parts.carrier.WSDisguise = true;
  parts.carrier.Prepare();
  if (o.Network == "grpc") parts.grpc = NewCarrierGrpc(parts.carrier, parts.dialer, addr);
  return std::make_shared<Vless>(std::move(base), std::move(o), std::move(parts));
}

constant::ProxyInfo Vless::ProxyInfo() const { return ProtocolProxyInfo(*this, option_.Basic); }

// Without a gRPC client the outbound holds nothing to close here, and the result is success.
Error Vless::Close() {
  if (parts_.grpc) return parts_.grpc->Close();
  return Error();
}

// With gRPC the connection comes from the shared client and the context is not used; otherwise
// each call dials the server anew.
awaitable<Result<network::ConnPtr>> Vless::Reach(Context ctx) {
  if (parts_.grpc) co_return parts_.grpc->Dial();
  co_return co_await parts_.dialer->DialContext(std::move(ctx), "tcp", Addr());
}

awaitable<Result<network::ObjectPtr>> Vless::StreamConnContext(Context ctx, network::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  auto carrier = co_await StreamCarrier(ctx, std::move(c), parts_.carrier);
  if (!carrier) co_return carrier.error();
  auto encryption = parts_.encryption;
  // Early carriers too: the step is bound to the context whenever it can end.
  if (!ctx.CanEnd()) {
    network::ConnPtr stream = *carrier;
    if (encryption) {
      auto e = co_await encryption->Handshake(stream);
      if (!e) co_return e.error();
      stream = *e;
    }
    co_return handshake(stream, metadata);
  }
  net::ContextDoneFunc done = net::SetupContextForConn(ctx, *carrier);
  network::ConnPtr stream = *carrier;
  Error err;
  if (encryption) {
    auto e = co_await encryption->Handshake(stream);
    if (e) {
      stream = *e;
    } else {
      err = e.error();
    }
  }
  // After a failed encryption handshake the VLESS step is skipped. Its own error is copied into
  // err so that done sees the outcome of both steps.
  Result<network::ObjectPtr> r = err ? Result<network::ObjectPtr>(err) : handshake(stream, metadata);
  if (!err && !r) err = r.error();
  // done gets err by address, so err is tested again afterwards; a stream that was built is still
  // dropped if err is set by then.
  co_await done(&err);
  if (err) co_return err;
  co_return r;
}

// Awaits nothing: it only wraps the stream, and the request leaves with a later write.
Result<network::ObjectPtr> Vless::handshake(network::ConnPtr c, const constant::Metadata& metadata) {
  const vless::Client& client = *parts_.client;
  if (metadata.NetWork != constant::UDP) {
    auto s = client.StreamConn(std::move(c), ParseVlessAddr(metadata, false));
    if (!s) return s.error();
    return network::ObjectPtr(*s);
  }
  if (option_.PacketAddr) {
    // The request names the marker host, not the flow's destination; the packet-address layer on
    // top carries the real address of each datagram.
    constant::Metadata m;
    m.NetWork = constant::UDP;
    m.Host = std::string(listener::sing::kPacketAddrDestination);
    m.DstPort = 443;
    auto s = client.StreamConn(std::move(c), ParseVlessAddr(m, false));
    if (!s) return s.error();
    auto pc = client.NewPacketConn(*s, metadata.UDPAddr());
    return network::ObjectPtr(NewPacketAddrPacketConn(std::make_shared<VlessPackets>(pc, PacketAddrMarker()), *s));
  }
  // The flow's address alone: ResolveUDP has put the IP in.
  constant::Metadata m;
  m.NetWork = constant::UDP;
  m.DstIP = metadata.DstIP;
  m.DstPort = metadata.DstPort;
  auto s = client.StreamConn(std::move(c), ParseVlessAddr(m, option_.XUDP));
  if (!s) return s.error();
  if (option_.XUDP) {
    // The session's first frame names the flow; it leaves with the first datagram.
    return network::ObjectPtr(*s);
  }
  return network::ObjectPtr(client.NewPacketConn(*s, metadata.UDPAddr()));
}

awaitable<Result<constant::ConnPtr>> Vless::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await Reach(ctx);
  if (!c) co_return Errorf("%s connect error: %s", Addr(), c.error().Text());
  auto t = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", Addr(), t.error().Text());
  }
  co_return NewConn(network::AsConn(*t), *this);
}

awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Must come before the request is built, because handshake copies only DstIP and DstPort for UDP
  // and ignores the host.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto c = co_await Reach(ctx);
  if (!c) co_return Errorf("%s connect error: %s", Addr(), c.error().Text());
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  if (!t) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", Addr(), t.error().Text());
  }
  // Null here means that handshake returned the bare XUDP stream; the other two encodings are
  // packet connections already.
  network::PacketConnPtr pc = network::AsPacketConn(*t);
  if (!pc) {
    // XUDP: a Mux.Cool session over the VLESS stream (a mux request).
    network::ConnPtr stream = network::AsConn(*t);
    auto mux = std::make_shared<vmess::MuxClient>(stream);
    auto session = co_await mux->DialPacket(network::Socksaddr::FromAddrPort(metadata->AddrPort()), true,
                                            FlowGlobalID(*metadata));
    if (!session) {
      (void)mux->Close();
      (void)stream->Close();
      co_return Errorf("%s connect error: %s", Addr(), session.error().Text());
    }
    pc = NewXUDPPacketConn(mux, *session, stream);
  }
  // The resolver holds a shared pointer, so the outbound stays alive as long as the packet
  // connection keeps the function.
  auto self = shared_from_this();
  ResolveUDPFunc resolve = [self](Context cx, constant::MetadataPtr md) { return self->ResolveUDP(std::move(cx), std::move(md)); };
  co_return newPacketConn(packet::NewThreadSafePacketConn(pc), *this, std::move(resolve));
}

}  // namespace core::outbound
