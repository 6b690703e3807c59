// The operating-system layer the shell and its plug-ins run on: a window system with
// a message queue, the desktop theme, the monitor DPI, window attributes, the system
// version and the console. Linux implementations are in gtk_platform.cc; tests install
// recording fakes (fake_platform.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell::platform {

using WindowHandle = std::uintptr_t;  // 0: no window
using LResult = std::intptr_t;

// Message ids of the window system.
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmSize = 0x0005;
inline constexpr uint32_t kWmActivate = 0x0006;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmFontChange = 0x001D;
inline constexpr uint32_t kWmNcCreate = 0x0081;
inline constexpr uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr uint32_t kWmDpiChanged = 0x02E0;
inline constexpr uint32_t kWmDwmColorizationColorChanged = 0x0320;
// Power-broadcast events.
inline constexpr uintptr_t kPbtApmResumeSuspend = 7;
inline constexpr uintptr_t kPbtApmResumeAutomatic = 18;
// Registered messages take ids in this range.
inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;
inline constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// Window attributes.
inline constexpr uint32_t kAttrUseImmersiveDarkMode = 20;
inline constexpr uint32_t kAttrWindowCornerPreference = 33;
inline constexpr uint32_t kCornerDoNotRound = 1;
inline constexpr uint32_t kCornerRound = 2;

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

using WindowProc = LResult (*)(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // A class names a window procedure; creation sends kWmNcCreate with the creation
  // parameter as lparam (through the procedure) before it returns.
  virtual bool RegisterClass(const std::string& name, WindowProc proc) = 0;
  virtual void UnregisterClass(const std::string& name) = 0;
  // A top-level window, created hidden; 0 on failure.
  virtual WindowHandle CreateTopLevel(const std::string& className, const std::string& title, int32_t x,
                                      int32_t y, int32_t width, int32_t height, void* param) = 0;
  // Sends kWmDestroy to the window's procedure, then frees it.
  virtual void DestroyWindow(WindowHandle window) = 0;
  virtual LResult DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
  virtual void SetUserData(WindowHandle window, void* data) = 0;
  virtual void* GetUserData(WindowHandle window) = 0;
  // The non-client DPI scaling of the window; false when the system has none.
  virtual bool EnableNonClientDpiScaling(WindowHandle window) = 0;
  virtual Rect ClientRect(WindowHandle window) = 0;
  virtual void SetWindowPos(WindowHandle window, const Rect& rect) = 0;
  virtual void MoveWindow(WindowHandle window, const Rect& rect, bool repaint) = 0;
  virtual void SetParent(WindowHandle child, WindowHandle parent) = 0;
  virtual void SetFocus(WindowHandle window) = 0;
  virtual void ShowWindow(WindowHandle window) = 0;
  virtual bool IsVisible(WindowHandle window) = 0;
  // The top-level window that holds the window (itself for a top-level); 0 for none.
  virtual WindowHandle RootAncestor(WindowHandle window) = 0;
  // The same name always gives the same id, in [kFirstRegisteredMessage, kLastRegisteredMessage].
  virtual uint32_t RegisterWindowMessage(const std::string& name) = 0;
  // A child window showing a text (the engine's view on this system).
  virtual WindowHandle CreateTextChild(const std::string& text) = 0;
  // Runs the task from the message loop, after what is queued now.
  virtual void PostTask(std::function<void()> task) = 0;
  virtual void PostQuitMessage(int code) = 0;
  // Dispatches messages until the quit message; returns its code.
  virtual int RunMessageLoop() = 0;
};

// The desktop's light/dark choice: 1 when applications use the light theme, 0 for dark,
// nothing when the setting cannot be read.
class ThemeSource {
 public:
  virtual ~ThemeSource() = default;
  virtual std::optional<uint32_t> AppsUseLightTheme() = 0;
};

class DpiSource {
 public:
  virtual ~DpiSource() = default;
  // The DPI of the monitor nearest to the point (96 when unknown).
  virtual uint32_t DpiForMonitorAt(int32_t x, int32_t y) = 0;
};

class WindowAttributes {
 public:
  virtual ~WindowAttributes() = default;
  // A 4-byte attribute; the result says whether the system took it.
  virtual bool Set(WindowHandle window, uint32_t attribute, uint32_t value) = 0;
};

class VersionSource {
 public:
  virtual ~VersionSource() = default;
  // Whether the system's version is at least major.minor with the service pack.
  virtual bool AtLeast(uint32_t major, uint32_t minor, uint32_t servicePackMajor) = 0;
};

class Console {
 public:
  virtual ~Console() = default;
  virtual bool AttachToParent() = 0;
  virtual bool DebuggerPresent() = 0;
  virtual bool Allocate() = 0;
  // Reopens standard output / error on the allocated console.
  virtual bool ReopenStdout() = 0;
  virtual bool ReopenStderr() = 0;
  // Makes descriptor `fd` a copy of standard output's.
  virtual void DuplicateStdoutTo(int fd) = 0;
  virtual void ResyncStreams() = 0;
};

// The apartment the user-interface thread runs in.
class Apartment {
 public:
  virtual ~Apartment() = default;
  virtual void Init() = 0;
  virtual void Uninit() = 0;
};

struct Platform {
  WindowSystem* windows = nullptr;
  ThemeSource* theme = nullptr;
  DpiSource* dpi = nullptr;
  WindowAttributes* attributes = nullptr;
  VersionSource* version = nullptr;
  Console* console = nullptr;
  Apartment* apartment = nullptr;
};

// The process-wide platform (like the system calls it stands for); the shell installs
// the Linux one at start, tests their fakes.
void Install(const Platform& platform);
const Platform& Current();

}  // namespace shell::platform
