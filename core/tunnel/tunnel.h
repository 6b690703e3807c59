// The dispatcher: every connection an inbound accepts is handed to a Tunnel,
// which gates it by status, repairs its metadata, chooses an outbound (special
// proxy, mode, or the rule list), dials it with bounded retries, logs the
// decision, tracks the outbound connection and relays both directions.
//
// Tables (proxies, providers, rules, sub-rules, rule providers) are replaced
// whole and read lock-free by the data path; the configuration lock only orders
// replacements against rule walks in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/sync.h"
#include "core/component/nat/nat.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/slowdown/slowdown.h"
#include "core/constant/adapters.h"
#include "core/constant/context.h"
#include "core/constant/listener.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/tunnel/mode.h"
#include "core/tunnel/services.h"
#include "core/tunnel/statistic/manager.h"

namespace core::tunnel {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, provider::ProxyProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList>;
using RuleProviderMap = std::map<std::string, provider::RuleProviderPtr>;

// The process-lookup modes.
inline constexpr int32_t FindProcessStrict = 0;
inline constexpr int32_t FindProcessAlways = 1;
inline constexpr int32_t FindProcessOff = 2;

// How long a lazy DNS lookup of a rule and all dial attempts of one
// connection may take.
inline constexpr std::chrono::seconds DNSTimeout{5};
inline constexpr std::chrono::seconds TCPDialTimeout{5};
// How long the road waits for the client's first bytes.
inline constexpr std::chrono::milliseconds PeekTimeout{200};

// The proxy chosen for a connection and the rule that chose it (null when no
// rule did).
struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
  Error err;
};

// Whether a failed dial cannot improve by trying again.
bool ShouldStopRetry(const Error& err);

// Up to 10 attempts, paced by a back-off of 10 ms doubling up to 1 s with
// jitter, all under ctx; stops early at a stop error (ShouldStopRetry) or when
// ctx ends during a wait. onError (may be empty) sees every failure.
template <class T>
awaitable<Result<T>> Retry(Context ctx, std::function<awaitable<Result<T>>(Context)> attempt,
                           std::function<void(const Error&)> onError) {
  slowdown::SlowDown s(slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  for (int i = 0;; ++i) {
    Result<T> r = co_await attempt(ctx);
    if (r) co_return r;
    if (onError) onError(r.error());
    if (ShouldStopRetry(r.error()) || i == 9) co_return r;
    Error waitErr = co_await s.Wait(ctx);
    if (waitErr) co_return r;
  }
}

// Owned by a shared_ptr (make_shared): the UDP workers and flows hold it.
class Tunnel final : public constant::InboundHandler,
                     public constant::ProxyTable,
                     public provider::ProviderTable,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel();
  ~Tunnel() override;

  // constant::InboundHandler
  awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr metadata) override;
  // Queues the datagram to its worker without waiting (core/tunnel/udp.cc).
  awaitable<void> HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() const override { return natTable_; }

  // provider::ProviderTable
  std::map<std::string, provider::ProxyProviderPtr> Providers() const override { return *providers_.Load(); }
  std::map<std::string, provider::RuleProviderPtr> RuleProviders() const override { return *ruleProviders_.Load(); }
  provider::RuleProviderPtr RuleProvider(const std::string& name) const override {
    auto table = ruleProviders_.Load();
    auto it = table->find(name);
    return it == table->end() ? nullptr : it->second;
  }
  utils::Callback<provider::RuleProviderPtr>& RuleUpdateCallback() override { return ruleUpdateCallback_; }

  // The current proxy table (a snapshot).
  std::shared_ptr<const ProxyMap> Proxies() const override { return proxies_.Load(); }
  std::shared_ptr<const RuleList> Rules() const { return rules_.Load(); }
  std::shared_ptr<const SubRuleMap> SubRules() const { return subRules_.Load(); }
  // Every proxy of the table and of every provider, by name (a later entry of
  // the same name replaces an earlier one).
  ProxyMap AllProxies() const;

  // Replace tables under the configuration lock (waiting for rule walks in
  // progress).
  awaitable<void> UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders);
  awaitable<void> UpdateProxies(ProxyMap proxies, ProviderMap providers);
  // Installs the dispatcher (or none); sniffing is on when it is installed and enabled.
  awaitable<void> UpdateSniffer(SniffDispatcherPtr dispatcher);
  // Only with an installed and enabled dispatcher; otherwise nothing changes.
  awaitable<void> SetSniffing(bool on);
  // The sniffing switch.
  bool Sniffing() const { return sniffing_.load(); }
  SniffDispatcherPtr Sniffer() const { return sniffer_.Load(); }

  void SetMode(TunnelMode m) { mode_.store(m.Value()); }
  TunnelMode Mode() const { return TunnelMode(mode_.load()); }
  void SetFindProcessMode(int32_t m) { findProcessMode_.store(m); }
  int32_t FindProcessMode() const { return findProcessMode_.load(); }
  void OnSuspend() { status_.store(Suspend.Value()); }
  void OnInnerLoading() { status_.store(Inner.Value()); }
  void OnRunning() { status_.store(Running.Value()); }
  TunnelStatus Status() const { return TunnelStatus(status_.load()); }

  // The connections the tunnel tracks go to this manager (the global one by default).
  void SetManager(statistic::Manager* m) { manager_ = m; }

  // The steps of the road, shared with the UDP path and the DNS dialer.
  bool IsHandle(constant::Type inboundType) const;
  static void FixMetadata(constant::Metadata& metadata);
  static Error PreHandleMetadata(constant::Metadata& metadata);
  awaitable<Choice> ResolveMetadata(constant::MetadataPtr metadata);
  awaitable<Choice> Match(constant::MetadataPtr metadata, constant::RuleMatchHelper helper);
  void LogMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                   const constant::Connection& remote) const;
  static void LogMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                             const constant::ProxyPtr& proxy, const Error& err);
  static void LogMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                             const std::string& proxyName, const Error& err);

  // The flow dispatch of one datagram, as a worker runs it: status gate,
  // metadata repair, pre-check, the flow's sender (created with its flow task
  // on the key's first datagram), then the datagram is queued to it.
  awaitable<void> HandleUDPConn(constant::PacketAdapterPtr packet);
  // Tests: each worker awaits this before it dispatches a datagram.
  using UDPWorkerHook = std::function<awaitable<void>()>;
  void SetUDPWorkerHook(UDPWorkerHook hook) { udpWorkerHook_.Store(std::make_shared<const UDPWorkerHook>(std::move(hook))); }

 private:
  using UDPQueue = runtime::Channel<constant::PacketAdapterPtr>;
  awaitable<void> handleTCPConn(constant::ConnContextPtr connCtx, std::shared_ptr<Tunnel> keep);
  // The steps up to a dialled, tracked connection; null when it ended there.
  struct TCPSession;
  awaitable<std::unique_ptr<TCPSession>> dialTCPConn(constant::ConnContextPtr connCtx);
  void startUDPWorkers();
  static awaitable<void> udpWorker(std::weak_ptr<Tunnel> weak, std::shared_ptr<UDPQueue> queue);
  struct UDPSetup;
  // lastSend: when the flow's own sender last sent (null when unknown).
  static awaitable<void> udpFlow(std::shared_ptr<Tunnel> self, constant::PacketAdapterPtr packet,
                                 constant::PacketSenderPtr sender, std::string key,
                                 std::shared_ptr<std::atomic<int64_t>> lastSend);
  static awaitable<UDPSetup> udpSetup(std::shared_ptr<Tunnel> self, constant::PacketAdapterPtr packet,
                                      constant::PacketSenderPtr sender, std::string key,
                                      std::shared_ptr<std::atomic<int64_t>> lastSend);

  std::atomic<int32_t> status_{Suspend.Value()};
  std::atomic<int32_t> mode_{Rule.Value()};
  std::atomic<int32_t> findProcessMode_{FindProcessStrict};
  atomic::TypedValue<std::shared_ptr<const ProxyMap>> proxies_;
  atomic::TypedValue<std::shared_ptr<const ProviderMap>> providers_;
  atomic::TypedValue<std::shared_ptr<const RuleList>> rules_;
  atomic::TypedValue<std::shared_ptr<const SubRuleMap>> subRules_;
  // The rule lists compiled for matching (set with rules_ and subRules_).
  struct CompiledRules;
  atomic::TypedValue<std::shared_ptr<const CompiledRules>> walks_;
  atomic::TypedValue<std::shared_ptr<const RuleProviderMap>> ruleProviders_;
  atomic::TypedValue<SniffDispatcherPtr> sniffer_;
  std::atomic<bool> sniffing_{false};
  runtime::RWMutex configMu_;
  utils::Callback<provider::RuleProviderPtr> ruleUpdateCallback_;
  statistic::Manager* manager_;
  std::shared_ptr<nat::Table> natTable_ = nat::New();
  std::once_flag udpOnce_;
  std::vector<std::shared_ptr<UDPQueue>> udpQueues_;
  atomic::TypedValue<std::shared_ptr<const UDPWorkerHook>> udpWorkerHook_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The process's one tunnel.
const TunnelPtr& Default();

}  // namespace core::tunnel
