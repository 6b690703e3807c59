#include "shell/runner/flutter_window.h"

#include "shell/runner/plugin_registrant.h"

namespace shell::runner {

FlutterWindow::~FlutterWindow() {
  // The controller (and the engine) go before the base closes the native window.
  OnWindowDestroyed();
}

bool FlutterWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;
  const platform::Rect frame = ClientBounds();
  controller_ = std::make_unique<embedder::ViewController>(frame.Width(), frame.Height(), project_);
  if (!controller_->engine() || !controller_->view()) return false;
  RegisterAllPlugins(controller_->engine());
  AttachContent(controller_->view()->native());
  controller_->engine()->SetNextFrameCallback([] {});
  controller_->ForceRedraw();
  return true;
}

void FlutterWindow::OnWindowDestroyed() {
  if (controller_) {
    auto controller = std::move(controller_);
    controller.reset();
  }
  Win32Window::OnWindowDestroyed();
}

LResult FlutterWindow::HandleMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (controller_ && controller_->engine()) {
    std::optional<LResult> result = controller_->engine()->HandleTopLevelWindowProc(window, message, wparam, lparam);
    if (result) return *result;
  }
  if (message == platform::kWmFontChange && controller_ && controller_->engine()) {
    controller_->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace shell::runner
