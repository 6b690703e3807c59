/*
 * Implements dialing for the outbounds that reach the destination themselves, and the factories
 * for these and the rejecting ones. Both dial paths first ask the loopback detector, then open a
 * socket, then wrap it twice: first with the outbound's chain, then through the detector. Packet
 * flows resolve the host before the socket is opened, writing the address into the caller's
 * metadata.
 */
#include "core/adapter/outbound/builtin.h"

#include "core/component/resolver/resolver.h"

namespace core::outbound {

awaitable<Result<constant::ConnPtr>> Direct::DialContext(Context ctx, constant::MetadataPtr metadata) {
  if (Error e = loopback::CheckConn(loopBack_, *metadata)) co_return e;
  // Host names of direct connections are resolved by the resolver for direct traffic.
  // The resolver is set after the outbound's options, as a last option would.
  dialer::Dialer d = dialer::NewDialer(DialOptions());
  d.Opt.resolver = resolver::DirectOutboundResolver.Load();
  Result<network::ConnPtr> c = co_await d.DialContext(std::move(ctx), "tcp", metadata->RemoteAddress());
  if (!c) co_return c.error();
  co_return loopback::NewConn(loopBack_, NewConn(*c, *this));
}

awaitable<Error> Direct::ResolveUDP(Context ctx, constant::MetadataPtr m) const {
  resolver::ResolverPtr direct = resolver::DirectOutboundResolver.Load();
  const bool separate = direct != resolver::CoreResolver.Load();
  if ((m->DstIP.IsValid() && !separate) || m->Host.empty()) co_return Error();
  Result<netip::Addr> ip = co_await resolveIPWithResolver(std::move(ctx), m->Host, Options().Prefer, direct);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  // Written after a successful lookup, so a failed one leaves the earlier address in place.
  m->DstIP = *ip;
  co_return Error();
}

awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, constant::MetadataPtr m) {
  if (Error e = loopback::CheckPacketConn(loopBack_, *m)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, m)) co_return e;
  // The callback below may run after this call has returned, so it holds a shared reference.
  // shared_from_this needs the Direct to be owned by a shared_ptr, which the factories here ensure
  // with make_shared.
  auto self = shared_from_this();
  Result<network::PacketConnPtr> pc = co_await dialer::ListenPacket(
      std::move(ctx), "udp", "", netip::AddrPort(m->DstIP.Unmap(), m->DstPort), DialOptions());
  if (!pc) co_return pc.error();
  ResolveUDPFunc resolve = [self](Context c, constant::MetadataPtr md) { return self->ResolveUDP(std::move(c), std::move(md)); };
  co_return loopback::NewPacketConn(loopBack_, newPacketConn(*pc, *this, std::move(resolve)));
}

namespace {
// Addr stays empty and the socket options keep their defaults; a factory with settings to apply
// fills them in afterwards.
BaseOption BuiltIn(std::string name, constant::AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}
}  // namespace

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o = BuiltIn(option.Name, constant::Direct);
  o.ProviderName = option.Basic.ProviderName;
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  (void)o.Prefer.UnmarshalText(option.Basic.IPVersion);
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(BuiltIn(option.Name, constant::Reject), false);
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(BuiltIn("DIRECT", constant::Direct)); }
// Same class as DIRECT, so it dials in the same way; the name and type differ.
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltIn("COMPATIBLE", constant::Compatible));
}
std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(BuiltIn("REJECT", constant::Reject), false); }
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(BuiltIn("REJECT-DROP", constant::RejectDrop), true);
}
// The first flag is drop, as in NewReject; the second is zeroID, passed on to Base's constructor.
std::shared_ptr<Reject> NewPass() { return std::make_shared<Reject>(BuiltIn("PASS", constant::Pass), false, true); }
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(BuiltIn("PASS-RULE", constant::PassRule), false, true);
}

}  // namespace core::outbound
