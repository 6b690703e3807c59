/*
 * Presents a fixed, non-empty proxy list as a provider and hands the health work to healthCheck_.
 * New refuses an empty list; Initial then starts the periodic loop if the check is an automatic
 * one, and the destructor closes it. The list doesn't change after construction, so Update has
 * nothing to do and reports no error.
 */
#include "core/adapter/outboundgroup/compatible.h"

#include "core/common/json/json.h"

namespace core::outboundgroup {

const Error ErrProviderNeedProxy = Error::New("provider need one proxy at least");

// healthCheck must not be null: the destructor and the other methods use it unchecked.
Result<std::shared_ptr<CompatibleProvider>> CompatibleProvider::New(std::string name,
                                                                    std::vector<constant::ProxyPtr> proxies,
                                                                    HealthCheckPtr healthCheck) {
  if (proxies.empty()) return ErrProviderNeedProxy;
  return std::shared_ptr<CompatibleProvider>(
      new CompatibleProvider(std::move(name), std::move(proxies), std::move(healthCheck)));
}

CompatibleProvider::~CompatibleProvider() { healthCheck_->Close(); }

awaitable<void> CompatibleProvider::HealthCheck() {
  // The local copy keeps the check alive if the provider is dropped while Check is suspended.
  HealthCheckPtr hc = healthCheck_;
  co_await hc->Check();
}

awaitable<Error> CompatibleProvider::Initial() {
  if (healthCheck_->Auto()) {
    HealthCheckPtr hc = healthCheck_;
    runtime::Spawn(hc->Process());
  }
  co_return Error();
}

awaitable<Error> CompatibleProvider::Update() { co_return Error(); }

void CompatibleProvider::RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus,
                                                 std::string filter, uint32_t interval) {
  healthCheck_->RegisterHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
}

Result<std::string> CompatibleProvider::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("expectedStatus").String(healthCheck_->ExpectedStatus().String());
  w.Key("name").String(name_);
  w.Key("proxies").BeginArray();
  for (const auto& p : proxies_) {
    // One member that can't be marshalled fails the whole provider; no partial JSON is returned.
    auto j = p->MarshalJSON();
    if (!j) return j.error();
    w.Raw(*j);
  }
  w.EndArray();
  w.Key("testUrl").String(healthCheck_->Url());
  w.Key("type").String(provider::Proxy.String());
  // A fixed list has no update time, so the zero time is written.
  w.Key("updatedAt").String(constant::FormatRFC3339Nano(clock::WallTime{}, 0));
  w.Key("vehicleType").String(provider::Compatible.String());
  w.EndObject();
  return w.Take();
}

}  // namespace core::outboundgroup
