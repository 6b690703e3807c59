#include "shell/runner/win32_window.h"

namespace shell::runner {
namespace {

int& LiveCount() {
  static int count = 0;
  return count;
}

// Created on first use and never freed.
class WindowClassRegistry {
 public:
  static WindowClassRegistry& Get() {
    static auto* registry = new WindowClassRegistry;
    return *registry;
  }
  void EnsureRegistered() {
    if (registered_) return;
    // The result is not checked: a failure shows as a failed window creation.
    platform::Current().windows->RegisterClass(kWindowClassName, &Win32Window::StaticWindowProc);
    registered_ = true;
  }
  void Unregister() {
    platform::Current().windows->UnregisterClass(kWindowClassName);
    registered_ = false;
  }
  bool registered() const { return registered_; }

 private:
  bool registered_ = false;
};

}  // namespace

Win32Window::Win32Window() { ++LiveCount(); }

Win32Window::~Win32Window() {
  --LiveCount();
  CloseWindow();
}

int Win32Window::LiveWindowCount() { return LiveCount(); }
bool Win32Window::ClassRegistered() { return WindowClassRegistry::Get().registered(); }

bool Win32Window::OpenWindow(const std::string& title, const Point& origin, const Size& size) {
  CloseWindow();
  WindowClassRegistry::Get().EnsureRegistered();
  const auto& p = platform::Current();
  const double scale = p.dpi->DpiForMonitorAt(origin.x, origin.y) / 96.0;
  auto scaled = [scale](int32_t v) { return static_cast<int32_t>(v * scale); };
  WindowHandle window = p.windows->CreateTopLevel(kWindowClassName, title, scaled(origin.x), scaled(origin.y),
                                                  scaled(size.width), scaled(size.height), this);
  if (!window) return false;
  ApplyThemeFromRegistry(window);
  return OnWindowCreated();
}

void Win32Window::CloseWindow() {
  OnWindowDestroyed();
  if (window_) {
    WindowHandle window = window_;
    window_ = 0;
    platform::Current().windows->DestroyWindow(window);
  }
  if (LiveCount() == 0) WindowClassRegistry::Get().Unregister();
}

platform::Rect Win32Window::ClientBounds() { return platform::Current().windows->ClientRect(window_); }

void Win32Window::AttachContent(WindowHandle content) {
  auto* windows = platform::Current().windows;
  child_ = content;
  windows->SetParent(content, window_);
  windows->MoveWindow(content, windows->ClientRect(window_), true);
  windows->SetFocus(content);
}

void Win32Window::ApplyThemeFromRegistry(WindowHandle window) {
  const auto& p = platform::Current();
  std::optional<uint32_t> light = p.theme->AppsUseLightTheme();
  if (!light) return;
  p.attributes->Set(window, platform::kAttrUseImmersiveDarkMode, *light == 0 ? 1 : 0);
}

LResult Win32Window::StaticWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto* windows = platform::Current().windows;
  if (message == platform::kWmNcCreate) {
    auto* self = reinterpret_cast<Win32Window*>(lparam);
    windows->SetUserData(window, self);
    windows->EnableNonClientDpiScaling(window);
    if (self) self->window_ = window;
    return windows->DefWindowProc(window, message, wparam, lparam);
  }
  if (auto* self = static_cast<Win32Window*>(windows->GetUserData(window))) {
    return self->HandleMessage(window, message, wparam, lparam);
  }
  return windows->DefWindowProc(window, message, wparam, lparam);
}

LResult Win32Window::HandleMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto* windows = platform::Current().windows;
  switch (message) {
    case platform::kWmDestroy:
      window_ = 0;
      CloseWindow();
      if (exitOnClose_) windows->PostQuitMessage(0);
      return 0;
    case platform::kWmDpiChanged: {
      const auto* suggested = reinterpret_cast<const platform::Rect*>(lparam);
      if (suggested) windows->SetWindowPos(window, *suggested);
      return 0;
    }
    case platform::kWmSize:
      if (child_) windows->MoveWindow(child_, windows->ClientRect(window), true);
      return 0;
    case platform::kWmActivate:
      if (child_) windows->SetFocus(child_);
      return 0;
    case platform::kWmDwmColorizationColorChanged:
      ApplyThemeFromRegistry(window);
      return 0;
    default:
      return windows->DefWindowProc(window, message, wparam, lparam);
  }
}

}  // namespace shell::runner
