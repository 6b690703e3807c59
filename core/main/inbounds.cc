/*
 * Translates the configuration's inbound sections into the listener package's own types and passes
 * them on together with the handler that receives their traffic.
 */
#include "core/main/inbounds.h"

#include "core/config/builders.h"
#include "core/listener/listener.h"
#include "core/listener/parse.h"
#include "core/listener/patch.h"

namespace core::main {

void InstallInboundParser() { config::GetBuilders().ParseListener = listener::ParseListener; }

// Hands over the complete list each time, even when it is empty, so PatchTunnel sees which
// forwards are gone.
void PatchForwards(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel) {
  std::vector<listener::config::PortForward> entries;
  entries.reserve(cfg.Tunnels.size());
  for (const auto& t : cfg.Tunnels) entries.push_back({t.Network, t.Address, t.Target, t.Proxy});
  listener::PatchTunnel(entries, tunnel);
}

// Copies field by field because the two structs are separate types; a new setting must be added
// here too.
void ReCreateTuicServer(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel) {
  const config::TuicServer& in = cfg.General.Inbound.TuicServer;
  listener::TuicServer t;
  t.Enable = in.Enable;
  t.Listen = in.Listen;
  // Token, Users and ALPN are optional: one left unset keeps the default of listener::TuicServer.
  if (in.Token) t.Token = *in.Token;
  if (in.Users) t.Users = *in.Users;
  t.Certificate = in.Certificate;
  t.PrivateKey = in.PrivateKey;
  t.CongestionController = in.CongestionController;
  t.MaxIdleTime = in.MaxIdleTime;
  t.AuthenticationTimeout = in.AuthenticationTimeout;
  if (in.ALPN) t.ALPN = *in.ALPN;
  t.MaxUdpRelayPacketSize = in.MaxUdpRelayPacketSize;
  t.CWND = in.CWND;
  listener::Default().ReCreateTuic(std::move(t), tunnel);
}

void PatchNamedInbounds(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel) {
  listener::PatchInboundListeners(cfg.Listeners, tunnel, true);
}

}  // namespace core::main
