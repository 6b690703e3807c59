// The window-extension plug-in: the platform version, the main window's corner
// preference, and the taskbar-re-created and system-resume notifications, over the
// method channel "sashwork".
#pragma once

#include <memory>

#include "shell/embedder/embedder.h"

namespace sashwork {

using shell::embedder::EncodableValue;
using shell::embedder::MethodCall;
using shell::embedder::MethodResult;
using shell::embedder::Registrar;

inline constexpr const char* kChannelName = "sashwork";

class SashworkPlugin : public shell::embedder::Plugin {
 public:
  static void RegisterOnRegistrar(Registrar* registrar);

  explicit SashworkPlugin(Registrar* registrar);
  ~SashworkPlugin() override;

  void HandleChannelCall(const MethodCall& call, MethodResult& result);
  std::optional<shell::platform::LResult> HandleTopLevelMessage(shell::platform::WindowHandle window,
                                                                uint32_t message, uintptr_t wparam, intptr_t lparam);
  int32_t delegate_id() const { return delegate_id_; }
  uint32_t taskbar_created_message() const { return taskbar_created_message_; }

 private:
  std::string PlatformVersion();
  int32_t delegate_id_ = -1;
  uint32_t taskbar_created_message_ = 0;
  Registrar* registrar_;
};

// The channel of the latest registration (empty before the first).
shell::embedder::MethodChannel* CurrentChannel();

}  // namespace sashwork

extern "C" __attribute__((visibility("default"))) void SashworkPluginCApiRegisterWithRegistrar(
    TovrinRegistrarRef registrar);
