// The geo-data updater: one update for each of the four databases (country "MMDB", "ASN",
// the GeoIP file "GEOIP", the GeoSite file "GEOSITE"), the guarded combined update of
// every database in use, and the periodic task that runs it.
#pragma once

#include <functional>
#include <string>

#include "core/common/errors/errors.h"

namespace core::updater {

// (kind, updating, skipped, error): called at the start and at the end of every update.
using GeoUpdateHook = std::function<void(const std::string& kind, bool updating, bool skipped, const Error& err)>;
void SetGeoUpdateHook(GeoUpdateHook hook);

// Each downloads its file, skips it when unchanged, checks it, writes it in place of the
// old one and makes the readers load it again. They block: call them off the runtime.
Error UpdateMMDB();
Error UpdateASN();
Error UpdateGeoIp();
Error UpdateGeoSite();
// The update of the kind text; "" for an unknown one (nothing is done).
Error UpdateGeoKind(const std::string& kind);

// Every database in use, at most one run at a time ("GEO database is updating, skip").
Error UpdateGeoDatabases();

// The switch and the interval (whole hours) of the periodic task.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();
// Stops the running periodic task and starts a new one with the current interval.
void RegisterGeoUpdaterWithCancel();
// Stops the periodic task, if one runs (at shutdown).
void StopGeoUpdater();

}  // namespace core::updater
