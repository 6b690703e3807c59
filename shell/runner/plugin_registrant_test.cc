#include "shell/runner/plugin_registrant.h"

#include <gtest/gtest.h>

#include "shell/platform/fake_platform.h"
#include "shell/runner/flutter_window.h"

namespace shell::runner {
namespace {

TEST(RegisterAllPlugins, SeventeenInOrderEachWithItsOwnRegistrar) {
  platform::testing::FakePlatform f;
  FlutterWindow window(embedder::ProjectFromFolder("data"));
  ASSERT_TRUE(window.OpenWindow("Parvel", {10, 10}, {1280, 720}));
  embedder::Engine* engine = window.controller()->engine();
  const std::vector<std::string> names = {
      "AppLinksPluginCApi", "ConnectivityPlusWindowsPlugin", "DesktopWebviewWindowPlugin",
      "DynamicColorPluginCApi", "FileSelectorWindows", "FirebaseCorePluginCApi", "FlutterJsPlugin",
      "FlutterSecureStorageWindowsPlugin", "HotkeyManagerWindowsPluginCApi", "ProxyPluginCApi",
      "ScreenRetrieverWindowsPluginCApi", "Sqlite3FlutterLibsPlugin", "TrayManagerPlugin", "UrlLauncherWindows",
      "WifiSsidPluginCApi", "SashworkPluginCApi", "WindowManagerPlugin"};
  EXPECT_EQ(engine->registrarLookups(), names);
  const auto& regs = engine->registrations();
  ASSERT_EQ(regs.size(), 17u);
  for (size_t i = 0; i < regs.size(); i++) {
    EXPECT_EQ(regs[i].registrarName, names[i]);
    EXPECT_EQ(regs[i].function, names[i] + "RegisterWithRegistrar");
    EXPECT_EQ(regs[i].registrar, engine->GetRegistrar(names[i]));
  }
  EXPECT_EQ(regs[15].function, "SashworkPluginCApiRegisterWithRegistrar");
  // Registered once per started engine: reopening starts a new engine with its own round.
  ASSERT_TRUE(window.OpenWindow("Parvel", {10, 10}, {1280, 720}));
  EXPECT_EQ(window.controller()->engine()->registrations().size(), 17u);
}

TEST(RegisterAllPlugins, TheWindowPluginSeesMessagesWithoutStoppingThem) {
  platform::testing::FakePlatform f;
  FlutterWindow window(embedder::ProjectFromFolder("data"));
  ASSERT_TRUE(window.OpenWindow("Parvel", {10, 10}, {1280, 720}));
  std::vector<std::string> calls;
  window.controller()->engine()->messenger().SetApplicationHandler(
      "sashwork", [&](const embedder::Bytes& m, embedder::BinaryReply) {
        calls.push_back(embedder::DecodeMethodCall(m).method);
      });
  f.windows.defaultHandled.clear();
  f.windows.Send(window.window(), platform::kWmPowerBroadcast, platform::kPbtApmResumeAutomatic, 0);
  f.windows.Send(window.window(), f.windows.RegisterWindowMessage("TaskbarCreated"), 0, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"systemResume", "taskbarCreated"}));
  // Both went on to the main window's own (default) handling.
  EXPECT_EQ(f.windows.defaultHandled.size(), 2u);
}

}  // namespace
}  // namespace shell::runner
