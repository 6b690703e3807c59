// The application's actions over the pipe: one handler per method, each run in a
// task of its own on the runtime, answering through the link.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/sync.h"
#include "core/constant/adapters.h"
#include "core/constant/path.h"
#include "core/constant/testurl.h"
#include "core/hub/link.h"
#include "core/log/log.h"

namespace core::hub {

// The built-in default test URL; the process-wide one that groups, providers and
// the delay test use is constant::DefaultTestURL.
inline constexpr std::string_view kBuiltinTestURL = constant::kBuiltinTestURL;

struct SetupParams {
  std::map<std::string, std::string> selectedMap;
  std::string testURL{kBuiltinTestURL};
};

// A group whose choice can be set by name (select, url-test and fallback groups).
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual Error Set(const std::string& name) = 0;
  virtual void ForceSet(const std::string& name) = 0;
};

// One summary of a provider with a file or HTTP source.
struct ExternalProvider {
  std::string name, type, vehicleType;
  int64_t count = 0;
  std::string path;
  std::string updateAt = "0001-01-01T00:00:00Z";
  std::string subscriptionInfo = "null";  // JSON
  void WriteJSON(json::Writer& w) const;
};

// What the actions need of the configuration side of the core. The entry installs
// the real one; tests install doubles.
class Backend {
 public:
  virtual ~Backend() = default;
  // The raw configuration of a file's content as a JSON object, or the decode error.
  virtual Result<std::string> UnmarshalRawConfig(std::string_view content) = 0;
  // Parses the home folder's "config.yaml" (the built-in defaults when that fails)
  // and applies it; returns the first parse's error.
  virtual Error ApplyConfig(const SetupParams& params) = 0;
  // Whether a configuration has been applied.
  virtual bool HasConfig() = 0;
  // Checks the update keys before anything changes (the texts of their enumerations, the
  // range of their numbers); the error is the answer.
  virtual Error CheckUpdate(const nlohmann::json& params) {
    (void)params;
    return {};
  }
  // Applies the decoded update keys to the current configuration.
  virtual Error UpdateConfig(const nlohmann::json& params) = 0;
  // Reconciles the inbound listeners with the current configuration.
  virtual void UpdateListeners() = 0;
  // Closes the classic listeners and the TUN device.
  virtual void StopListeners() = 0;
  // Drops the DNS resolver's upstream connections.
  virtual void ResetDNSConnections() {}
  // The shutdown of the applied configuration (TUN closed, state stored).
  virtual void Shutdown() {}
  // The proxy names of the last parse, in order.
  virtual std::vector<std::string> ProxyNameList() { return {}; }
  // The summary of a provider, or "not external provider".
  virtual Result<ExternalProvider> Summarize(const std::string& name) {
    (void)name;
    return Errorf("not external provider");
  }
  virtual Error UpdateProvider(const std::string& name) {
    (void)name;
    return Errorf("not external provider");
  }
  virtual Error SideLoadProvider(const std::string& name, std::string content) {
    (void)name;
    (void)content;
    return Errorf("not external provider");
  }
  // The names of the external providers (proxy and rule providers with a file or HTTP source).
  virtual std::vector<std::string> ExternalProviderNames() { return {}; }
  // The country codes of an address, or an error when there is no country database.
  virtual Result<std::vector<std::string>> LookupCountry(const std::string& ip) {
    (void)ip;
    return Errorf("country database is not available");
  }
  // The proxies by name, configured and from providers.
  virtual std::map<std::string, constant::ProxyPtr> AllProxies();

  // Called after a provider's first load succeeded (the "loaded" push).
  std::function<void(const std::string&)> providerLoaded;
};

class Dispatcher {
 public:
  Dispatcher(Link& link, std::shared_ptr<Backend> backend, constant::PathRecord* path = nullptr);
  ~Dispatcher();

  // Starts a task that answers one request and returns at once; an unknown method
  // gets no reply.
  void Handle(Action action);

  bool Initialised() const { return initialised_.load(); }
  bool ListenersStarted() const { return listenersStarted_.load(); }

 private:
  struct Reply;
  runtime::awaitable<void> Run(Action a);
  // The delay test of one proxy, once one of the slots is free.
  runtime::awaitable<void> TestDelay(std::string text, Reply reply);
  // The handler of one method; it runs on the blocking pool, with the state lock
  // held when `state` is set.
  struct Handler {
    using Run = std::function<void(const Action&, const Reply&)>;
    bool state = false;
    Run run;
  };
  void AddHandlers();
  // Whether the name is among the external providers listed last.
  bool Listed(const std::string& name);
  std::string HandleSetupConfig(const std::string& text);
  std::string HandleUpdateConfig(const std::string& text);
  void HandleStartLog();
  void HandleStopLog();
  void ForceGc();
  constant::PathRecord& Path() const;

  Link& link_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::shared_ptr<Backend> backend_;
  constant::PathRecord* path_;
  // The state lock, held by a request's task for its whole handler.
  runtime::Mutex state_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> listenersStarted_{false};
  // At most this many delay tests run at once; the others wait for a token.
  static constexpr size_t kDelaySlots = 50;
  runtime::Channel<bool> delaySlots_{kDelaySlots};
  std::mutex logMu_;
  std::optional<log::Subscription> logSub_;
  std::mutex providersMu_;
  std::shared_ptr<const std::vector<std::string>> externalProviders_ =
      std::make_shared<std::vector<std::string>>();
};

// Installs the push hooks so that they write to `link` (the provider hook on `backend`).
void InstallHooks(Link& link, Backend* backend = nullptr);

}  // namespace core::hub
