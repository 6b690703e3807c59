// The registry of every open tracked connection and flow, and the process's
// traffic counters: bytes since the last tick, bytes of the last full second,
// and totals, each for all traffic and for proxy traffic only (connections
// whose outbound is not "DIRECT").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/json/json.h"
#include "core/common/utils/utils.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

namespace core::statistic {

// The JSON record of one tracked connection.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  clock::WallTime Start{};
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;

  // {"id", "metadata", "upload", "download", "start", "chains",
  // "providerChains", "rule", "rulePayload"}
  void WriteJSON(json::Writer& w) const;

 private:
  // The texts of UUID and Start, made at the first write (both are fixed once the
  // connection is tracked): a /connections push writes every tracker each second.
  mutable std::once_flag textsOnce_;
  mutable std::string idText_, startText_;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the registry (the first call only), then closes the wrapped
  // connection; after the first call the manager is not touched again.
  virtual Error Close() = 0;
  virtual std::string ID() const = 0;
  // The UUID the registry files the tracker under: the one ID() names, or for
  // an ID that is no UUID the name-based UUID of that text (utils::UUIDMap).
  // Trackers that hold their UUID return it without building the text.
  virtual utils::UUID Key() const { return utils::UUIDMap(ID()); }
  virtual TrackerInfoPtr Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // The tracker's JSON is exactly its TrackerInfo.
  void WriteJSON(json::Writer& w) const { Info()->WriteJSON(w); }
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;
  // {"downloadTotal", "uploadTotal", "connections" (null when empty), "memory"}
  void WriteJSON(json::Writer& w) const;
};

// Called by Join with each new tracker before it is registered (the control
// layer pushes a "request" event from it). Empty: none.
using RequestNotifyHook = std::function<void(const TrackerPtr&)>;
void SetRequestNotifyHook(RequestNotifyHook hook);

class Manager {
 public:
  explicit Manager(int32_t pid);

  void Join(const TrackerPtr& tracker);
  // Removes the tracker and hands back the registry's reference to it (null
  // when it was not registered). A tracker leaving from its own Close keeps
  // the result until it is done, so it is not destroyed under itself; dropped
  // there, the last reference of a finished connection goes on the thread
  // that closed it.
  TrackerPtr Leave(const Tracker& tracker);
  TrackerPtr Get(const std::string& id);
  // Calls f for each tracker until it returns false (order not fixed).
  void Range(const std::function<bool(const TrackerPtr&)>& f);

  // Adds n to the counters of that direction; to the proxy counters too when
  // the chain's first element (the outbound that carried the bytes) is not
  // "DIRECT".
  void PushUploaded(std::string_view firstChain, int64_t n) { PushUploadedBy(firstChain != "DIRECT", n); }
  void PushDownloaded(std::string_view firstChain, int64_t n) { PushDownloadedBy(firstChain != "DIRECT", n); }
  void PushUploadedBy(bool proxy, int64_t n);
  void PushDownloadedBy(bool proxy, int64_t n);

  // (upload, download) bytes of the last full second.
  std::pair<int64_t, int64_t> Now() const { return NowTraffic(false); }
  std::pair<int64_t, int64_t> Total() const { return TotalTraffic(false); }
  std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;
  // Reads the resident size anew; the previous value when the read fails.
  uint64_t Memory();
  // The registry, the totals and the stored memory size (not read anew).
  statistic::Snapshot Snapshot();
  void ResetStatistic();
  // Moves the bytes since the last tick into the per-second figures; run once
  // a second.
  void Tick();
  size_t Count() const { return connections_.Size(); }

 private:
  // A registered tracker. Lookups and walks hand out copies, which carry only
  // the weak handle (locked into a strong reference by the reader); the
  // registry's own reference stays in the record until Leave takes it out
  // under the chain's lock. The removed record, freed later by the epoch
  // reclaimer on another thread, then holds nothing of the connection: its
  // sockets and buffers are released by the thread that finished with it.
  struct Registration {
    std::weak_ptr<Tracker> tracker;
    mutable TrackerPtr owner;

    Registration() = default;
    explicit Registration(const TrackerPtr& t) : tracker(t), owner(t) {}
    Registration(const Registration& o) : tracker(o.tracker) {}
    Registration(Registration&&) = default;
    Registration& operator=(const Registration& o) {
      tracker = o.tracker;
      owner.reset();
      return *this;
    }
    Registration& operator=(Registration&&) = default;
  };
  mutable xsync::Map<utils::UUID, Registration> connections_;
  std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0}, uploadBlip_{0}, downloadBlip_{0}, uploadTotal_{0},
      downloadTotal_{0};
  std::atomic<int64_t> proxyUploadTemp_{0}, proxyDownloadTemp_{0}, proxyUploadBlip_{0}, proxyDownloadBlip_{0},
      proxyUploadTotal_{0}, proxyDownloadTotal_{0};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
};

// The process's one manager; its once-a-second tick starts with it.
Manager& GlobalManager();

}  // namespace core::statistic
