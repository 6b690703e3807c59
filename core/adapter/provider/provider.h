// Proxy providers: named sources of proxies that groups draw their members
// from. A ProxySetProvider keeps a list loaded from a local file or a URL and
// refreshed by the content fetcher; an InlineProvider holds a list written in
// the configuration; a CompatibleProvider a fixed list handed over by its
// creator. Every provider owns a health check.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/adapter/provider/healthcheck.h"
#include "core/common/structure/value.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"

namespace core::adapter::provider {

namespace cp = ::core::provider;
using ProxyList = std::vector<constant::ProxyPtr>;
// Content bytes to proxies.
using ProxiesParser = std::function<Result<ProxyList>(std::span<const uint8_t>)>;

// Usage figures of a subscription, from the "subscription-userinfo" header.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};
// Reads "upload=1024; download=2048; total=1e10; expire=1700000000"; a pair
// that does not parse leaves its field 0 and logs one warning.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);
// A whole number, also written as a floating-point number (1e10, 2.5 cut to 2);
// values beyond the 64-bit range saturate, not-a-number is an error.
Result<int64_t> parseValue(std::string_view text);

// The part every kind shares: the name, the current list and its version.
class baseProvider : public cp::ProxyProvider {  // NOLINT: the system's name
 public:
  baseProvider(std::string name, HealthCheckPtr healthCheck) : name_(std::move(name)), healthCheck_(std::move(healthCheck)) {}
  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::Proxy; }
  int64_t Count() const override;
  ProxyList Proxies() const override;
  constant::ProxyPtr Proxy(std::string_view name) const override;
  uint32_t Version() const override;
  void Touch() override { healthCheck_->touch(); }
  awaitable<void> HealthCheck() override { return healthCheck_->check(); }
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                               uint32_t interval) override {
    healthCheck_->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
  }
  awaitable<Error> Initial() override;
  virtual Error Close();
  // The provider's JSON form (keys in the documented order).
  virtual Result<std::string> MarshalJSON() const = 0;
  const HealthCheckPtr& GetHealthCheck() const { return healthCheck_; }

 protected:
  // Replaces the list, raises the version and hands the list to the health check.
  void setProxies(ProxyList proxies);
  // The list a constructor starts with: version stays 0, no check runs.
  void initProxies(ProxyList proxies);
  std::string marshal(std::string_view vehicleType, clock::WallTime updatedAt,
                      const std::optional<SubscriptionInfo>& info) const;

 private:
  std::string name_;
  HealthCheckPtr healthCheck_;
  // Each name's last place in a list.
  using NameIndex = std::map<std::string, size_t, std::less<>>;
  static NameIndex IndexOf(const ProxyList& proxies);

  mutable std::shared_mutex mutex_;  // proxies_, byName_, version_
  ProxyList proxies_;
  NameIndex byName_;
  uint32_t version_ = 0;
};

class ProxySetProvider final : public baseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ~ProxySetProvider() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  cp::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  clock::WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  awaitable<Error> Initial() override;
  awaitable<Error> Update() override;
  awaitable<Error> SideUpdate(std::vector<uint8_t> bytes);
  Error Close() override;
  Result<std::string> MarshalJSON() const override;
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;

  // The private state; built by NewProxySetProvider only.
  ProxySetProvider(std::string name, HealthCheckPtr healthCheck) : baseProvider(std::move(name), std::move(healthCheck)) {}

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, clock::Duration,
                                                                       const structure::List&, ProxiesParser,
                                                                       cp::VehiclePtr, HealthCheckPtr);
  void SetSubscriptionInfo(SubscriptionInfo info);
  void closeAllConnections();

  std::shared_ptr<resource::Fetcher<ProxyList>> fetcher_;
  mutable std::mutex infoMu_;
  std::optional<SubscriptionInfo> subscriptionInfo_;
};

// payload: proxy mappings held until the first load (encoded as {"proxies": payload}
// and run through the parser); its errors fail the constructor.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, clock::Duration interval,
                                                              const structure::List& payload, ProxiesParser parser,
                                                              cp::VehiclePtr vehicle, HealthCheckPtr healthCheck);

class InlineProvider final : public baseProvider {
 public:
  InlineProvider(std::string name, HealthCheckPtr healthCheck);
  ~InlineProvider() override { (void)Close(); }
  cp::VehicleType VehicleType() const override { return cp::Inline; }
  // Nothing is reloaded: only the update time changes.
  awaitable<Error> Update() override;
  Result<std::string> MarshalJSON() const override;

 private:
  friend Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string, const structure::List&, ProxiesParser,
                                                                   HealthCheckPtr);
  std::atomic<int64_t> updateAt_{0};
};
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                          ProxiesParser parser, HealthCheckPtr healthCheck);

class CompatibleProvider final : public baseProvider {
 public:
  CompatibleProvider(std::string name, HealthCheckPtr healthCheck) : baseProvider(std::move(name), std::move(healthCheck)) {}
  ~CompatibleProvider() override { (void)Close(); }
  cp::VehicleType VehicleType() const override { return cp::Compatible; }
  awaitable<Error> Update() override { co_return Error(); }
  Result<std::string> MarshalJSON() const override;

 private:
  friend Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string, ProxyList, HealthCheckPtr);
};
// "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr healthCheck);

// The store of subscription figures across restarts (the cache file); none
// installed keeps them in memory only.
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  virtual std::optional<std::string> GetSubscriptionInfo(const std::string& provider) = 0;
  virtual void SetSubscriptionInfo(const std::string& provider, const std::string& header) = 0;
};
// The cache file's subscription figures, installed by the composition root
// (core/main) once the cache file exists.
void SetSubscriptionStore(std::shared_ptr<SubscriptionStore> store);

}  // namespace core::adapter::provider
