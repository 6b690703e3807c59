// The periodic geo task's early ends and the guard of the combined update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/hub/updater/geo.h"
#include "core/log/log.h"

namespace core::updater {
namespace {

// Waits a bounded while for a log line holding text.
bool Logged(const log::Subscription& sub, const std::string& text) {
  for (int i = 0; i < 50; ++i) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev) return false;
    if (ev->Payload.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(GeoUpdater, PeriodicTaskEarlyEnds) {
  const std::string home = std::filesystem::temp_directory_path() / ("geo-upd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string old = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home);
  auto sub = log::Subscribe();
  SetGeoUpdateInterval(0);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(Logged(sub, "[GEO] Invalid update interval: 0"));
  SetGeoUpdateInterval(24);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(Logged(sub, "[GEO] Get GEO database update time error: "));
  StopGeoUpdater();
  // Nothing in use: the combined update has nothing to do and succeeds.
  EXPECT_FALSE(UpdateGeoDatabases());
  EXPECT_TRUE(Logged(sub, "[GEO] Updating GEO database"));
  EXPECT_FALSE(UpdateGeoKind("OTHER"));
  log::UnSubscribe(sub);
  constant::Path().SetHomeDir(old);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace core::updater
