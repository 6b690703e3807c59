// The provider of the proxies a group lists by name (and of the configuration's
// "default" provider): a fixed list with a health check of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/healthcheck.h"
#include "core/constant/provider/provider.h"

namespace core::outboundgroup {

using constant::awaitable;

// "provider need one proxy at least"
extern const Error ErrProviderNeedProxy;

class CompatibleProvider final : public provider::ProxyProvider {
 public:
  // Fails for an empty list. The health check is built by the caller over the same list.
  static Result<std::shared_ptr<CompatibleProvider>> New(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                         HealthCheckPtr healthCheck);
  // Dropping the last holder closes the health check.
  ~CompatibleProvider() override;

  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return healthCheck_->Url(); }
  // Starts the health check's loop when it has an interval.
  awaitable<Error> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                               uint32_t interval) override;
  void Touch() override { healthCheck_->Touch(); }
  provider::ProviderType Type() const override { return provider::Proxy; }
  awaitable<Error> Update() override;
  provider::VehicleType VehicleType() const override { return provider::Compatible; }
  uint32_t Version() const override { return 0; }

  // {"expectedStatus", "name", "proxies", "testUrl", "type", "updatedAt", "vehicleType"}
  Result<std::string> MarshalJSON() const;
  void Close() { healthCheck_->Close(); }
  const HealthCheckPtr& GetHealthCheck() const { return healthCheck_; }

 private:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr healthCheck)
      : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(healthCheck)) {}
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  HealthCheckPtr healthCheck_;
};

inline Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                        std::vector<constant::ProxyPtr> proxies,
                                                                        HealthCheckPtr healthCheck) {
  return CompatibleProvider::New(std::move(name), std::move(proxies), std::move(healthCheck));
}

}  // namespace core::outboundgroup
