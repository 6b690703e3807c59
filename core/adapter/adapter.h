// The health-tracked proxy: every outbound in the proxy table is held as a Proxy, the
// outbound plus whether it is alive and the results of its last delay tests (at most 10),
// overall and per test URL. URLTest times one HEAD request through the outbound.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/common/queue/queue.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"

namespace core::adapter {

template <class T>
using awaitable = network::awaitable<T>;

// Whether a delay test measures only a second request over the connection the first
// one opened ("unified-delay"). Written by the control layer.
extern std::atomic<bool> UnifiedDelayEnabled;

// Called after every delay test with (test URL, proxy name, delay; 0 for a failure).
using DelayNotifyHook = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayNotifyHook(DelayNotifyHook hook);

// The test target of a URL: its host and port (80 for http, 443 for https without one).
Result<constant::MetadataPtr> urlToMetadata(const std::string& url);

class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_->Addr(); }
  bool AliveForTestUrl(const std::string& url) const override;
  Error Close() override { return adapter_->Close(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  // The history of one test URL, oldest first; empty for an untested URL.
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(const std::string& url) const;
  bool Alive() const { return alive_.load(); }

 private:
  struct State {
    std::atomic<bool> alive{true};
    mutable queue::Queue<constant::DelayHistory> history{10};
  };
  void Record(const std::string& url, uint16_t delay, const Error& err, bool satisfied);
  std::shared_ptr<State> StateOf(const std::string& url) const;

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  mutable queue::Queue<constant::DelayHistory> history_{10};
  mutable xsync::Map<std::string, std::shared_ptr<State>> extra_;
  // Set once extra_ holds an entry (entries are never removed): listing a proxy that was
  // never tested by a group's URL then reads nothing of the table.
  std::atomic<bool> hasExtra_{false};
};

// A new health-tracked proxy: alive, with no history.
std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

}  // namespace core::adapter
