// The live general settings. The executor keeps no copy of them: each lives in the
// subsystem that uses it (tunnel, dialer, resolver, listeners, log, geo data,
// downloads). updateGeneral writes a General record into those owners in a fixed
// order, GetGeneral reads the live values back into a new record, and
// temporaryUpdateGeneral swaps them in for the length of a parse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace core::general {

// What the listener side reports; each hook may be empty (then the record's zero
// value is read back). The listener manager fills them at start.
struct ListenerState {
  // The ports and texts of the running classic listeners.
  std::function<config::Inbound()> GetPorts;
  std::function<config::Tun()> GetTunConf;
  std::function<config::TuicServer()> GetTuicConf;
  // The user names of the installed authenticator, in order; none when none is installed.
  std::function<config::StringList()> AuthenticatorUsers;
  // The inbound address lists: skip-auth, LAN allowed, LAN refused.
  std::function<config::PrefixList()> SkipAuthPrefixes;
  std::function<config::PrefixList()> LanAllowedIPs;
  std::function<config::PrefixList()> LanDisAllowedIPs;
  std::function<bool()> AllowLan;
  std::function<std::string()> BindAddress;
  // The geo updater's switch and interval.
  std::function<bool()> GeoAutoUpdate;
  std::function<int()> GeoUpdateInterval;
};
ListenerState& Listeners();

// The geo-data settings as the general section shows them (held by the geo data).
struct GeoSettings {
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher = "succinct";
  config::GeoXUrl Urls;
};
GeoSettings GetGeoSettings();

// Writes every setting of the record into its owner, in order; with logLines the
// "Use tcp concurrent" and "Use routing mark: %#x" lines are logged.
void updateGeneral(const config::General& general, bool logLines);
// A new record of the live settings.
config::General GetGeneral();
// Applies the record and returns the function that puts the settings of before back.
std::function<void()> temporaryUpdateGeneral(const config::General& general);

// Makes the parse driver swap the settings around each parse (call once at start).
void Install();

}  // namespace core::general
