/*
 * Answers method calls from the application and pushes window-message notifications back to it
 * over one named channel. Registration puts the channel in a static slot, then ties a
 * window-message delegate and a call handler to a new plug-in object, which the registrar ends up
 * owning. Notifications look the channel up at the moment they are sent, so they go out on the
 * latest registration's channel, whichever plug-in object saw the message.
 */
#include "plugins/sashwork/sashwork_plugin.h"

namespace sashwork {
namespace {

namespace platform = shell::platform;

// Released when the library is unloaded (a static's destructor).
std::unique_ptr<shell::embedder::MethodChannel>& ChannelSlot() {
  static std::unique_ptr<shell::embedder::MethodChannel> slot;
  return slot;
}

}  // namespace

shell::embedder::MethodChannel* CurrentChannel() { return ChannelSlot().get(); }

void SashworkPlugin::RegisterOnRegistrar(Registrar* registrar) {
  // Assigning to the slot destroys the channel of an earlier registration.
  ChannelSlot() = std::make_unique<shell::embedder::MethodChannel>(registrar->messenger(), kChannelName);
  auto plugin = std::make_unique<SashworkPlugin>(registrar);
  // Moving the unique_ptr into the registrar below leaves the object at the same address, so the
  // lambdas can keep this pointer.
  SashworkPlugin* self = plugin.get();
  self->delegate_id_ = registrar->RegisterTopLevelWindowProcDelegate(
      [self](platform::WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
        return self->HandleTopLevelMessage(window, message, wparam, lparam);
      });
  ChannelSlot()->SetMethodCallHandler(
      [self](const MethodCall& call, MethodResult& result) { self->HandleChannelCall(call, result); });
  registrar->AddPlugin(std::move(plugin));
}

SashworkPlugin::SashworkPlugin(Registrar* registrar) : registrar_(registrar) {
  // The message number is assigned at run time, so it is looked up by name and kept for
  // comparison.
  taskbar_created_message_ = platform::Current().windows->RegisterWindowMessage("TaskbarCreated");
}

SashworkPlugin::~SashworkPlugin() { registrar_->UnregisterTopLevelWindowProcDelegate(delegate_id_); }

std::string SashworkPlugin::PlatformVersion() {
  auto* version = platform::Current().version;
  std::string text = "Windows ";
  // Tested from newest to oldest, first match wins: 6.3 fails the first test, passes the second
  // and gives "Windows 8". Below 6.1 the text stays "Windows " with its trailing space.
  if (version->AtLeast(10, 0, 0)) {
    text += "10+";
  } else if (version->AtLeast(6, 2, 0)) {
    text += "8";
  } else if (version->AtLeast(6, 1, 0)) {
    text += "7";
  }
  return text;
}

void SashworkPlugin::HandleChannelCall(const MethodCall& call, MethodResult& result) {
  if (call.method == "getPlatformVersion") {
    result.Success(EncodableValue(PlatformVersion()));
    return;
  }
  if (call.method == "setWindowCornerPreference") {
    const auto& p = platform::Current();
    shell::embedder::View* view = registrar_->view();
    // Without a view the handle is 0, which skips the attribute call below.
    const platform::WindowHandle window = view ? p.windows->RootAncestor(view->native()) : 0;
    const auto* args = call.arguments.GetIf<shell::embedder::EncodableMap>();
    if (window && args) {
      auto it = args->find(EncodableValue("round"));
      if (it != args->end()) {
        if (const bool* round = it->second.GetIf<bool>()) {
          p.attributes->Set(window, platform::kAttrWindowCornerPreference,
                            *round ? platform::kCornerRound : platform::kCornerDoNotRound);
        }
      }
    }
    // Success with a null value is the reply even when no attribute was set.
    result.Success();
    return;
  }
  result.NotImplemented();
}

std::optional<platform::LResult> SashworkPlugin::HandleTopLevelMessage(platform::WindowHandle, uint32_t message,
                                                                       uintptr_t wparam, intptr_t) {
  if (message == taskbar_created_message_) {
    if (auto* channel = CurrentChannel()) channel->InvokeMethod("taskbarCreated");
  }
  if (message == platform::kWmPowerBroadcast &&
      (wparam == platform::kPbtApmResumeAutomatic || wparam == platform::kPbtApmResumeSuspend)) {
    if (auto* channel = CurrentChannel()) channel->InvokeMethod("systemResume");
  }
  return std::nullopt;
}

}  // namespace sashwork

void SashworkPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar) {
  shell::embedder::Registrar* r = shell::embedder::FromRef(registrar);
  r->NoteRegistration("SashworkPluginCApiRegisterWithRegistrar");
  sashwork::SashworkPlugin::RegisterOnRegistrar(r);
}
