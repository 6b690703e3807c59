#include "core/main/inbounds.h"

#include "core/config/builders.h"
#include "core/listener/parse.h"
#include "core/listener/patch.h"

namespace core::main {

void InstallInboundParser() { config::GetBuilders().ParseListener = listener::ParseListener; }

void PatchForwards(const config::Config& cfg, const constant::TunnelPtr& tunnel) {
  std::vector<listener::config::Tunnel> entries;
  entries.reserve(cfg.Tunnels.size());
  for (const auto& t : cfg.Tunnels) entries.push_back({t.Network, t.Address, t.Target, t.Proxy});
  listener::PatchTunnel(entries, tunnel);
}

void PatchNamedInbounds(const config::Config& cfg, const constant::TunnelPtr& tunnel) {
  listener::PatchInboundListeners(cfg.Listeners, tunnel, true);
}

}  // namespace core::main
