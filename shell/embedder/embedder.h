// The engine host of our own: the engine project, the view controller that starts an
// engine and makes its view, the plug-in registrars with their top-level window-message
// delegates, the binary messenger with its two sides (platform and application) and
// the method channel over the standard codec. The compiled application cannot run
// here; an application library ("app.so" in the project folder) that exports
// TovrinApplicationMain stands in for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/embedder/codec.h"
#include "shell/platform/platform.h"

namespace shell::embedder {

using platform::LResult;
using platform::WindowHandle;

struct EngineProject {
  std::string assetsPath;
  std::string icuDataPath;
  std::string aotLibraryPath;
  std::vector<std::string> entrypointArguments;
};

// The three engine paths under a folder: "<folder>/flutter_assets", "/icudtl.dat", "/app.so".
EngineProject ProjectFromFolder(const std::string& folder);

using BinaryReply = std::function<void(const Bytes& reply)>;
using BinaryHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

class Messenger {
 public:
  // Platform side: a message to the application's handler of the channel. Without one
  // the reply (if asked for) is the empty message.
  void Send(const std::string& channel, const Bytes& message, BinaryReply reply = nullptr);
  void SetMessageHandler(const std::string& channel, BinaryHandler handler);
  // Application side.
  void SendFromApplication(const std::string& channel, const Bytes& message, BinaryReply reply = nullptr);
  void SetApplicationHandler(const std::string& channel, BinaryHandler handler);
  // Drops every handler (before the code they live in goes).
  void Clear() {
    platformHandlers_.clear();
    applicationHandlers_.clear();
  }

 private:
  static void Deliver(std::map<std::string, BinaryHandler>& handlers, const std::string& channel,
                      const Bytes& message, BinaryReply reply);
  std::map<std::string, BinaryHandler> platformHandlers_;
  std::map<std::string, BinaryHandler> applicationHandlers_;
};

// The reply to one method call; only the first completion counts.
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
  ~MethodResult();
  void Success(const EncodableValue& value = EncodableValue());
  void Error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = EncodableValue());
  void NotImplemented();
  bool Completed() const { return completed_; }

 private:
  void Complete(const Bytes& bytes);
  BinaryReply reply_;
  bool completed_ = false;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult& result)>;

class MethodChannel {
 public:
  MethodChannel(Messenger* messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // An undecodable call is answered with an error envelope.
  void SetMethodCallHandler(MethodCallHandler handler);
  // To the application; the reply is dropped.
  void InvokeMethod(const std::string& method, const EncodableValue& arguments = EncodableValue());

 private:
  Messenger* messenger_;
  std::string name_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class Engine;
class View;

using TopLevelWindowProcDelegate =
    std::function<std::optional<LResult>(WindowHandle, uint32_t message, uintptr_t wparam, intptr_t lparam)>;

class Registrar {
 public:
  Registrar(Engine* engine, std::string name) : engine_(engine), name_(std::move(name)) {}
  ~Registrar();
  const std::string& name() const { return name_; }
  Messenger* messenger();
  View* view();  // null while the engine runs without a view
  void AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  // What engine shutdown does first: the plug-ins go, newest first.
  void DestroyPlugins();
  int RegisterTopLevelWindowProcDelegate(TopLevelWindowProcDelegate delegate);
  void UnregisterTopLevelWindowProcDelegate(int id);
  size_t DelegateCount() const { return delegates_.size(); }
  // Registration functions say who they are (for the record tests read).
  void NoteRegistration(const std::string& function);

 private:
  friend class Engine;
  Engine* engine_;
  std::string name_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<int, TopLevelWindowProcDelegate> delegates_;
  int nextDelegate_ = 0;
};

struct RegistrationRecord {
  std::string registrarName;
  std::string function;
  Registrar* registrar;
};

class View {
 public:
  explicit View(WindowHandle native) : native_(native) {}
  WindowHandle native() const { return native_; }

 private:
  WindowHandle native_;
};

class Engine {
 public:
  explicit Engine(EngineProject project);
  ~Engine();
  const EngineProject& project() const { return project_; }
  Messenger& messenger() { return messenger_; }
  View* view() { return view_; }
  // The registrar for a plug-in name, made on the first request, kept until shutdown.
  Registrar* GetRegistrar(const std::string& name);
  const std::vector<std::string>& registrarLookups() const { return lookups_; }
  const std::vector<RegistrationRecord>& registrations() const { return registrations_; }
  // Offers a top-level window message to every delegate, in registration order; the
  // first value any of them gives is the result.
  std::optional<LResult> HandleTopLevelWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam,
                                                  intptr_t lparam);
  // Tells the application on "flutter/system" ({"type": "fontsChange"}).
  void ReloadSystemFonts();
  int fontReloads() const { return fontReloads_; }
  void SetNextFrameCallback(std::function<void()> callback) { nextFrame_ = std::move(callback); }
  void ForceRedraw();
  int redraws() const { return redraws_; }

 private:
  friend class ViewController;
  friend class Registrar;
  void StartApplication();
  EngineProject project_;
  Messenger messenger_;
  View* view_ = nullptr;
  std::map<std::string, std::unique_ptr<Registrar>> registrars_;
  std::vector<Registrar*> registrarOrder_;
  std::vector<std::string> lookups_;
  std::vector<RegistrationRecord> registrations_;
  int fontReloads_ = 0;
  int redraws_ = 0;
  std::function<void()> nextFrame_;
  void* application_ = nullptr;
  struct Host;
  std::unique_ptr<Host> host_;
};

// Starts an engine and makes its view (a child window showing the engine's state).
// TOVRIN_VIEW_FAILURE=engine or =view makes it come up without engine or without view.
class ViewController {
 public:
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  Engine* engine() { return engine_.get(); }
  View* view() { return view_.get(); }
  void ForceRedraw();

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<View> view_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// What the stand-in application gets from the engine.
class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;
  virtual const std::vector<std::string>& arguments() = 0;
  virtual const std::string& assetsPath() = 0;
  // Sends on the application side of the messenger.
  virtual void Send(const std::string& channel, const Bytes& message, BinaryReply reply) = 0;
  virtual void SetHandler(const std::string& channel, BinaryHandler handler) = 0;
  // Shows the main window (the root of the view).
  virtual void ShowWindow() = 0;
};

}  // namespace shell::embedder

// The C face of a registrar that plug-in libraries receive.
extern "C" {
typedef struct TovrinRegistrar* TovrinRegistrarRef;
}

namespace shell::embedder {
inline TovrinRegistrarRef ToRef(Registrar* r) { return reinterpret_cast<TovrinRegistrarRef>(r); }
inline Registrar* FromRef(TovrinRegistrarRef r) { return reinterpret_cast<Registrar*>(r); }
}  // namespace shell::embedder

// Exported by the application library: called once on the user-interface thread after
// the engine and its plug-ins are up.
extern "C" {
typedef void (*TovrinApplicationMainFn)(shell::embedder::ApplicationHost* host);
}
