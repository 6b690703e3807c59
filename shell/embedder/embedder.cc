/*
 * Runs one engine for one view: the controller builds both, then queues the start of an
 * application library that talks to the plug-ins in raw bytes. The messenger keeps one handler map
 * per side, and a send from one side looks in the map of the other; method channels put calls and
 * envelopes on top. Registrars, owned by the engine, hold plug-ins and the delegates that get
 * top-level window messages. Teardown runs in a fixed order: plug-ins, handlers, host object,
 * library, and last the view's native window.
 */
#include "shell/embedder/embedder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace shell::embedder {

// Paths are only joined, not checked: "data" gives "data/app.so", while an empty folder gives the
// absolute "/app.so". StartApplication resolves a relative library path later.
EngineProject ProjectFromFolder(const std::string& folder) {
  EngineProject p;
  p.assetsPath = folder + "/flutter_assets";
  p.icuDataPath = folder + "/icudtl.dat";
  p.aotLibraryPath = folder + "/app.so";
  return p;
}

// ---- Messenger ------------------------------------------------------------------------

void Messenger::Deliver(std::map<std::string, BinaryHandler>& handlers, const std::string& channel,
                        const Bytes& message, BinaryReply reply) {
  auto it = handlers.find(channel);
  // The empty reply keeps a caller from waiting on an unknown channel. NotImplemented sends the
  // same bytes, so the caller sees no difference between the two.
  if (it == handlers.end() || !it->second) {
    if (reply) reply(Bytes{});
    return;
  }
  // A copy: the handler may replace itself.
  BinaryHandler handler = it->second;
  // The handler gets a callable reply even if the sender wants none, so it can answer without
  // testing it first.
  handler(message, reply ? std::move(reply) : BinaryReply([](const Bytes&) {}));
}

void Messenger::Send(const std::string& channel, const Bytes& message, BinaryReply reply) {
  Deliver(applicationHandlers_, channel, message, std::move(reply));
}

// Setting a channel again replaces its handler; an empty handler removes the channel, and later
// messages get the empty reply.
void Messenger::SetMessageHandler(const std::string& channel, BinaryHandler handler) {
  if (handler) {
    platformHandlers_[channel] = std::move(handler);
  } else {
    platformHandlers_.erase(channel);
  }
}

void Messenger::SendFromApplication(const std::string& channel, const Bytes& message, BinaryReply reply) {
  Deliver(platformHandlers_, channel, message, std::move(reply));
}

void Messenger::SetApplicationHandler(const std::string& channel, BinaryHandler handler) {
  if (handler) {
    applicationHandlers_[channel] = std::move(handler);
  } else {
    applicationHandlers_.erase(channel);
  }
}

// ---- Method channel -------------------------------------------------------------------

MethodResult::~MethodResult() {
  // A handler that forgot to answer still unblocks the caller.
  if (!completed_) NotImplemented();
}

void MethodResult::Complete(const Bytes& bytes) {
  if (completed_) return;
  // Set before the reply runs, so a reply that leads back to this result finds it closed already.
  completed_ = true;
  if (reply_) reply_(bytes);
}

void MethodResult::Success(const EncodableValue& value) { Complete(EncodeSuccessEnvelope(value)); }

void MethodResult::Error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) {
  Complete(EncodeErrorEnvelope(code, message, details));
}

void MethodResult::NotImplemented() { Complete(Bytes{}); }

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  // The lambda owns the handler and captures nothing of the channel, so the registration keeps
  // working after the MethodChannel object is gone.
  messenger_->SetMessageHandler(name_, [handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
    // The result lives in this stack frame and the handler gets a reference, so an answer must
    // come before the handler returns.
    MethodResult result(std::move(reply));
    MethodCall call;
    try {
      call = DecodeMethodCall(message);
    } catch (const CodecError& e) {
      result.Error("malformed", std::string(e.what()));
      return;
    }
    handler(call, result);
  });
}

void MethodChannel::InvokeMethod(const std::string& method, const EncodableValue& arguments) {
  messenger_->Send(name_, EncodeMethodCall({method, arguments}));
}

// ---- Registrar ------------------------------------------------------------------------

Registrar::~Registrar() {
  // Plug-ins go first: their destructors remove their delegates from here.
  DestroyPlugins();
}

// Popping one by one fixes the order of destruction. A repeated call finds the list empty, so an
// early shutdown and the destructor can both make it.
void Registrar::DestroyPlugins() {
  while (!plugins_.empty()) plugins_.pop_back();
}

Messenger* Registrar::messenger() { return &engine_->messenger(); }
View* Registrar::view() { return engine_->view(); }

// Ids count up from 0 and are not reused, so a stale id cannot remove a newer delegate. Each
// registrar counts for itself: an id is valid only with its own registrar.
int Registrar::RegisterTopLevelWindowProcDelegate(TopLevelWindowProcDelegate delegate) {
  const int id = nextDelegate_++;
  delegates_[id] = std::move(delegate);
  return id;
}

void Registrar::UnregisterTopLevelWindowProcDelegate(int id) { delegates_.erase(id); }

void Registrar::NoteRegistration(const std::string& function) {
  engine_->registrations_.push_back({name_, function, this});
}

// ---- Engine ---------------------------------------------------------------------------

struct Engine::Host : ApplicationHost {
  explicit Host(Engine* e) : engine(e) {}
  const std::vector<std::string>& arguments() override { return engine->project_.entrypointArguments; }
  const std::string& assetsPath() override { return engine->project_.assetsPath; }
  void Send(const std::string& channel, const Bytes& message, BinaryReply reply) override {
    engine->messenger_.SendFromApplication(channel, message, std::move(reply));
  }
  void SetHandler(const std::string& channel, BinaryHandler handler) override {
    engine->messenger_.SetApplicationHandler(channel, std::move(handler));
  }
  void ShowWindow() override {
    auto* windows = platform::Current().windows;
    if (!engine->view_ || !windows) return;
    // The view is a child, so its root is the window to show. While the view has no top-level
    // above it the root is 0 and nothing happens.
    if (WindowHandle root = windows->RootAncestor(engine->view_->native())) windows->ShowWindow(root);
  }
  Engine* engine;
};

Engine::Engine(EngineProject project) : project_(std::move(project)) {}

Engine::~Engine() {
  // Plug-ins (owned by their registrars) go before the application library.
  registrarOrder_.clear();
  // The order list holds raw pointers into this map, so it is emptied first. The messenger is
  // still whole here for plug-in destructors that remove their handlers.
  registrars_.clear();
  // The application's handlers are code of its library: they go before it is unloaded.
  messenger_.Clear();
  host_.reset();
  if (application_) dlclose(application_);
}

Registrar* Engine::GetRegistrar(const std::string& name) {
  // Repeats are logged too: asking for A, A, B leaves three lookups but two registrars.
  lookups_.push_back(name);
  auto& slot = registrars_[name];
  if (!slot) {
    slot = std::make_unique<Registrar>(this, name);
    registrarOrder_.push_back(slot.get());
  }
  return slot.get();
}

std::optional<LResult> Engine::HandleTopLevelWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam,
                                                        intptr_t lparam) {
  std::optional<LResult> result;
  // Ids first: a delegate may unregister another while the message is offered.
  std::vector<std::pair<Registrar*, int>> ids;
  // The order is by registrar first, then by id, so a delegate added late to the first registrar
  // still comes before those of the second.
  for (Registrar* r : registrarOrder_) {
    for (const auto& [id, d] : r->delegates_) ids.emplace_back(r, id);
  }
  for (const auto& [r, id] : ids) {
    auto it = r->delegates_.find(id);
    // Skips a delegate removed since the ids were taken. One added meanwhile is not in the list
    // and waits for the next message.
    if (it == r->delegates_.end()) continue;
    // Copied, so a delegate that unregisters itself does not destroy the function being run.
    TopLevelWindowProcDelegate delegate = it->second;
    std::optional<LResult> answer = delegate(window, message, wparam, lparam);
    if (answer && !result) result = answer;
  }
  return result;
}

void Engine::ReloadSystemFonts() {
  fontReloads_++;
  messenger_.Send("flutter/system", EncodeValue(EncodableValue(EncodableMap{{"type", "fontsChange"}})));
}

void Engine::ForceRedraw() {
  redraws_++;
  if (nextFrame_) {
    // Taken out before it runs, so it serves one frame and can set the next callback from inside
    // itself. The explicit null is needed because a moved-from function has no specified state.
    auto callback = std::move(nextFrame_);
    nextFrame_ = nullptr;
    callback();
  }
}

void Engine::StartApplication() {
  // A relative project folder is beside the program.
  std::string path = project_.aotLibraryPath;
  if (!path.empty() && path[0] != '/') {
    char exe[4096];
    // readlink writes no terminator, so the string is built from the length n.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      // The slash is kept: a program "/opt/x/shell" and "data/app.so" give "/opt/x/data/app.so".
      // If readlink fails, the path stays relative to the working directory.
      path = dir.substr(0, dir.rfind('/') + 1) + path;
    }
  }
  // A project with no library is a normal case and ends quietly; a library that exists but will
  // not load is reported.
  if (access(path.c_str(), F_OK) != 0) return;
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a later call.
  application_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!application_) {
    std::fprintf(stderr, "tovrin: cannot load the application: %s\n", dlerror());
    return;
  }
  auto main = reinterpret_cast<TovrinApplicationMainFn>(dlsym(application_, "TovrinApplicationMain"));
  if (!main) {
    std::fprintf(stderr, "tovrin: %s exports no TovrinApplicationMain\n", project_.aotLibraryPath.c_str());
    return;
  }
  // Kept as a member because the application's handlers can use the host after main has returned.
  host_ = std::make_unique<Host>(this);
  main(host_.get());
}

// ---- View controller ------------------------------------------------------------------

namespace {
std::string StateText(const EngineProject& p) {
  std::string text = "assets: " + p.assetsPath + "\narguments:";
  for (const auto& a : p.entrypointArguments) text += " [" + a + "]";
  return text;
}
}  // namespace

// Failure shows as a null engine() or view(), not as an exception, so callers have to test both.
ViewController::ViewController(int width, int height, const EngineProject& project) {
  (void)width;
  (void)height;
  const char* failure = std::getenv("TOVRIN_VIEW_FAILURE");
  const std::string fail = failure ? failure : "";
  if (fail == "engine") return;
  engine_ = std::make_unique<Engine>(project);
  if (fail == "view") return;
  auto* windows = platform::Current().windows;
  WindowHandle native = windows ? windows->CreateTextChild(StateText(project)) : 0;
  // With no native window the engine stays, but no start is queued and the application does not
  // run.
  if (!native) return;
  view_ = std::make_unique<View>(native);
  engine_->view_ = view_.get();
  // The application starts from the message loop, once the window is up and the
  // plug-ins are registered, as the engine's first run would.
  Engine* engine = engine_.get();
  // The task can outlive the controller. It holds a weak pointer to alive_ and uses the raw engine
  // pointer only while that has not expired.
  windows->PostTask([engine, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.expired()) engine->StartApplication();
  });
}

ViewController::~ViewController() {
  alive_.reset();
  // Plug-in destructors run inside the reset below and see a null view instead of one about to go.
  if (engine_) engine_->view_ = nullptr;
  engine_.reset();
  if (view_) {
    if (auto* windows = platform::Current().windows) windows->DestroyWindow(view_->native());
  }
}

void ViewController::ForceRedraw() {
  if (engine_) engine_->ForceRedraw();
}

}  // namespace shell::embedder
