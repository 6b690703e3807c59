// The routes that replace running code: a restart of the core program, the dashboard
// download, the core's self-update and the geo databases' update. A restart answers
// first, flushed, and leaves the shutdown to a thread of its own.
#include <chrono>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/hub/route/internal.h"
#include "core/log/log.h"

namespace core::route {
namespace {

using httpserver::Request;
using httpserver::Response;

template <class F>
auto UpgradeOffThread(F f) -> asio::awaitable<decltype(f())> {
  co_return co_await runtime::Blocking(std::move(f));
}

Response UpgradeNotBuilt(std::string_view what) { return ErrorAnswer(500, std::string(what) + " is not built yet"); }

// {"status":"ok"}, written and flushed; then, when restartExe is given, the restart
// starts on a thread of its own once the answer has left.
Response UpgradeStatusOk(std::function<void(const std::string&)> restart, std::string exe) {
  Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "application/json"});
  r.stream = [restart = std::move(restart), exe = std::move(exe)](httpserver::BodyStream& out) -> asio::awaitable<void> {
    co_await out.Write("{\"status\":\"ok\"}\n");
    if (restart) {
      std::thread([restart, exe] {
        // The stream's end goes out on the runtime right after this returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        restart(exe);
      }).detach();
    }
  };
  return r;
}

asio::awaitable<Response> RestartRoute(Request) {
  Hooks hooks = GetHooks();
  if (!hooks.ExecutablePath || !hooks.Restart) co_return UpgradeNotBuilt("restarting");
  auto exe = hooks.ExecutablePath();
  if (!exe) co_return ErrorAnswer(500, Sprintf("getting path: %s", exe.error()));
  co_return UpgradeStatusOk(hooks.Restart, *exe);
}

asio::awaitable<Response> UpdateUIRoute(Request) {
  Hooks hooks = GetHooks();
  if (!hooks.UpgradeUI) co_return UpgradeNotBuilt("the dashboard updater");
  Error err = co_await UpgradeOffThread([&] { return hooks.UpgradeUI(); });
  if (err) {
    log::Warnln("%s", err);
    co_return ErrorAnswer(500, err.Text());
  }
  co_return UpgradeStatusOk(nullptr, "");
}

asio::awaitable<Response> UpgradeCoreRoute(Request req) {
  log::Infoln("start update");
  Hooks hooks = GetHooks();
  if (!hooks.ExecutablePath || !hooks.UpgradeCore || !hooks.Restart) co_return UpgradeNotBuilt("the core updater");
  auto exe = hooks.ExecutablePath();
  if (!exe) co_return ErrorAnswer(500, Sprintf("getting path: %s", exe.error()));
  const std::string channel = req.Query("channel");
  const bool force = req.Query("force") == "true";
  const std::string path = *exe;
  Error err = co_await UpgradeOffThread([&] { return hooks.UpgradeCore(path, channel, force); });
  if (err) {
    log::Warnln("%s", err);
    co_return ErrorAnswer(500, err.Text());
  }
  co_return UpgradeStatusOk(hooks.Restart, path);
}

asio::awaitable<Response> UpdateGeoRoute(Request) {
  Hooks hooks = GetHooks();
  if (!hooks.UpdateGeoDatabases) co_return UpgradeNotBuilt("the geo data updater");
  Error err = co_await UpgradeOffThread([&] { return hooks.UpdateGeoDatabases(); });
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: %v", err);
    co_return ErrorAnswer(500, err.Text());
  }
  co_return Response::Empty(204);
}

}  // namespace

void AddUpgradeRoutes(httpserver::Mux& api) {
  api.Handle("POST", "/restart", RestartRoute);
  api.Handle("POST", "/upgrade/ui", UpdateUIRoute);
  api.Handle("POST", "/upgrade", UpgradeCoreRoute);
  api.Handle("POST", "/upgrade/geo", UpdateGeoRoute);
}

}  // namespace core::route
