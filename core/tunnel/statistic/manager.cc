/*
 * Keeps the registry of open trackers and the traffic counters behind it. Join announces a tracker
 * to the optional hook and stores it; Leave takes it out and hands its strong reference to the
 * caller. Pushed bytes go into a running total and a temp counter, and a tick each second turns
 * temp into the per-second figure. Readers use weak handles and atomics, so a snapshot is gathered
 * piece by piece and is not one frozen instant.
 */
#include "core/tunnel/statistic/manager.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/component/memory/memory.h"

namespace core::statistic {
namespace {

std::mutex hookMu;
std::shared_ptr<const RequestNotifyHook> requestHook;
// Whether a hook is set: without one, a new connection takes no lock that
// every runtime thread shares.
std::atomic<bool> hookSet{false};

// Returns a shared copy so that the hook runs outside the lock and survives being replaced
// meanwhile. A call already under way can therefore still be running after SetRequestNotifyHook
// returns, and what the hook captures must allow for that.
std::shared_ptr<const RequestNotifyHook> CurrentHook() {
  if (!hookSet.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> g(hookMu);
  return requestHook;
}

}  // namespace

void SetRequestNotifyHook(RequestNotifyHook hook) {
  std::lock_guard<std::mutex> g(hookMu);
  // An empty function is stored as null, so the flag below means there is something callable.
  requestHook = hook ? std::make_shared<const RequestNotifyHook>(std::move(hook)) : nullptr;
  hookSet.store(requestHook != nullptr, std::memory_order_release);
}

void TrackerInfo::WriteJSON(json::Writer& w) const {
  std::call_once(textsOnce_, [this] {
    idText_ = UUID.String();
    startText_ = constant::FormatRFC3339Nano(Start);
  });
  w.BeginObject();
  w.Key("id").String(idText_);
  w.Key("metadata");
  if (Metadata) {
    Metadata->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Key("upload").Int(UploadTotal.load());
  w.Key("download").Int(DownloadTotal.load());
  w.Key("start").String(startText_);
  w.Key("chains").BeginArray();
  for (const auto& c : Chain) w.String(c);
  w.EndArray();
  w.Key("providerChains").BeginArray();
  for (const auto& c : ProviderChain) w.String(c);
  w.EndArray();
  w.Key("rule").String(Rule);
  w.Key("rulePayload").String(RulePayload);
  w.EndObject();
}

void Snapshot::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("downloadTotal").Int(DownloadTotal);
  w.Key("uploadTotal").Int(UploadTotal);
  w.Key("connections");
  if (Connections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Connections) c->WriteJSON(w);
    w.EndArray();
  }
  w.Key("memory").Uint(Memory);
  w.EndObject();
}

Manager::Manager(int32_t pid) : pid_(pid) {}

void Manager::Join(const TrackerPtr& tracker) {
  if (auto hook = CurrentHook()) (*hook)(tracker);
  // The strong reference must reach the map by move: copying a Registration carries only the weak
  // handle, and the registry would then not keep the tracker alive.
  connections_.Store(tracker->Key(), Registration(tracker));
}

TrackerPtr Manager::Leave(const Tracker& tracker) {
  TrackerPtr owner;
  connections_.Compute(tracker.Key(), [&owner](const Registration& r, bool loaded) {
    // Nothing is filed under this key, as on a second Leave, so the map is left alone and owner
    // stays null.
    if (!loaded) return std::pair<Registration, xsync::ComputeOp>{Registration(), xsync::ComputeOp::CancelOp};
    // The record is const here, but owner is mutable, so the strong reference can be moved out
    // before the record is deleted.
    owner = std::move(r.owner);
    return std::pair<Registration, xsync::ComputeOp>{Registration(), xsync::ComputeOp::DeleteOp};
  });
  return owner;
}

TrackerPtr Manager::Get(const std::string& id) {
  auto [r, ok] = connections_.Load(utils::UUIDMap(id));
  TrackerPtr t = ok ? r.tracker.lock() : nullptr;
  // Only the exact text of an ID names its connection (not another spelling
  // of the same UUID).
  if (t && t->ID() != id) return nullptr;
  return t;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& f) {
  connections_.Range([&](const utils::UUID&, const Registration& r) {
    TrackerPtr t = r.tracker.lock();
    // A tracker that is already gone is skipped by returning true; false would end the walk for
    // the rest.
    return !t || f(t);
  });
}

// Every byte is added to both temp and total, so 100 proxy bytes raise four counters by 100 and
// 100 direct bytes raise two. Relaxed order is enough because no other data is published through
// these counters.
void Manager::PushUploadedBy(bool proxy, int64_t n) {
  uploadTemp_.fetch_add(n, std::memory_order_relaxed);
  uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  if (proxy) {
    proxyUploadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyUploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
}

void Manager::PushDownloadedBy(bool proxy, int64_t n) {
  downloadTemp_.fetch_add(n, std::memory_order_relaxed);
  downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  if (proxy) {
    proxyDownloadTemp_.fetch_add(n, std::memory_order_relaxed);
    proxyDownloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
}

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.load(), proxyDownloadBlip_.load()};
  return {uploadBlip_.load(), downloadBlip_.load()};
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.load(), proxyDownloadTotal_.load()};
  return {uploadTotal_.load(), downloadTotal_.load()};
}

uint64_t Manager::Memory() {
  auto info = memory::GetMemoryInfo(pid_);
  if (info) memory_.store(info->RSS);
  return memory_.load();
}

Snapshot Manager::Snapshot() {
  statistic::Snapshot s;
  connections_.Range([&](const utils::UUID&, const Registration& r) {
    // Only the info record is kept, not the tracker, so a snapshot does not delay a tracker's
    // destruction. The record's byte counts are still live and may grow before it is written out.
    if (TrackerPtr t = r.tracker.lock()) s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = uploadTotal_.load();
  s.DownloadTotal = downloadTotal_.load();
  s.Memory = memory_.load();
  return s;
}

// The per-second figures are cleared as well, so Now() reads zero without waiting for a tick.
// Registered trackers and their own byte counts are untouched.
void Manager::ResetStatistic() {
  for (auto* c : {&uploadTemp_, &downloadTemp_, &uploadBlip_, &downloadBlip_, &uploadTotal_, &downloadTotal_,
                  &proxyUploadTemp_, &proxyDownloadTemp_, &proxyUploadBlip_, &proxyDownloadBlip_, &proxyUploadTotal_,
                  &proxyDownloadTotal_}) {
    c->store(0);
  }
}

void Manager::Tick() {
  // The exchange reads and clears in one step, so a concurrent push lands in this second or the
  // next and is not lost. After 100 pushed bytes one tick makes the figure 100, and a further idle
  // tick makes it 0.
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
  proxyUploadBlip_.store(proxyUploadTemp_.exchange(0));
  proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0));
}

namespace {

// Re-arms itself on the system clock every second for the life of the process.
void ScheduleTick(Manager* m) {
  static const clock::SystemClock system;
  // The callback holds a bare pointer, so the manager must outlive every pending tick.
  system.ScheduleAfter(std::chrono::seconds(1), [m] {
    m->Tick();
    ScheduleTick(m);
  });
}

}  // namespace

Manager& GlobalManager() {
  // Allocated once and not deleted, which keeps the pointer held by the tick valid through process
  // exit. The static initialiser runs once even when threads race here, so only one tick chain
  // starts.
  static Manager* m = [] {
    auto* mgr = new Manager(static_cast<int32_t>(::getpid()));
    ScheduleTick(mgr);
    return mgr;
  }();
  return *m;
}

}  // namespace core::statistic
