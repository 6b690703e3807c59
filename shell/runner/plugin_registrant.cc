#include "shell/runner/plugin_registrant.h"

// The registration functions of the plug-in libraries the program is linked against
// (the loader binds them all at start), and the one compiled into the program.
extern "C" {
void AppLinksPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void ConnectivityPlusWindowsPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void DesktopWebviewWindowPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void DynamicColorPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void FileSelectorWindowsRegisterWithRegistrar(TovrinRegistrarRef registrar);
void FirebaseCorePluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void FlutterJsPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void ProxyPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void Sqlite3FlutterLibsPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void TrayManagerPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
void UrlLauncherWindowsRegisterWithRegistrar(TovrinRegistrarRef registrar);
void WifiSsidPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void SashworkPluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar);
void WindowManagerPluginRegisterWithRegistrar(TovrinRegistrarRef registrar);
}

namespace shell::runner {

void RegisterAllPlugins(embedder::Engine* registry) {
  using embedder::ToRef;
  AppLinksPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("AppLinksPluginCApi")));
  ConnectivityPlusWindowsPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("ConnectivityPlusWindowsPlugin")));
  DesktopWebviewWindowPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("DesktopWebviewWindowPlugin")));
  DynamicColorPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("DynamicColorPluginCApi")));
  FileSelectorWindowsRegisterWithRegistrar(ToRef(registry->GetRegistrar("FileSelectorWindows")));
  FirebaseCorePluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("FirebaseCorePluginCApi")));
  FlutterJsPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("FlutterJsPlugin")));
  FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
      ToRef(registry->GetRegistrar("FlutterSecureStorageWindowsPlugin")));
  HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("HotkeyManagerWindowsPluginCApi")));
  ProxyPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("ProxyPluginCApi")));
  ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
      ToRef(registry->GetRegistrar("ScreenRetrieverWindowsPluginCApi")));
  Sqlite3FlutterLibsPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("Sqlite3FlutterLibsPlugin")));
  TrayManagerPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("TrayManagerPlugin")));
  UrlLauncherWindowsRegisterWithRegistrar(ToRef(registry->GetRegistrar("UrlLauncherWindows")));
  WifiSsidPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("WifiSsidPluginCApi")));
  SashworkPluginCApiRegisterWithRegistrar(ToRef(registry->GetRegistrar("SashworkPluginCApi")));
  WindowManagerPluginRegisterWithRegistrar(ToRef(registry->GetRegistrar("WindowManagerPlugin")));
}

}  // namespace shell::runner
