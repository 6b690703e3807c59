/*
 * Carries the general settings between a configuration object and the process-wide state of the
 * modules that use them. One function writes the settings out to the modules and another reads
 * them back; values owned by the listeners are read through optional hooks in a shared state. The
 * temporary update combines the two: it takes a snapshot, applies other settings and returns a
 * function that puts the snapshot back. Install hands this to the configuration builders, so it
 * has to run before they need it.
 */
#include "core/hub/executor/general/general.h"

#include <chrono>
#include <mutex>

#include "core/adapter/adapter.h"
#include "core/adapter/inbound/listen.h"
#include "core/component/dialer/dialer.h"
#include "core/component/geodata/geodata.h"
#include "core/component/http/http.h"
#include "core/component/iface/iface.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resource/vehicle.h"
#include "core/config/builders.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace core::general {

// Created on the first call and shared by the whole process, so hooks set through the returned
// reference are seen by GetGeneral.
ListenerState& Listeners() {
  static ListenerState s;
  return s;
}

GeoSettings GetGeoSettings() {
  const geodata::Settings s = geodata::GetSettings();
  GeoSettings g;
  g.GeodataMode = s.geodataMode;
  g.GeodataLoader = s.loader;
  g.GeositeMatcher = s.siteMatcher;
  g.Urls.GeoIp = s.geoIpUrl;
  g.Urls.GeoSite = s.geoSiteUrl;
  g.Urls.Mmdb = s.mmdbUrl;
  g.Urls.ASN = s.asnUrl;
  return g;
}

// Writes only part of what GetGeneral reads: ports, TUN, sniffing, log level and the geo update
// schedule are not touched here. With logLines false, a temporary change and its undoing leave no
// lines in the log.
void updateGeneral(const config::General& general, bool logLines) {
  const tunnel::TunnelPtr& t = tunnel::Default();
  t->SetMode(general.Mode);
  t->SetFindProcessMode(general.FindProcessMode.Value());
  // The resolver stores the opposite sense, so the flag is inverted here and again when it is read
  // back.
  resolver::SetIPv6Disabled(!general.IPv6);

  dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (logLines && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  inbound::SetTfo(general.Inbound.InboundTfo);
  inbound::SetMPTCP(general.Inbound.InboundMPTCP);

  keepalive::SetKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(general.DisableKeepAlive);

  adapter::UnifiedDelayEnabled.store(general.UnifiedDelay);

  dialer::SetDefaultInterface(std::string(general.Interface));
  dialer::SetDefaultRoutingMark(general.RoutingMark);
  // The mark is logged in hexadecimal: 255 appears as 0xff.
  if (logLines && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);

  // Comes after the default interface has been set, so later lookups start from fresh interface
  // data.
  iface::FlushCache();

  geodata::SetGeodataMode(general.GeodataMode);
  geodata::SetLoader(general.GeodataLoader);
  geodata::SetSiteMatcher(general.GeositeMatcher);
  geodata::SetGeoIpUrl(general.GeoXUrl.GeoIp);
  geodata::SetGeoSiteUrl(general.GeoXUrl.GeoSite);
  geodata::SetMmdbUrl(general.GeoXUrl.Mmdb);
  geodata::SetASNUrl(general.GeoXUrl.ASN);
  // The configuration side keeps its own default for this mode; both are set from the same value
  // so that they agree.
  config::SetDefaultGeodataMode(general.GeodataMode);

  http::SetUA(general.GlobalUA);
  resource::SetETag(general.ETagSupport);
}

config::General GetGeneral() {
  const ListenerState& l = Listeners();
  config::General g;
  config::Inbound& in = g.Inbound;
  // Calling an empty std::function throws, so each hook is tested first. Without a hook, the field
  // keeps its default or gets the fallback given below.
  if (l.GetPorts) {
    const config::Inbound ports = l.GetPorts();
    in.Port = ports.Port;
    in.SocksPort = ports.SocksPort;
    in.RedirPort = ports.RedirPort;
    in.TProxyPort = ports.TProxyPort;
    in.MixedPort = ports.MixedPort;
    in.ShadowSocksConfig = ports.ShadowSocksConfig;
    in.VmessConfig = ports.VmessConfig;
  }
  if (l.GetTunConf) in.Tun = l.GetTunConf();
  if (l.GetTuicConf) in.TuicServer = l.GetTuicConf();
  if (l.AuthenticatorUsers) in.Authentication = l.AuthenticatorUsers();
  if (l.SkipAuthPrefixes) in.SkipAuthPrefixes = l.SkipAuthPrefixes();
  if (l.LanAllowedIPs) in.LanAllowedIPs = l.LanAllowedIPs();
  if (l.LanDisAllowedIPs) in.LanDisAllowedIPs = l.LanDisAllowedIPs();
  in.AllowLan = l.AllowLan ? l.AllowLan() : false;
  // Without a hook, the address is "*".
  in.BindAddress = l.BindAddress ? l.BindAddress() : "*";
  in.InboundTfo = inbound::Tfo();
  in.InboundMPTCP = inbound::MPTCP();

  const tunnel::TunnelPtr& t = tunnel::Default();
  g.Mode = t->Mode();
  g.FindProcessMode = process::FindProcessMode(t->FindProcessMode());
  g.Sniffing = t->Sniffing();
  g.UnifiedDelay = adapter::UnifiedDelayEnabled.load();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::IPv6Disabled();
  g.Interface = dialer::GetDefaultInterface();
  g.RoutingMark = dialer::GetDefaultRoutingMark();
  g.TCPConcurrent = dialer::GetTcpConcurrent();

  const GeoSettings geo = GetGeoSettings();
  g.GeoXUrl = geo.Urls;
  g.GeodataMode = geo.GeodataMode;
  g.GeodataLoader = geo.GeodataLoader;
  g.GeositeMatcher = geo.GeositeMatcher;
  g.GeoAutoUpdate = l.GeoAutoUpdate ? l.GeoAutoUpdate() : false;
  g.GeoUpdateInterval = l.GeoUpdateInterval ? l.GeoUpdateInterval() : 0;

  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETag();

  // The cast drops fractions of a second, but updateGeneral stores whole seconds, so its values
  // come back unchanged.
  g.KeepAliveIdle =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count());
  g.KeepAliveInterval =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count());
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

std::function<void()> temporaryUpdateGeneral(const config::General& general) {
  // Must be taken before the update, or the returned function would restore the temporary values.
  config::General snapshot = GetGeneral();
  updateGeneral(general, false);
  // The closure owns the snapshot, so it can run after this call has ended. Until the caller runs
  // it, the temporary settings stay in force; changes made to the same settings in between are
  // overwritten.
  return [snapshot = std::move(snapshot)] { updateGeneral(snapshot, false); };
}

void Install() { config::GetBuilders().TemporaryUpdateGeneral = temporaryUpdateGeneral; }

}  // namespace core::general
