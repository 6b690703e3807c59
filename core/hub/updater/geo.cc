/*
 * Downloads geo databases, checks them and swaps them in, singly, together or on a timer. Each
 * single update fills a Kind and hands it to Update, which does the shared work under that kind's
 * write lock. UpdateGeoDatabases runs the kinds in use on parallel threads, guarded by gUpdating,
 * and returns the first error. Periodic calls it off the runtime threads and sleeps between runs;
 * gCancel, kept under gTaskMu, is how a running task is ended before another starts.
 */
#include "core/hub/updater/geo.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/hash.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::updater {
namespace {

std::mutex gHookMu;
GeoUpdateHook gHook;
std::atomic<bool> gUpdating{false};
std::atomic<bool> gAutoUpdate{false};
std::atomic<int> gInterval{24};
std::mutex gTaskMu;
CancelFunc gCancel;

// Calls a copy of the hook with the lock already released, so a hook may itself call
// SetGeoUpdateHook without deadlock.
void Hook(const std::string& kind, bool updating, bool skipped, const Error& err) {
  GeoUpdateHook h;
  {
    std::lock_guard lock(gHookMu);
    h = gHook;
  }
  if (h) h(kind, updating, skipped, err);
}

// What differs between the kinds. The message fields other than noData are formats that take one
// error; noData is used as it stands. before and after bracket the replacement of the file.
struct Kind {
  const char* name;
  std::string url, path;
  const char *downloadFail, *noData, *invalid, *saveFail;
  std::function<Error(const std::vector<uint8_t>&)> check;
  std::function<void()> before, after;
  std::mutex* writeLock;
};

std::string_view View(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The temporary name follows the target, so MMDB and ASN checks can run at the same time; two
// checks of one kind are kept apart by the write lock Update holds.
Error CheckMMDBBytes(const std::vector<uint8_t>& bytes, const std::string& path) {
  // The reader opens files: check a temporary copy beside the target.
  const std::string tmp = path + ".check";
  if (auto err = resource::safeWrite(tmp, bytes)) return err;
  auto db = mmdb::Database::Open(tmp);
  std::remove(tmp.c_str());
  return db ? Error{} : db.error();
}

// One update; the hook's two calls around it.
Error Update(const Kind& k) {
  // The start call comes before the lock, so an update waiting for another of its kind has already
  // been reported as started.
  Hook(k.name, true, false, {});
  bool skipped = false;
  Error result = [&]() -> Error {
    // Held from reading the old file to the reload, so two updates of one kind cannot both compare
    // against the same old file.
    std::lock_guard write(*k.writeLock);
    // At most 256 MiB: a larger answer fails ("size limit exceeded") and adopts nothing.
    auto vehicle = std::make_shared<resource::HTTPVehicle>(k.url, k.path, "", http::HeaderMap{},
                                                           std::chrono::seconds(90),
                                                           static_cast<int64_t>(geodata::kMaxGeoDownload));
    utils::HashType oldHash;
    if (auto old = resource::detail::ReadWholeFile(k.path)) oldHash = utils::MakeHash(*old);
    auto content = runtime::RunSync([vehicle, oldHash]() -> runtime::awaitable<Result<provider::VehicleContent>> {
      Context ctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
      co_return co_await vehicle->Read(ctx, oldHash);
    });
    if (!content) return Errorf(k.downloadFail, content.error());
    // Equal hashes end the update as a success before the check and the reload; the file on disk
    // is left alone.
    if (content->hash.Equal(oldHash)) {
      skipped = true;
      return {};
    }
    if (content->bytes.empty()) return Error::New(k.noData);
    if (auto err = k.check(content->bytes)) return Errorf(k.invalid, err.Text());
    k.before();
    Error werr = resource::safeWrite(k.path, content->bytes);
    // Runs after a failed save too: before may have closed the reader, which must then load
    // whichever file is there.
    k.after();
    if (werr) return Errorf(k.saveFail, werr);
    return {};
  }();
  Hook(k.name, false, skipped, result);
  return result;
}

std::mutex gMMDBWrite, gASNWrite, gGeoIPWrite, gGeoSiteWrite;

}  // namespace

void SetGeoUpdateHook(GeoUpdateHook hook) {
  std::lock_guard lock(gHookMu);
  gHook = std::move(hook);
}

Error UpdateMMDB() {
  const std::string path = constant::Path().MMDB();
  return Update({"MMDB", geodata::GetSettings().mmdbUrl, path, "can't download MMDB database file: %w",
                 "can't download MMDB database file: no data", "invalid MMDB database file: %s",
                 "can't save MMDB database file: %w",
                 [path](const std::vector<uint8_t>& b) { return CheckMMDBBytes(b, path); }, mmdb::IPInstanceClose,
                 mmdb::ReloadIP, &gMMDBWrite});
}

Error UpdateASN() {
  const std::string path = constant::Path().ASN();
  return Update({"ASN", geodata::GetSettings().asnUrl, path, "can't download ASN database file: %w",
                 "can't download ASN database file: no data", "invalid ASN database file: %s",
                 "can't save ASN database file: %w",
                 [path](const std::vector<uint8_t>& b) { return CheckMMDBBytes(b, path); }, mmdb::ASNInstanceClose,
                 mmdb::ReloadASN, &gASNWrite});
}

Error UpdateGeoIp() {
  return Update({"GEOIP", geodata::GetSettings().geoIpUrl, constant::Path().GeoIP(),
                 "can't download GeoIP database file: %w", "can't download GeoIP database file: no data",
                 "invalid GeoIP database file: %s", "can't save GeoIP database file: %w",
                 [](const std::vector<uint8_t>& b) { return geodata::CheckGeoIPBytes(View(b)); }, [] {},
                 geodata::ClearGeoIPCache, &gGeoIPWrite});
}

Error UpdateGeoSite() {
  return Update({"GEOSITE", geodata::GetSettings().geoSiteUrl, constant::Path().GeoSite(),
                 "can't download GeoSite database file: %w", "can't download GeoSite database file: no data",
                 "invalid GeoSite database file: %s", "can't save GeoSite database file: %w",
                 [](const std::vector<uint8_t>& b) { return geodata::CheckGeoSiteBytes(View(b)); }, [] {},
                 geodata::ClearGeoSiteCache, &gGeoSiteWrite});
}

Error UpdateGeoKind(const std::string& kind) {
  if (kind == "MMDB") return UpdateMMDB();
  if (kind == "ASN") return UpdateASN();
  if (kind == "GEOIP") return UpdateGeoIp();
  if (kind == "GEOSITE") return UpdateGeoSite();
  return {};
}

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (gUpdating.exchange(true)) return Error::New("GEO database is updating, skip");
  // Built only once the exchange has won the flag, so a refused call returns without clearing the
  // flag of the run in progress.
  struct Clear {
    ~Clear() { gUpdating.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  std::vector<std::future<Error>> tasks;
  if (geodata::GeoIpEnable()) {
    // One run fetches either GeoIP or MMDB, never both, by the geodata mode.
    tasks.push_back(std::async(std::launch::async, geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB));
  }
  if (geodata::ASNEnable()) tasks.push_back(std::async(std::launch::async, UpdateASN));
  if (geodata::GeoSiteEnable()) tasks.push_back(std::async(std::launch::async, UpdateGeoSite));
  Error first;
  // Waits for every task even after a failure. The error kept is the first in the order of
  // starting, not of finishing: if MMDB and GeoSite both fail, MMDB's is returned.
  for (auto& t : tasks) {
    Error e = t.get();
    if (e && !first) first = e;
  }
  if (first) {
    log::Errorln("[GEO] update GEO database error: %s", first.Text());
    return first;
  }
  return {};
}

void SetGeoAutoUpdate(bool on) { gAutoUpdate.store(on); }
bool GeoAutoUpdate() { return gAutoUpdate.load(); }
// Takes effect at the next RegisterGeoUpdaterWithCancel; a running task keeps the hours it was
// started with.
void SetGeoUpdateInterval(int hours) { gInterval.store(hours); }
int GeoUpdateInterval() { return gInterval.load(); }

namespace {

std::string DurationText(int hours) { return Sprintf("%dh0m0s", hours); }

// The modification time of the first geo file that exists.
Result<std::chrono::system_clock::time_point> LastUpdate() {
  // The order decides, not the age: with GeoIP and ASN both present, GeoIP's time is used even if
  // ASN is newer.
  for (const std::string& p : {constant::Path().GeoIP(), constant::Path().MMDB(), constant::Path().ASN(),
                               constant::Path().GeoSite()}) {
    struct stat st {};
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
  }
  return Error::New("no GEO database file found");
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64], zone[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  // The fraction of the second, padded to nine digits below: 5 ms past the second gives
  // .005000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  return Sprintf("%s.%09d %s", buf, ns, zone);
}

// Runs blocking work off the runtime threads.
runtime::awaitable<Error> OffRuntime(std::function<Error()> fn) {
  auto job = [fn = std::move(fn)] { return fn(); };  // named: see UpdateGeoInTask in the pipe actions
  co_return co_await runtime::Blocking(std::move(job));
}

runtime::awaitable<void> Periodic(Context ctx, int hours) {
  const auto interval = std::chrono::hours(hours);
  auto last = LastUpdate();
  if (!last) {
    log::Errorln("[GEO] Get GEO database update time error: %s", last.error().Text());
    co_return;
  }
  log::Infoln("[GEO] last update time %s", TimeText(*last));
  // With 24 hours, a file 25 hours old is updated at once; one 23 hours old waits a full 24 hours
  // from now, not the one remaining.
  if (*last + interval < std::chrono::system_clock::now()) {
    log::Infoln("[GEO] Database has not been updated for %v, update now", DurationText(hours));
    if (Error e = co_await OffRuntime(UpdateGeoDatabases)) {
      log::Errorln("[GEO] Failed to update GEO database: %s", e.Text());
      // A failure of this first update ends the task, while one inside the loop is just logged and
      // tried again after the next interval.
      co_return;
    }
  }
  for (;;) {
    // An error from Sleep ends the task. This is the one place ctx is looked at, so an update
    // under way runs to its end first.
    if (co_await runtime::Sleep(ctx, interval)) {
      log::Infoln("[GEO] Geo updater stopped");
      co_return;
    }
    log::Infoln("[GEO] updating database every %d hours", hours);
    if (Error e = co_await OffRuntime(UpdateGeoDatabases)) {
      log::Errorln("[GEO] Failed to update GEO database: %s", e.Text());
    }
  }
}

}  // namespace

void RegisterGeoUpdaterWithCancel() {
  std::lock_guard lock(gTaskMu);
  // The old task is cancelled before the interval is checked, so an invalid interval leaves no
  // task registered.
  if (gCancel) {
    gCancel();
    gCancel = nullptr;
  }
  const int hours = GeoUpdateInterval();
  if (hours <= 0) {
    log::Errorln("[GEO] Invalid update interval: %d", hours);
    return;
  }
  auto [ctx, cancel] = WithCancel(Background());
  gCancel = cancel;
  runtime::Spawn(Periodic(ctx, hours));
}

void StopGeoUpdater() {
  std::lock_guard lock(gTaskMu);
  if (gCancel) gCancel();
  gCancel = nullptr;
}

}  // namespace core::updater
