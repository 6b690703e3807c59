// The native top-level window: class registration, creation at a DPI-scaled place and
// size, the light/dark title bar and the few messages a host window must answer.
#pragma once

#include <string>

#include "shell/platform/platform.h"

namespace shell::runner {

using platform::LResult;
using platform::WindowHandle;

inline constexpr const char* kWindowClassName = "FLUTTER_RUNNER_WIN32_WINDOW";

struct Point {
  int32_t x, y;
};
struct Size {
  int32_t width, height;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden; true when it exists and OnWindowCreated succeeded.
  bool OpenWindow(const std::string& title, const Point& origin, const Size& size);
  void CloseWindow();
  platform::Rect ClientBounds();
  void AttachContent(WindowHandle content);
  void SetExitOnClose(bool exitOnClose) { exitOnClose_ = exitOnClose; }
  WindowHandle window() const { return window_; }

  static void ApplyThemeFromRegistry(WindowHandle window);
  static LResult StaticWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  // The number of window objects alive, and whether the class is registered.
  static int LiveWindowCount();
  static bool ClassRegistered();

 protected:
  virtual LResult HandleMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}

 private:
  bool exitOnClose_ = false;
  WindowHandle window_ = 0;
  WindowHandle child_ = 0;
};

}  // namespace shell::runner
