#include <gtest/gtest.h>

#include "shell/platform/fake_platform.h"
#include "shell/runner/flutter_window.h"

namespace shell::runner {
namespace {

using platform::testing::FakePlatform;

struct Opened {
  FakePlatform f;
  std::unique_ptr<FlutterWindow> window;
  platform::WindowHandle top = 0, view = 0;

  explicit Opened(uint32_t dpi = 96, std::optional<uint32_t> light = std::nullopt) {
    f.dpi.dpi = dpi;
    f.theme.value = light;
    window = std::make_unique<FlutterWindow>(embedder::ProjectFromFolder("data"));
    EXPECT_TRUE(window->OpenWindow("Parvel", {10, 10}, {1280, 720}));
    top = window->window();
    view = window->controller()->view()->native();
  }
};

TEST(Win32Window, CreatedHiddenAtTheScaledPlace) {
  const struct {
    uint32_t dpi;
    int32_t x, width, height;
  } cases[] = {{96, 10, 1280, 720}, {144, 15, 1920, 1080}, {120, 12, 1600, 900}, {72, 7, 960, 540}};
  for (const auto& c : cases) {
    Opened o(c.dpi);
    const auto& w = o.f.windows.windows[o.top];
    EXPECT_EQ(w.x, c.x) << c.dpi;
    EXPECT_EQ(w.y, c.x) << c.dpi;
    EXPECT_EQ(w.width, c.width) << c.dpi;
    EXPECT_EQ(w.height, c.height) << c.dpi;
    EXPECT_EQ(w.className, "FLUTTER_RUNNER_WIN32_WINDOW");
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(o.f.dpi.asked.front(), (std::pair<int32_t, int32_t>{10, 10}));  // the logical origin
    EXPECT_EQ(o.f.windows.nonClientScaled, std::vector<platform::WindowHandle>{o.top});
    // The view fills the client area, has the focus and lives in the main window.
    EXPECT_EQ(w.proc, &Win32Window::StaticWindowProc);
    EXPECT_EQ(o.f.windows.windows[o.view].parent, o.top);
    EXPECT_EQ(o.f.windows.windows[o.view].placed, (platform::Rect{0, 0, c.width, c.height}));
    EXPECT_EQ(o.f.windows.focused.back(), o.view);
    EXPECT_EQ(o.window->controller()->engine()->redraws(), 1);
  }
}

TEST(Win32Window, TitleBarFollowsTheTheme) {
  {
    Opened o(96, 0u);
    EXPECT_EQ(o.f.attributes.calls, (std::vector<platform::testing::FakeAttributes::Call>{{o.top, 20, 1}}));
    // The setting changes: nothing happens until the colourisation message.
    o.f.theme.value = 1;
    EXPECT_EQ(o.f.attributes.calls.size(), 1u);
    EXPECT_EQ(o.f.windows.Send(o.top, platform::kWmDwmColorizationColorChanged, 0, 0), 0);
    EXPECT_EQ(o.f.attributes.calls.back(), (platform::testing::FakeAttributes::Call{o.top, 20, 0}));
  }
  {
    Opened o(96, 1u);
    EXPECT_EQ(o.f.attributes.calls, (std::vector<platform::testing::FakeAttributes::Call>{{o.top, 20, 0}}));
  }
  {
    Opened o(96, std::nullopt);  // the setting cannot be read
    EXPECT_TRUE(o.f.attributes.calls.empty());
    o.f.windows.Send(o.top, platform::kWmDwmColorizationColorChanged, 0, 0);
    EXPECT_TRUE(o.f.attributes.calls.empty());
  }
}

TEST(Win32Window, ResizeActivateDpiAndFontMessages) {
  Opened o;
  auto& ws = o.f.windows;
  ws.windows[o.top].width = 800;
  ws.windows[o.top].height = 500;
  EXPECT_EQ(ws.Send(o.top, platform::kWmSize, 0, 0), 0);
  EXPECT_EQ(ws.windows[o.view].placed, (platform::Rect{0, 0, 800, 500}));
  EXPECT_TRUE(ws.repaints.back().second);

  ws.focused.clear();
  ws.Send(o.top, platform::kWmActivate, 1, 0);
  ws.Send(o.top, platform::kWmActivate, 0, 0);  // deactivation as well
  EXPECT_EQ(ws.focused, (std::vector<platform::WindowHandle>{o.view, o.view}));

  platform::Rect suggested{30, 40, 1950, 1120};
  EXPECT_EQ(ws.Send(o.top, platform::kWmDpiChanged, 0, reinterpret_cast<intptr_t>(&suggested)), 0);
  EXPECT_EQ(ws.windows[o.top].placed, suggested);

  ws.defaultHandled.clear();
  std::vector<embedder::EncodableValue> system;
  o.window->controller()->engine()->messenger().SetApplicationHandler(
      "flutter/system", [&](const embedder::Bytes& m, embedder::BinaryReply) { system.push_back(embedder::DecodeValue(m)); });
  ws.Send(o.top, platform::kWmFontChange, 0, 0);
  EXPECT_EQ(o.window->controller()->engine()->fontReloads(), 1);
  EXPECT_EQ(system, (std::vector<embedder::EncodableValue>{embedder::EncodableMap{{"type", "fontsChange"}}}));
  // The message goes on to the default handling.
  EXPECT_EQ(ws.defaultHandled, (std::vector<std::pair<platform::WindowHandle, uint32_t>>{{o.top, 0x001D}}));
}

TEST(Win32Window, ClassRegisteredOnceAndUnregisteredWithTheLastWindow) {
  FakePlatform f;
  {
    FlutterWindow a(embedder::ProjectFromFolder("data"));
    FlutterWindow b(embedder::ProjectFromFolder("data"));
    ASSERT_TRUE(a.OpenWindow("Parvel", {10, 10}, {1280, 720}));
    ASSERT_TRUE(b.OpenWindow("Parvel", {10, 10}, {1280, 720}));
    EXPECT_EQ(f.windows.registeredClasses.size(), 1u);
    EXPECT_EQ(Win32Window::LiveWindowCount(), 2);
    // Reopening keeps one window per object.
    const platform::WindowHandle first = a.window();
    ASSERT_TRUE(a.OpenWindow("Parvel", {10, 10}, {1280, 720}));
    EXPECT_FALSE(f.windows.windows.count(first));
    EXPECT_TRUE(f.windows.unregisteredClasses.empty());
  }
  EXPECT_EQ(Win32Window::LiveWindowCount(), 0);
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_FALSE(f.windows.unregisteredClasses.empty());
  EXPECT_TRUE(f.windows.windows.empty());
}

TEST(Win32Window, MessagesBeforeCreationGetTheDefault) {
  FakePlatform f;
  f.windows.windows[5].proc = &Win32Window::StaticWindowProc;  // no object attached yet
  f.windows.Send(5, platform::kWmSize, 0, 0);
  EXPECT_EQ(f.windows.defaultHandled, (std::vector<std::pair<platform::WindowHandle, uint32_t>>{{5, 0x0005}}));
}

TEST(FlutterWindow, ViewControllerFailureKeepsItUntilTheObjectGoes) {
  FakePlatform f;
  setenv("TOVRIN_VIEW_FAILURE", "view", 1);
  auto window = std::make_unique<FlutterWindow>(embedder::ProjectFromFolder("data"));
  EXPECT_FALSE(window->OpenWindow("Parvel", {10, 10}, {1280, 720}));
  unsetenv("TOVRIN_VIEW_FAILURE");
  EXPECT_NE(window->controller(), nullptr);
  EXPECT_EQ(f.windows.TopLevel(), window->window());
  window.reset();
  EXPECT_EQ(f.windows.TopLevel(), 0u);
}

}  // namespace
}  // namespace shell::runner
