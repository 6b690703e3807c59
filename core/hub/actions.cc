/*
 * Answers the application's requests: an Action arrives from the Link, is run by name and goes
 * back as an ActionResult holding JSON text. Handle spawns a task per action; Run finds the
 * handler that AddHandlers registered, takes the state lock if the handler asks for it, and runs
 * it on the blocking pool, while delay tests stay in the coroutine. Exceptions thrown on the way
 * end in Run as a reply with code -1. Configuration, providers and proxies belong to the Backend.
 * Log lines and the hooks of InstallHooks push unrequested messages over the same Link, which also
 * counts running tasks so that the destructor can wait for them.
 */
#include "core/hub/actions.h"

#include <execinfo.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <variant>
#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>

#include "core/adapter/adapter.h"
#include "core/common/clock/clock.h"
#include "core/common/runtime/context.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/tun.h"
#include "core/hub/updater/geo.h"
#include "core/tunnel/mode.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core::hub {

namespace {

// One geo-data update on the blocking pool; its pushes report how it went.
runtime::awaitable<void> UpdateGeoInTask(std::string kind) {
  // A named job: g++ 12 relocates a closure temporary inside a co_await expression
  // bytewise, and a short string it holds then points at the old place.
  auto job = [kind = std::move(kind)] { return updater::UpdateGeoKind(kind); };
  // The job owns the string by now. The handler that spawned this task returns without waiting for
  // it, so nothing here may refer to that handler's locals.
  co_await runtime::Blocking(std::move(job));
}


// An unexpected failure inside a handler: answered with code -1.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Spells the Go dynamic type of a decoded value for the conversion panics below. All number kinds
// fall to the default, so a 5 where a string is due reads "interface {} is float64, not string".
std::string TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "nil";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    default: return "float64";
  }
}

// The data field is JSON text in its own right. Text that does not parse throws, which Run turns
// into a reply with code -1.
nlohmann::json Data(const Action& a) {
  auto j = json::Parse(a.data);
  if (!j) throw Panic(std::string(j.error().Text()));
  return *j;
}

// Object parameters come as JSON text inside a JSON string: this peels off the outer string and
// DecodeObject then parses the inner text. No conversion is tried, so null or a bare object
// throws.
std::string DataString(const Action& a) {
  auto j = Data(a);
  if (!j.is_string()) throw Panic("interface conversion: interface {} is " + TypeName(j) + ", not string");
  return j.get<std::string>();
}

// Takes a bare JSON true or false; the quoted form "true" is a string and throws.
bool DataBool(const Action& a) {
  auto j = Data(a);
  if (!j.is_boolean()) throw Panic("interface conversion: interface {} is " + TypeName(j) + ", not bool");
  return j.get<bool>();
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols gives null when it cannot allocate; the loop is then skipped, the trace is
  // empty, and free accepts the null.
  for (int i = 0; names != nullptr && i < n; i++) {
    out += names[i];
    out += '\n';
  }
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  // Bounds what one failure adds to the log; the cut may fall inside a line.
  if (out.size() > 4096) out.resize(4096);
  return out;
}

// Decodes a JSON object text; keys of the wrong type fail like Go's decoder does.
Result<nlohmann::json> DecodeObject(const std::string& text, std::string_view type) {
  auto j = json::Parse(text);
  if (!j) return j.error();
  // Go leaves a struct untouched when it decodes null, so callers get an object in which no key is
  // present.
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) return Errorf("json: cannot unmarshal %s into Go value of type %s", j->type_name(), type);
  return *j;
}

// Lets an absent or null key pass, as GetString maps both to its default. Run it before GetString,
// which would hide a value of the wrong type behind that same default.
Error CheckString(const nlohmann::json& obj, const char* key, std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || it->is_string()) return {};
  return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type string", it->type_name(), type, key);
}

// The default stands in for an absent, null or non-string value. An empty string that is present
// is returned as it is, not replaced.
std::string GetString(const nlohmann::json& obj, const char* key, std::string def = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Narrows the view from both ends and copies once; a text of blanks alone gives an empty string.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A failed file operation: its step, the path and the system error number.
struct FileError {
  std::string op, path;
  // Holds errno as it was when the step failed; Json sends the number and Text its wording.
  int err = 0;
  std::string Text() const { return Sprintf("%s %s: %s", op, path, ErrnoText(err)); }
  // The public fields of the failure record, as the application reads them.
  std::string Json() const {
    json::Writer w;
    w.BeginObject().Member("Op", op).Member("Path", path).Member("Err", err).EndObject();
    return w.Take();
  }
};

// Reads a whole file, failing when it does not exist or cannot be read.
std::variant<std::string, FileError> ReadConfigFile(const std::string& path) {
  struct stat st {};
  // Checking with stat first means a missing file is reported as a failed "stat" rather than a
  // failed "open".
  if (::stat(path.c_str(), &st) != 0) return FileError{"stat", path, errno};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError{"open", path, errno};
  std::string content;
  char buf[65536];
  // Reads until end of file instead of relying on the size from stat, so a file that grows
  // meanwhile, or reports size 0, still comes in whole.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal interrupted the call before any byte was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's own error is saved first.
      int e = errno;
      ::close(fd);
      return FileError{"read", path, e};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// The kind of a JSON value as Go's decoder names it in its errors.
std::string_view GoKind(const nlohmann::json& j) {
  // A different vocabulary from TypeName: an array is "array" here and "[]interface {}" there. The
  // decode errors use this one, the conversion panics the other.
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// For example, 7890.5 under "mixed-port" gives "cannot unmarshal number 7890.5 into Go struct
// field UpdateParams.mixed-port of type int", while a number under "interface-name" is named just
// "number".
Error FieldError(const nlohmann::json& j, std::string_view field, std::string_view type) {
  // A number that does not fit a number field is named with its literal.
  if (j.is_number() && type == "int") return Errorf("json: cannot unmarshal number %s into Go struct field %s of type %s", j.dump(), field, type);
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", GoKind(j), field, type);
}

// Decodes the keys of "updateConfig" by their types; a value of the wrong type, a
// number that is not a whole one, or a text outside its enumeration is the decode
// error, and nothing changes. null is an absent key.
Error DecodeUpdateParams(const nlohmann::json& obj) {
  // Returns a pointer into obj, good while obj is unchanged, or nullptr when the key is absent or
  // null.
  auto present = [&](const char* key) -> const nlohmann::json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  auto field = [](std::string_view key) { return "UpdateParams." + std::string(key); };
  for (const char* key : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent", "unified-delay", "geo-auto-update"}) {
    if (const auto* v = present(key); v != nullptr && !v->is_boolean()) return FieldError(*v, field(key), "bool");
  }
  for (const char* key : {"mixed-port", "geo-update-interval"}) {
    // The JSON library keeps 7890 as an integer but 7890.0 as a float, so the second is refused
    // although its value is whole.
    if (const auto* v = present(key); v != nullptr && !v->is_number_integer()) return FieldError(*v, field(key), "int");
  }
  for (const char* key : {"external-controller", "interface-name"}) {
    if (const auto* v = present(key); v != nullptr && !v->is_string()) return FieldError(*v, field(key), "string");
  }
  // The enumerations decode from their text forms only.
  for (const char* key : {"mode", "log-level", "find-process-mode"}) {
    // This loop must come before the enumeration parsing below, where get<std::string>() would
    // throw on any other type.
    if (const auto* v = present(key); v != nullptr && !v->is_string())
      return Errorf("json: cannot unmarshal %s into Go value of type string", GoKind(*v));
  }
  // The parsed value is dropped here and for "log-level" and "stack": the parse proves that the
  // text is accepted, and the backend later works from the JSON object itself.
  if (const auto* mode = present("mode")) {
    auto m = tunnel::TunnelMode::UnmarshalText(mode->get<std::string>());
    if (!m) return m.error();
  }
  if (const auto* level = present("log-level")) {
    log::LogLevel l{};
    if (Error e = log::UnmarshalText(level->get<std::string>(), l)) return e;
  }
  if (const auto* tun = present("tun")) {
    if (!tun->is_object()) return FieldError(*tun, "UpdateParams.tun", "main.tunSchema");
    // The same lookup as present, but within the nested "tun" object.
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto it = tun->find(key);
      return it == tun->end() || it->is_null() ? nullptr : &*it;
    };
    auto tunField = [](std::string_view key) { return "UpdateParams.tun." + std::string(key); };
    for (const char* key : {"enable", "auto-route"}) {
      if (const auto* v = member(key); v != nullptr && !v->is_boolean()) return FieldError(*v, tunField(key), "bool");
    }
    if (const auto* v = member("device"); v != nullptr && !v->is_string()) return FieldError(*v, tunField("device"), "string");
    if (const auto* v = member("stack")) {
      if (!v->is_string()) return Errorf("json: cannot unmarshal %s into Go value of type string", GoKind(*v));
      constant::TUNStack stack;
      if (Error e = stack.UnmarshalText(v->get<std::string>())) return e;
    }
    if (const auto* v = member("dns-hijack")) {
      if (!v->is_array()) return FieldError(*v, tunField("dns-hijack"), "[]string");
      // A null element is refused here as not a string, although a null key counts as absent.
      for (const auto& h : *v)
        if (!h.is_string()) return FieldError(h, tunField("dns-hijack"), "string");
    }
    if (const auto* v = member("route-address")) {
      if (!v->is_array()) return FieldError(*v, tunField("route-address"), "[]netip.Prefix");
      for (const auto& r : *v) {
        if (!r.is_string()) return Errorf("json: cannot unmarshal %s into Go value of type string", GoKind(r));
        // The first prefix that does not parse ends the decoding, and the parser's own error
        // becomes the answer.
        auto prefix = netip::ParsePrefix(r.get<std::string>());
        if (!prefix) return prefix.error();
      }
    }
  }
  // Keys not named above are passed over without an error.
  return {};
}

// The path a file action works on: resolved against the home folder once; that path
// is checked and that path is used. It must lie inside the home folder or a safe
// folder also after the symbolic links of the folders above it are followed (and,
// with followLast, a link at the path itself, as a read follows it; a delete removes
// the link). A safe folder itself is refused when notSafeFolder is set.
Result<std::string> SafeFilePath(const constant::PathRecord& rec, const std::string& path, bool followLast,
                                 bool notSafeFolder) {
  namespace fs = std::filesystem;
  const std::string resolved = rec.Resolve(path);
  if (!rec.IsSafePath(resolved)) return rec.ErrNotSafePath(resolved);
  // When unsafe paths are allowed, the check above is enough and the symbolic links are not looked
  // at.
  if (rec.AllowUnsafePath()) return resolved;
  std::error_code ec;
  const fs::path p(resolved);
  // weakly_canonical follows links in the part that exists and appends the rest, so a missing file
  // still gets a path. If /home/l points to /data, then /home/l/x becomes /data/x; when x is
  // itself a link, it is followed further with followLast set and left alone otherwise.
  fs::path real = followLast ? fs::weakly_canonical(p, ec) : fs::weakly_canonical(p.parent_path(), ec) / p.filename();
  if (ec) return rec.ErrNotSafePath(resolved);
  for (const auto& folder : rec.SafePaths()) {
    std::error_code fec;
    // The folder is canonicalised as well; otherwise a home folder that is itself reached through
    // a link would not match the real path.
    const fs::path base = fs::weakly_canonical(rec.Resolve(folder), fec);
    if (fec) continue;
    auto rel = constant::pathrules::Rel(base.string(), real.string());
    // With base /data/app, /data/app/p/a.yaml is p/a.yaml and passes, while /data/b is ../b and is
    // not local, so the next folder is tried.
    if (!rel.ok() || !constant::pathrules::IsLocal(*rel)) continue;
    // A relative path of "." is the safe folder itself. Leaving the loop refuses it at once, even
    // if a later folder in the list would contain it.
    if (notSafeFolder && *rel == ".") break;
    // The path is returned with its links unfollowed, so a delete acts on the link rather than on
    // its target.
    return resolved;
  }
  return rec.ErrNotSafePath(resolved);
}

}  // namespace

// subscriptionInfo goes in unquoted, so it must already be one complete JSON value; anything else
// would spoil the whole document.
void ExternalProvider::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("name", name)
      .Member("type", type)
      .Member("vehicle-type", vehicleType)
      .Member("count", count)
      .Member("path", path)
      .Member("update-at", updateAt)
      .Key("subscription-info")
      .Raw(subscriptionInfo)
      .EndObject();
}

// The map comes back by value, so a handler can walk its table while the tunnel's own one changes.
std::map<std::string, constant::ProxyPtr> Backend::AllProxies() { return tunnel::Default()->AllProxies(); }

// The reply template of one request and its answer routines.
struct Dispatcher::Reply {
  // Borrowed: the link has to outlive the replies. The id and method are copies, so an answer
  // still names its request.
  Link* link;
  std::string id, method;
  // Expects data to be JSON text already: Text quotes its argument, Object passes encoded JSON on.
  // By convention most handlers report an expected error as Text with code 0, an empty text
  // meaning success, and code -1 marks panics and getConfig's failures.
  void Send(std::string data, int64_t code) const {
    ActionResult r{id, method, std::move(data), code};
    link->Send(r);
  }
  void Text(std::string_view s) const { Send(json::QuoteString(s), 0); }
  void Bool(bool b) const { Send(b ? "true" : "false", 0); }
  void Object(std::string json) const { Send(std::move(json), 0); }
};

// The link and a non-null path are borrowed and must outlive the dispatcher; with a null path,
// Path() falls back to the process-wide record.
Dispatcher::Dispatcher(Link& link, std::shared_ptr<Backend> backend, constant::PathRecord* path)
    : link_(link), backend_(std::move(backend)), path_(path) {
  AddHandlers();
  // Fills the channel with one token per slot. A delay test takes a token before it starts and
  // puts it back at its end, so at most kDelaySlots tests run together.
  for (size_t i = 0; i < kDelaySlots; i++) delaySlots_.TrySend(true);
}

Dispatcher::~Dispatcher() {
  // The log task counts on the link and leaves its loop when its queue ends, so it must be
  // unsubscribed before WaitIdle. Waiting matters because running tasks still use this object.
  HandleStopLog();
  link_.WaitIdle();
}

constant::PathRecord& Dispatcher::Path() const { return path_ != nullptr ? *path_ : constant::Path(); }

void Dispatcher::Handle(Action action) {
  // Counted before the spawn, so that a wait on the link started in between already sees this
  // task.
  link_.TaskStarted();
  // Run takes the action by value, so its coroutine frame owns it and does not depend on this
  // closure.
  runtime::Spawn([this, a = std::move(action)]() mutable -> runtime::awaitable<void> { return Run(std::move(a)); });
}

runtime::awaitable<void> Dispatcher::Run(Action a) {
  // Counted until the task's frame goes, however it ends.
  struct Counted {
    // Declared before the other locals and so destroyed after them: the link counts the task as
    // ended once they are gone.
    Link& link;
    ~Counted() { link.TaskEnded(); }
  } counted{link_};
  Reply r{&link_, a.id, a.method};
  std::optional<std::string> panic;
  try {
    if (a.method == "asyncTestDelay") {
      co_await TestDelay(DataString(a), r);
    } else {
      auto h = handlers_.find(a.method);
      if (h == handlers_.end()) co_return;  // an unknown method gets no reply
      // An empty guard, filled for handlers marked as using state, which makes those run one at a
      // time. The lock is awaited before entering the pool, so waiting requests occupy no pool
      // thread.
      runtime::MutexGuard state;
      if (h->second.state) state = co_await state_.ScopedLock();
      // The references are sound because a and r live in this frame, which stays suspended until
      // the handler has returned.
      co_await runtime::Blocking([&a, &r, run = h->second.run] { run(a, r); });
    }
  } catch (const std::exception& e) {
    panic = e.what();
  }
  // The try block's locals are gone here, so the state lock is already free while the trace is
  // logged and the reply is sent.
  if (panic) {
    logError("panic in handleAction(%s): %v\n%s", a.method, *panic, StackTrace());
    r.Send(json::QuoteString(Sprintf("internal panic: %v", *panic)), -1);
  }
}

runtime::awaitable<void> Dispatcher::TestDelay(std::string text, Reply reply) {
  // Waits in this task, not in a thread, for one of the slots.
  if (!co_await delaySlots_.Receive()) co_return;
  struct Slot {
    // Returns the token on each way out, exceptions included. There is room for it, since this
    // task took one out.
    runtime::Channel<bool>& slots;
    ~Slot() { slots.TrySend(true); }
  } slot{delaySlots_};
  auto obj = DecodeObject(text, "main.TestDelayParams");
  // Malformed parameters are answered with an empty text, not with an error message.
  if (!obj || CheckString(*obj, "proxy-name", "TestDelayParams") || CheckString(*obj, "test-url", "TestDelayParams")) {
    reply.Text("");
    co_return;
  }
  int64_t timeout = 0;
  if (auto it = obj->find("timeout"); it != obj->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      reply.Text("");
      co_return;
    }
    timeout = it->get<int64_t>();
  }
  std::string name = GetString(*obj, "proxy-name");
  std::string url;
  // Stays -1 for an unknown proxy, a failed test or a measured delay of 0. For an unknown proxy
  // the url in the reply is empty too.
  int32_t value = -1;
  auto table = backend_->AllProxies();
  auto it = table.find(name);
  if (it != table.end() && it->second) {
    url = GetString(*obj, "test-url");
    if (url.empty()) url = constant::DefaultTestURL();
    // Milliseconds past the clock's range would overflow on the way to its unit.
    constexpr int64_t kMaxMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::Duration::max()).count();
    // A negative timeout is raised to 0, and an absent one is 0 already.
    auto [ctx, cancel] =
        WithTimeout(Background(), std::chrono::milliseconds(std::clamp<int64_t>(timeout, 0, kMaxMillis)));
    constant::ProxyPtr proxy = it->second;
    auto d = co_await proxy->URLTest(ctx, url, constant::ExpectedStatus{});
    cancel();
    if (d && *d != 0) value = *d;
  }
  json::Writer w;
  w.BeginObject().Member("url", url).Member("name", name).Member("value", value).EndObject();
  // Sends the object as a JSON string, so the receiver decodes twice: first the string, then the
  // object in it.
  reply.Text(w.Take());
}

// No collector is involved: malloc_trim asks glibc to hand free heap memory back to the system.
void Dispatcher::ForceGc() {
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
}

// Takes a reference to the list under the lock and searches it outside. That works because
// getExternalProviders swaps in a new list instead of editing the old one. The mutex is needed as
// updateExternalProvider calls this without the state lock. The pointer must be non-null before
// the first call.
bool Dispatcher::Listed(const std::string& name) {
  std::shared_ptr<const std::vector<std::string>> names;
  {
    std::lock_guard g(providersMu_);
    names = externalProviders_;
  }
  return std::find(names->begin(), names->end(), name) != names->end();
}

void Dispatcher::AddHandlers() {
  // The state flag decides whether Run holds the state lock around the handler. Names in one list
  // share the same routine, and registering a name again replaces its earlier handler.
  auto add = [this](std::initializer_list<const char*> methods, bool state, Handler::Run run) {
    for (const char* m : methods) handlers_[m] = Handler{state, run};
  };
  add({"initGorsel"}, true, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    auto obj = DecodeObject(text, "main.InitParams");
    if (!obj || CheckString(*obj, "home-dir", "InitParams") ||
        (obj->contains("version") && !(*obj)["version"].is_null() && !(*obj)["version"].is_number_integer())) {
      r.Bool(false);
      return;
    }
    Path().SetHomeDir(GetString(*obj, "home-dir"));
    // Set after the home folder, so a getIsInit that sees true comes after the path was stored.
    initialised_ = true;
    r.Bool(true);
  });
  add({"getIsInit"}, false, [this](const Action&, const Reply& r) {
    r.Bool(initialised_.load());
  });
  add({"forceGc"}, false, [this](const Action&, const Reply& r) {
    ForceGc();
    r.Bool(true);
  });
  add({"shutdown"}, false, [this](const Action&, const Reply& r) {
    backend_->StopListeners();
    backend_->Shutdown();
    ForceGc();
    // From here setupConfig answers "not initialized" until initGorsel succeeds again.
    initialised_ = false;
    r.Bool(true);
  });
  add({"validateConfig"}, false, [this](const Action& a, const Reply& r) {
    // Links are followed to the end because the file is about to be read through them. An empty
    // answer means the configuration parsed.
    auto path = SafeFilePath(Path(), DataString(a), true, false);
    if (!path) {
      r.Text(path.error().Text());
      return;
    }
    auto content = ReadConfigFile(*path);
    if (auto* fe = std::get_if<FileError>(&content)) {
      // A file that cannot be read is not a valid configuration.
      r.Text(fe->Text());
      return;
    }
    auto raw = backend_->UnmarshalRawConfig(std::get<std::string>(content));
    r.Text(raw ? "" : raw.error().Text());
  });
  add({"getConfig"}, false, [this](const Action& a, const Reply& r) {
    // Failures here carry code -1 in three shapes: a quoted text for a refused path, an object
    // with Op, Path and Err for a failed read, and {} for content that does not parse.
    auto path = SafeFilePath(Path(), DataString(a), true, false);
    if (!path) {
      r.Send(json::QuoteString(path.error().Text()), -1);
      return;
    }
    auto content = ReadConfigFile(*path);
    if (auto* fe = std::get_if<FileError>(&content)) {
      r.Send(fe->Json(), -1);
      return;
    }
    auto raw = backend_->UnmarshalRawConfig(std::get<std::string>(content));
    if (!raw) {
      r.Send("{}", -1);
      return;
    }
    r.Object(*raw);
  });
  add({"updateConfig"}, true, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    r.Text(HandleUpdateConfig(text));
  });
  add({"setupConfig"}, true, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    r.Text(HandleSetupConfig(text));
  });
  add({"getProxies"}, true, [this](const Action&, const Reply& r) {
    auto names = backend_->ProxyNameList();
    auto table = backend_->AllProxies();
    std::vector<std::string> all;
    bool hasGlobal = false;
    // The name list sets the order of "all"; the table is a map sorted by name and cannot supply
    // it.
    for (const auto& n : names) {
      if (n == "GLOBAL") hasGlobal = true;
      auto it = table.find(n);
      if (it == table.end() || !it->second) continue;
      int t = it->second->Type().Value();
      // An inclusive range test: it relies on the wanted types being numbered together from Relay
      // to LoadBalance, so a new type numbered between them would be listed too.
      if (t >= constant::Relay.Value() && t <= constant::LoadBalance.Value()) all.push_back(n);
    }
    // GLOBAL goes first when the table has it but the name list does not; if it is listed, it
    // keeps its place there.
    if (!hasGlobal && table.count("GLOBAL") != 0) all.insert(all.begin(), "GLOBAL");
    json::Writer w;
    w.BeginObject().Key("proxies").BeginObject();
    for (const auto& [name, proxy] : table) {
      w.Key(name);
      auto j = proxy ? proxy->MarshalJSON() : Result<std::string>(std::string("null"));
      // Nothing has been sent yet, so the code -1 reply from Run is the one answer to this
      // request.
      if (!j) throw Panic(std::string(j.error().Text()));
      w.Raw(*j);
    }
    w.EndObject().Member("all", all).EndObject();
    r.Object(w.Take());
  });
  add({"changeProxy"}, true, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    try {
      auto obj = DecodeObject(text, "main.ChangeProxyParams");
      // A failed decode leaves bad set, so the second check below does not touch obj unless it
      // holds an object.
      Error bad = obj ? CheckString(*obj, "group-name", "ChangeProxyParams") : obj.error();
      if (!bad) bad = CheckString(*obj, "proxy-name", "ChangeProxyParams");
      if (bad) {
        r.Text(bad.Text());
        return;
      }
      std::string group = GetString(*obj, "group-name"), proxy = GetString(*obj, "proxy-name");
      auto table = backend_->AllProxies();
      auto it = table.find(group);
      if (it == table.end() || !it->second) {
        r.Text("Not found group");
        return;
      }
      // A plain pointer into the adapter held by the proxy; table stays in scope and keeps its
      // entry while sel is used. The cast gives null for a group that offers no selection.
      auto* sel = dynamic_cast<SelectAble*>(it->second->Adapter().get());
      if (sel == nullptr) {
        r.Text("Group is not selectable");
        return;
      }
      // An empty name takes ForceSet instead of Set and is answered as success.
      if (proxy.empty()) {
        sel->ForceSet(proxy);
        r.Text("");
        return;
      }
      Error err = sel->Set(proxy);
      r.Text(err ? err.Text() : "");
    } catch (const std::exception& e) {
      r.Send(json::QuoteString(Sprintf("internal panic: %v", std::string(e.what()))), -1);
    }
  });
  add({"getTraffic", "getTotalTraffic"}, false, [](const Action& a, const Reply& r) {
    const std::string& m = a.method;
    bool onlyProxy = DataBool(a);
    auto& mgr = statistic::GlobalManager();
    auto [up, down] = m == "getTraffic" ? mgr.NowTraffic(onlyProxy) : mgr.TotalTraffic(onlyProxy);
    json::Writer w;
    w.BeginObject().Member("down", down).Member("up", up).EndObject();
    r.Text(w.Take());
  });
  add({"resetTraffic"}, false, [](const Action&, const Reply& r) {
    statistic::GlobalManager().ResetStatistic();
    r.Bool(true);
  });
  add({"getConnections"}, true, [](const Action&, const Reply& r) {
    r.Text(json::Marshal(statistic::GlobalManager().Snapshot()));
  });
  add({"closeConnections"}, true, [](const Action&, const Reply& r) {
    // Every connection that can be closed is: one failing close does not keep the rest open.
    statistic::GlobalManager().Range([](const statistic::TrackerPtr& t) {
      if (t) (void)t->Close();
      return true;
    });
    r.Bool(true);
  });
  add({"resetConnections"}, true, [this](const Action&, const Reply& r) {
    backend_->ResetDNSConnections();
    r.Bool(true);
  });
  add({"closeConnection"}, true, [](const Action& a, const Reply& r) {
    std::string id = DataString(a);
    auto t = statistic::GlobalManager().Get(id);
    if (t) (void)t->Close();
    // True says that the connection was found; the result of closing it is not reported.
    r.Bool(t != nullptr);
  });
  add({"getExternalProviders"}, true, [this](const Action&, const Reply& r) {
    // The names are published before the summaries are made, so a provider whose summary fails is
    // missing from the reply but is still accepted by the handlers that check Listed.
    auto names = std::make_shared<std::vector<std::string>>(backend_->ExternalProviderNames());
    {
      std::lock_guard g(providersMu_);
      externalProviders_ = names;
    }
    std::vector<ExternalProvider> out;
    for (const auto& n : *names) {
      auto s = backend_->Summarize(n);
      if (s) out.push_back(std::move(*s));
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    r.Text(json::Marshal(out));
  });
  add({"getExternalProvider"}, true, [this](const Action& a, const Reply& r) {
    std::string name = DataString(a);
    // An unlisted name and a failed summary both end as an empty text.
    auto s = Listed(name) ? backend_->Summarize(name) : Result<ExternalProvider>(Errorf("not found"));
    r.Text(s ? json::Marshal(*s) : "");
  });
  add({"updateExternalProvider"}, false, [this](const Action& a, const Reply& r) {
    std::string name = DataString(a);
    if (!Listed(name)) {
      r.Text("external provider is not exist");
      return;
    }
    // Runs without the state lock, so state handlers are not held up while a provider updates.
    Error err = backend_->UpdateProvider(name);
    r.Text(err ? err.Text() : "");
  });
  add({"sideLoadExternalProvider"}, true, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    auto obj = DecodeObject(text, "map[string]string");
    Error bad = obj ? Error{} : obj.error();
    if (!bad) {
      for (const auto& [k, v] : obj->items()) {
        // The target is a map of strings, so each value counts, not just the two keys read below:
        // {"providerName":"a","x":1} fails on x. A null passes and reads as an empty string.
        if (!v.is_string() && !v.is_null()) {
          bad = Errorf("json: cannot unmarshal %s into Go value of type string", v.type_name());
          break;
        }
      }
    }
    if (bad) {
      r.Text(bad.Text());
      return;
    }
    std::string name = GetString(*obj, "providerName"), content = GetString(*obj, "data");
    if (!Listed(name)) {
      r.Text("external provider is not exist");
      return;
    }
    Error err = backend_->SideLoadProvider(name, std::move(content));
    r.Text(err ? err.Text() : "");
  });
  add({"updateGeoData"}, false, [](const Action& a, const Reply& r) {
    // The answer goes at once; the update runs in a task of its own and reports
    // through the "geoUpdate" pushes.
    std::string kind = DataString(a);
    // The data is read before this reply, so a bad value throws first and gets the code -1 answer
    // alone.
    r.Text("");
    runtime::Spawn(UpdateGeoInTask(std::move(kind)));
  });
  add({"startLog"}, false, [this](const Action&, const Reply& r) {
    HandleStartLog();
    r.Bool(true);
  });
  add({"stopLog"}, false, [this](const Action&, const Reply& r) {
    HandleStopLog();
    r.Bool(true);
  });
  add({"getCountryCode"}, true, [this](const Action& a, const Reply& r) {
    std::string ip = DataString(a);
    auto codes = backend_->LookupCountry(ip);
    if (!codes) {
      // Without a country database the answer is empty; the process goes on.
      logError("can't load country database: %v", codes.error());
      r.Text("");
      return;
    }
    r.Text(codes->empty() ? "" : codes->front());
  });
  add({"getMemory"}, false, [](const Action&, const Reply& r) {
    r.Text(std::to_string(statistic::GlobalManager().Memory()));
  });
  add({"deleteFile"}, false, [this](const Action& a, const Reply& r) {
    std::string text = DataString(a);
    const constant::PathRecord& rec = Path();
    // No path names nothing: nothing to remove (never the home folder itself).
    if (text.empty()) {
      r.Text("");
      return;
    }
    // The last link is not followed, so a link is removed and its target kept; a safe folder
    // itself is refused.
    auto safe = SafeFilePath(rec, text, false, true);
    if (!safe) {
      r.Text(safe.error().Text());
      return;
    }
    const std::string& path = *safe;
    struct stat st {};
    // lstat sees a link as a link, so one that points to a directory goes to remove below, not to
    // remove_all.
    if (::lstat(path.c_str(), &st) != 0) {
      int e = errno;
      // A path that does not exist counts as deleted, so repeating the request succeeds.
      r.Text(e == ENOENT ? "" : Sprintf("lstat %s: %s", path, ErrnoText(e)));
      return;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(path, ec);
    } else {
      std::filesystem::remove(path, ec);
    }
    r.Text(ec ? Sprintf("remove %s: %s", path, ErrnoText(ec.value())) : "");
  });
  add({"startListener"}, true, [this](const Action&, const Reply& r) {
    // The wish is kept even without a configuration: HandleSetupConfig reads the flag and brings
    // the listeners up after applying one.
    listenersStarted_ = true;
    if (backend_->HasConfig()) backend_->UpdateListeners();
    backend_->ResetDNSConnections();
    r.Bool(true);
  });
  add({"stopListener"}, true, [this](const Action&, const Reply& r) {
    // Cleared first and kept, so a later setupConfig or updateConfig does not bring the listeners
    // back.
    listenersStarted_ = false;
    backend_->StopListeners();
    backend_->ResetDNSConnections();
    r.Bool(true);
  });
  add({"crash"}, false, [](const Action&, const Reply& r) {
    // Replies before throwing, so one request id gets two answers: true with code 0, then the
    // panic text with code -1 from Run.
    r.Bool(true);
    throw Panic("handle invoke crash");
  });
  // Any other method gets no reply.
}

std::string Dispatcher::HandleSetupConfig(const std::string& text) {
  if (!initialised_) return "not initialized";
  SetupParams params;
  // A decode error does not stop the setup: it is kept here, default parameters are applied, and
  // it is returned ahead of any error from ApplyConfig.
  std::string answer;
  auto obj = DecodeObject(text, "main.SetupParams");
  Error bad = obj ? CheckString(*obj, "test-url", "SetupParams") : obj.error();
  if (!bad && obj->contains("selected-map")) {
    const auto& sm = (*obj)["selected-map"];
    if (!sm.is_null() && !sm.is_object()) {
      bad = Errorf("json: cannot unmarshal %s into Go struct field SetupParams.selected-map of type map[string]string",
                   sm.type_name());
    } else if (sm.is_object()) {
      for (const auto& [k, v] : sm.items()) {
        // A null value is refused here, unlike in sideLoadExternalProvider; a null map just leaves
        // the selection empty.
        if (!v.is_string()) {
          bad = Errorf("json: cannot unmarshal %s into Go struct field SetupParams.selected-map of type string",
                       v.type_name());
          break;
        }
        params.selectedMap[k] = v.get<std::string>();
      }
    }
  }
  if (bad) {
    logError("unmarshalRawConfig error %v", bad);
    // Drops the selections gathered before the bad value, so a half-read map is not applied.
    params = SetupParams{};
    answer = std::string(bad.Text());
  } else {
    // An absent or null key gives the built-in URL; an empty string stays empty.
    params.testURL = GetString(*obj, "test-url", std::string(kBuiltinTestURL));
  }
  ::malloc_trim(0);  // memory of the configuration before goes back first
  std::string plain = "http://" + std::string(kBuiltinTestURL.substr(std::string_view("https://").size()));
  if (Lower(Trim(params.testURL)) == plain) params.testURL = std::string(kBuiltinTestURL);
  // Set before the configuration is applied; TestDelay also falls back to it when a request names
  // no URL.
  constant::SetDefaultTestURL(params.testURL);
  Error err = backend_->ApplyConfig(params);
  // Runs whatever ApplyConfig returned, as its error is reported further down.
  if (listenersStarted_) backend_->UpdateListeners();
  if (!answer.empty()) return answer;
  return err ? std::string(err.Text()) : "";
}

std::string Dispatcher::HandleUpdateConfig(const std::string& text) {
  auto obj = DecodeObject(text, "main.UpdateParams");
  if (!obj) return std::string(obj.error().Text());
  // Every key is decoded before anything changes.
  if (Error e = DecodeUpdateParams(*obj)) return std::string(e.Text());
  // The backend's check also precedes the HasConfig test, so a bad update gets its error text even
  // with no configuration loaded.
  if (Error e = backend_->CheckUpdate(*obj)) return std::string(e.Text());
  if (!backend_->HasConfig()) throw Panic("runtime error: invalid memory address or nil pointer dereference");
  Error err = backend_->UpdateConfig(*obj);
  // The parameters have passed both checks by now, so a failure is treated as unexpected: it
  // throws and Run answers with code -1.
  if (err) throw Panic(std::string(err.Text()));
  if (listenersStarted_) backend_->UpdateListeners();
  return "";
}

void Dispatcher::HandleStartLog() {
  std::lock_guard g(logMu_);
  // Starting again replaces the subscription, so the lines are not forwarded twice.
  if (logSub_) log::UnSubscribe(*logSub_);
  // The pipe forwards the lines at or above the current level (filtered again as it reads).
  logSub_ = log::SubscribeAtCurrentLevel();
  // The task keeps its own handle to the queue, because logSub_ may be reset or replaced while it
  // waits.
  auto queue = *logSub_;
  Link* link = &link_;
  link->TaskStarted();
  runtime::Spawn([queue, link]() -> runtime::awaitable<void> {
    struct Counted {
      Link* link;
      ~Counted() { link->TaskEnded(); }
    } counted{link};
    for (;;) {
      std::optional<log::Event> ev = co_await queue->Receive();
      // No event means that the queue has ended, which is how the task learns to stop.
      if (!ev) co_return;
      // The level may have been raised since subscribing, so lines queued below it are dropped
      // here.
      if (ev->LogLevel < log::Level()) continue;
      link->SendMessage({"log", ev->MarshalJSON()});
    }
  });
}

// Harmless when nothing is subscribed, so the destructor can call it whether or not logging was
// started.
void Dispatcher::HandleStopLog() {
  std::lock_guard g(logMu_);
  if (logSub_) log::UnSubscribe(*logSub_);
  logSub_.reset();
}

// The hooks keep a bare pointer to the link, so the link must live as long as they can fire. A
// null backend skips just the provider hook; the others are not tied to a backend.
void InstallHooks(Link& link, Backend* backend) {
  Link* l = &link;
  if (backend != nullptr) backend->providerLoaded = [l](const std::string& name) { l->PushLoaded(name); };
  updater::SetGeoUpdateHook([l](const std::string& kind, bool updating, bool skipped, const Error& err) {
    l->PushGeoUpdate(kind, updating, skipped, err);
  });
  adapter::SetDelayNotifyHook(
      [l](const std::string& url, const std::string& name, uint16_t delay) { l->PushDelay(url, name, delay); });
  statistic::SetRequestNotifyHook([l](const statistic::TrackerPtr& t) {
    if (t) l->PushRequest(json::Marshal(*t));
  });
}

}  // namespace core::hub
