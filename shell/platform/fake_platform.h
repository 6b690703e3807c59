// Recording fakes of the platform for unit tests: windows live in a table, messages are
// delivered synchronously through the class's procedure, every call is recorded.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "shell/platform/platform.h"

namespace shell::platform::testing {

// Each handle, counted up from 100, maps to a row that tests read and change directly. Posted
// tasks wait in a queue until RunTasks or RunMessageLoop takes them, which leaves the timing to
// the test.
class FakeWindowSystem : public WindowSystem {
 public:
  struct Window {
    std::string className, title;
    int32_t x = 0, y = 0, width = 0, height = 0;
    WindowProc proc = nullptr;
    void* userData = nullptr;
    WindowHandle parent = 0;
    bool topLevel = false, visible = false;
    Rect placed;  // the last MoveWindow / SetWindowPos
    std::string text;
  };

  // Makes CreateTopLevel return 0 before it adds a row; CreateTextChild does not look at it.
  bool failCreate = false;
  std::map<std::string, WindowProc> classes;
  std::vector<std::string> registeredClasses, unregisteredClasses;
  std::map<WindowHandle, Window> windows;
  // Messages that reached DefWindowProc, which shows what a window procedure left to the default.
  std::vector<std::pair<WindowHandle, uint32_t>> defaultHandled;
  std::vector<WindowHandle> focused, destroyed, nonClientScaled;
  std::vector<std::pair<WindowHandle, bool>> repaints;
  std::vector<int> quits;
  std::deque<std::function<void()>> tasks;
  std::map<std::string, uint32_t> registeredMessages;
  // Called from RunMessageLoop while no quit is posted (a test's stand-in user).
  std::function<void()> loopBody;

  bool RegisterClass(const std::string& name, WindowProc proc) override {
    registeredClasses.push_back(name);
    // Registering a name again replaces the procedure for new windows; existing ones keep the copy
    // made when they were created.
    classes[name] = proc;
    return true;
  }
  void UnregisterClass(const std::string& name) override {
    unregisteredClasses.push_back(name);
    classes.erase(name);
  }
  WindowHandle CreateTopLevel(const std::string& className, const std::string& title, int32_t x, int32_t y,
                              int32_t width, int32_t height, void* param) override {
    auto cls = classes.find(className);
    if (failCreate || cls == classes.end()) return 0;
    const WindowHandle id = next_++;
    Window& w = windows[id];
    w.className = className;
    w.title = title;
    w.x = x, w.y = y, w.width = width, w.height = height;
    w.proc = cls->second;
    w.topLevel = true;
    // The row is complete before the procedure runs, so the procedure can store its user data
    // while handling kWmNcCreate. The creation parameter reaches it as lparam.
    w.proc(id, kWmNcCreate, 0, reinterpret_cast<intptr_t>(param));
    return id;
  }
  void DestroyWindow(WindowHandle window) override {
    auto it = windows.find(window);
    if (it == windows.end()) return;
    // An unknown handle has returned by now, so a window already erased is not recorded a second
    // time.
    destroyed.push_back(window);
    if (it->second.topLevel) {
      // Sent while the row still exists, so the procedure can read its user data during
      // destruction.
      Send(window, kWmDestroy, 0, 0);
      // Children are unhooked but stay in the table, so their owner's later DestroyWindow still
      // finds and records them.
      for (auto& [id, w] : windows) {
        if (w.parent == window) w.parent = 0;
      }
    }
    // Erased by handle because the procedure ran in between and may have changed the table.
    windows.erase(window);
  }
  LResult DefWindowProc(WindowHandle window, uint32_t message, uintptr_t, intptr_t) override {
    defaultHandled.emplace_back(window, message);
    // An unhandled close destroys the window; a procedure that wants to stay open must not pass
    // kWmClose on.
    if (message == kWmClose) DestroyWindow(window);
    return 0;
  }
  // An unknown handle gets a new row here, while GetUserData leaves the table alone and returns
  // null.
  void SetUserData(WindowHandle window, void* data) override { windows[window].userData = data; }
  void* GetUserData(WindowHandle window) override {
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second.userData;
  }
  bool EnableNonClientDpiScaling(WindowHandle window) override {
    nonClientScaled.push_back(window);
    return true;
  }
  Rect ClientRect(WindowHandle window) override {
    auto it = windows.find(window);
    if (it == windows.end()) return {};
    // The fake has no frame, so the client area is the full window size with its origin at 0, 0.
    return {0, 0, it->second.width, it->second.height};
  }
  void SetWindowPos(WindowHandle window, const Rect& r) override {
    // Changes the stored geometry but sends no kWmSize; a test that needs the message delivers it
    // through Send.
    auto& w = windows[window];
    w.placed = r;
    w.x = r.left, w.y = r.top, w.width = r.Width(), w.height = r.Height();
  }
  void MoveWindow(WindowHandle window, const Rect& r, bool repaint) override {
    // Only the placed rectangle changes. ClientRect goes on reporting the width and height set at
    // creation or by SetWindowPos.
    windows[window].placed = r;
    repaints.emplace_back(window, repaint);
  }
  void SetParent(WindowHandle child, WindowHandle parent) override { windows[child].parent = parent; }
  void SetFocus(WindowHandle window) override { focused.push_back(window); }
  void ShowWindow(WindowHandle window) override { windows[window].visible = true; }
  bool IsVisible(WindowHandle window) override {
    auto it = windows.find(window);
    return it != windows.end() && it->second.visible;
  }
  // Climbs the parent links to a top-level window. An unknown handle, or a child without a parent,
  // gives 0.
  WindowHandle RootAncestor(WindowHandle window) override {
    while (true) {
      auto it = windows.find(window);
      if (it == windows.end()) return 0;
      if (it->second.topLevel) return window;
      if (!it->second.parent) return 0;
      window = it->second.parent;
    }
  }
  uint32_t RegisterWindowMessage(const std::string& name) override {
    auto it = registeredMessages.find(name);
    if (it != registeredMessages.end()) return it->second;
    // Names are not removed, so the map's size is the next free offset: the first name gets
    // kFirstRegisteredMessage, the second one more.
    const uint32_t id = kFirstRegisteredMessage + static_cast<uint32_t>(registeredMessages.size());
    registeredMessages[name] = id;
    return id;
  }
  WindowHandle CreateTextChild(const std::string& text) override {
    const WindowHandle id = next_++;
    // A text child has no class and no procedure, so Send returns 0 for it.
    windows[id].text = text;
    return id;
  }
  void PostTask(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void PostQuitMessage(int code) override {
    quits.push_back(code);
    quitPosted_ = true;
  }
  int RunMessageLoop() override {
    // The guard ends a loop that nobody quits after 1000 rounds, so the test fails instead of
    // hanging.
    for (int guard = 0; !quitPosted_ && guard < 1000; guard++) {
      RunTasks();
      // Tested again because a task may just have posted the quit.
      if (loopBody && !quitPosted_) loopBody();
    }
    // Cleared so that a later loop can run. The quits list stays, so the result is the last code
    // posted, or -1 if there was none.
    quitPosted_ = false;
    return quits.empty() ? -1 : quits.back();
  }

  void RunTasks() {
    while (!tasks.empty()) {
      // Moved out and popped before it runs, because a task may post others; those run in this
      // same call.
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  // Delivers a message to the window's procedure, as the system's dispatch does.
  LResult Send(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    auto it = windows.find(window);
    if (it == windows.end() || !it->second.proc) return 0;
    return it->second.proc(window, message, wparam, lparam);
  }
  WindowHandle TopLevel() const {
    // The map is sorted by handle, so this finds the oldest top-level window still open.
    for (const auto& [id, w] : windows) {
      if (w.topLevel) return id;
    }
    return 0;
  }

 private:
  WindowHandle next_ = 100;
  bool quitPosted_ = false;
};

class FakeTheme : public ThemeSource {
 public:
  // Empty until a test sets it, which is the case of an unknown theme preference.
  std::optional<uint32_t> value;
  std::optional<uint32_t> AppsUseLightTheme() override { return value; }
};

class FakeDpi : public DpiSource {
 public:
  uint32_t dpi = 96;
  std::vector<std::pair<int32_t, int32_t>> asked;
  uint32_t DpiForMonitorAt(int32_t x, int32_t y) override {
    asked.emplace_back(x, y);
    return dpi;
  }
};

class FakeAttributes : public WindowAttributes {
 public:
  struct Call {
    WindowHandle window;
    uint32_t attribute, value;
    // Lets a test compare the whole list of calls with an expected one.
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  bool Set(WindowHandle window, uint32_t attribute, uint32_t value) override {
    calls.push_back({window, attribute, value});
    return true;
  }
};

class FakeVersion : public VersionSource {
 public:
  uint32_t major = 10, minor = 0, servicePack = 0;
  bool AtLeast(uint32_t ma, uint32_t mi, uint32_t sp) override {
    // The first part that differs decides: 10.0 is at least 6.2 because 10 exceeds 6, and the
    // minor part is not looked at.
    if (major != ma) return major > ma;
    if (minor != mi) return minor > mi;
    return servicePack >= sp;
  }
};

class FakeConsole : public Console {
 public:
  // The defaults describe a process with no parent console and no debugger, for which allocating
  // and reopening succeed.
  bool parent = false, debugger = false, allocates = true, reopensOut = true, reopensErr = true;
  // One list for all calls, so a test can check their order as well as their number.
  std::vector<std::string> calls;
  bool AttachToParent() override {
    calls.push_back("attach");
    return parent;
  }
  bool DebuggerPresent() override {
    calls.push_back("debugger");
    return debugger;
  }
  bool Allocate() override {
    calls.push_back("allocate");
    return allocates;
  }
  bool ReopenStdout() override {
    calls.push_back("reopen-out");
    return reopensOut;
  }
  bool ReopenStderr() override {
    calls.push_back("reopen-err");
    return reopensErr;
  }
  void DuplicateStdoutTo(int fd) override { calls.push_back("dup-to-" + std::to_string(fd)); }
  void ResyncStreams() override { calls.push_back("resync"); }
};

class FakeApartment : public Apartment {
 public:
  // Can point to a list shared with other recorders, to check the order across them. The list has
  // to outlive the calls made here.
  std::vector<std::string>* log = nullptr;
  int inits = 0, uninits = 0;
  void Init() override {
    inits++;
    if (log) log->push_back("apartment-init");
  }
  void Uninit() override {
    uninits++;
    if (log) log->push_back("apartment-uninit");
  }
};

// All fakes, installed as the process's platform for the fixture's lifetime.
struct FakePlatform {
  FakeWindowSystem windows;
  FakeTheme theme;
  FakeDpi dpi;
  FakeAttributes attributes;
  FakeVersion version;
  FakeConsole console;
  FakeApartment apartment;

  FakePlatform() {
    // Pointers to this object's own members are installed, so it must stay in place while it is
    // the platform.
    Install({&windows, &theme, &dpi, &attributes, &version, &console, &apartment});
  }
  // An empty platform takes over before the members are destroyed, so no pointer to a dead fake
  // stays installed.
  ~FakePlatform() { Install({}); }
};

}  // namespace shell::platform::testing
