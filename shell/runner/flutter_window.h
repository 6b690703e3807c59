// The main window: hosts the engine's view and offers every window message to the
// engine (and through it to the plug-ins' delegates) before handling it itself.
#pragma once

#include <memory>

#include "shell/embedder/embedder.h"
#include "shell/runner/win32_window.h"

namespace shell::runner {

class FlutterWindow : public Win32Window {
 public:
  explicit FlutterWindow(const embedder::EngineProject& project) : project_(project) {}
  ~FlutterWindow() override;
  embedder::ViewController* controller() { return controller_.get(); }

 protected:
  LResult HandleMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) override;
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;

 private:
  embedder::EngineProject project_;
  std::unique_ptr<embedder::ViewController> controller_;
};

}  // namespace shell::runner
