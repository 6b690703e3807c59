#include "core/main/backend.h"

#include "core/config/raw.h"

namespace core::main {

namespace {

// Until the configuration parser joins the build, every configuration is refused
// with one clear text; the actions that need none work as they are.
class Backend final : public hub::Backend {
 public:
  Result<std::string> UnmarshalRawConfig(std::string_view content) override {
    auto raw = config::UnmarshalRawConfig(content);
    if (!raw) return raw.error();
    return json::Marshal(*raw);
  }
  Error ApplyConfig(const hub::SetupParams&) override { return Errorf("configuration support is not built in"); }
  bool HasConfig() override { return false; }
  Error UpdateConfig(const nlohmann::json&) override { return Errorf("no configuration"); }
  void UpdateListeners() override {}
  void StopListeners() override {}
};

}  // namespace

std::shared_ptr<hub::Backend> NewBackend() { return std::make_shared<Backend>(); }

}  // namespace core::main
