/*
 * Gives the shell's window-procedure interface a GTK backing: signals become numbered messages for
 * the procedure a window was created with, and calls on handles act on widgets. GtkWindowSystem
 * ties the two together with a map from handle to entry and one from widget to handle, both
 * updated when a window is made or destroyed. Initialise, reached through the apartment's Init,
 * must succeed before a window can be made. Smaller classes answer for theme, scale, attributes,
 * version and console, some of them from environment variables first. LinuxPlatform hands all of
 * these out as objects that live as long as the process.
 */
#include "shell/platform/gtk_platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace shell::platform {
namespace {

// The rules match only windows with the tovrin-dark class, which GtkAttributes::Set adds and
// removes, so loading them for the whole screen leaves other windows alone.
const char* kDarkCss =
    "window.tovrin-dark headerbar, window.tovrin-dark .titlebar {"
    "  background-image: none; background-color: #242424; border-color: #121212; color: #ffffff; }"
    "window.tovrin-dark headerbar .title, window.tovrin-dark headerbar button { color: #ffffff; }";

class GtkWindowSystem : public WindowSystem {
 public:
  // The size is the last known client size: ClientRect reports it, and Resized compares with it.
  // Text children have no procedure, so Dispatch passes them by.
  struct Entry {
    GtkWidget* widget = nullptr;
    GtkWidget* content = nullptr;  // top-levels: the box children go into
    WindowProc proc = nullptr;
    void* userData = nullptr;
    bool topLevel = false;
    int32_t width = 0, height = 0;
  };

  bool Initialise() {
    // A second run would connect the signals again and send every broadcast twice. A failed run
    // leaves the flag false, so it can be tried again.
    if (initialised_) return true;
    // This form returns false without a display, where gtk_init would end the program.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    initialised_ = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kDarkCss, -1, nullptr);
    // Application priority ranks above the theme, so the dark rules win over the theme's own title
    // bar colours.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkSettings* settings = gtk_settings_get_default();
    // The plus sign turns the lambda into a plain function pointer, which the cast to GCallback
    // needs. It can capture nothing, so the object comes in through the last argument.
    auto colourChanged = +[](GObject*, gpointer, gpointer self) {
      static_cast<GtkWindowSystem*>(self)->Broadcast(kWmDwmColorizationColorChanged, 0, 0);
    };
    g_signal_connect(settings, "notify::gtk-theme-name", reinterpret_cast<GCallback>(colourChanged), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", reinterpret_cast<GCallback>(colourChanged), this);
    g_signal_connect(settings, "notify::gtk-font-name", reinterpret_cast<GCallback>(+[](GObject*, gpointer, gpointer self) {
                       static_cast<GtkWindowSystem*>(self)->Broadcast(kWmFontChange, 0, 0);
                     }),
                     this);
    // GLib calls this from the main loop and not inside the signal handler, so it can allocate
    // memory and run window procedures. G_SOURCE_CONTINUE keeps it in place for the next signal.
    g_unix_signal_add(SIGUSR1, +[](gpointer self) -> gboolean {
      auto* ws = static_cast<GtkWindowSystem*>(self);
      ws->Broadcast(ws->RegisterWindowMessage("TaskbarCreated"), 0, 0);
      return G_SOURCE_CONTINUE;
    }, this);
    // One SIGUSR2 plays a full resume: the automatic message goes out first, then the one for
    // suspend.
    g_unix_signal_add(SIGUSR2, +[](gpointer self) -> gboolean {
      auto* ws = static_cast<GtkWindowSystem*>(self);
      ws->Broadcast(kWmPowerBroadcast, kPbtApmResumeAutomatic, 0);
      ws->Broadcast(kWmPowerBroadcast, kPbtApmResumeSuspend, 0);
      return G_SOURCE_CONTINUE;
    }, this);
    return true;
  }

  bool RegisterClass(const std::string& name, WindowProc proc) override {
    classes_[name] = proc;
    return true;
  }
  // Open windows keep the procedure copied into their entry, so only later creations are affected.
  void UnregisterClass(const std::string& name) override { classes_.erase(name); }

  WindowHandle CreateTopLevel(const std::string& className, const std::string& title, int32_t x, int32_t y,
                              int32_t width, int32_t height, void* param) override {
    auto cls = classes_.find(className);
    if (!initialised_ || cls == classes_.end()) return 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_widget_show(header);
    gtk_window_set_titlebar(GTK_WINDOW(window), header);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    // A GtkWindow holds a single child, so a box fills that place and takes the views that
    // SetParent adds.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_show(box);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), x, y);

    const WindowHandle id = nextId_++;
    // Entry and widget map are filled before the signals are connected and before kWmNcCreate,
    // because the callbacks find the window through them.
    Entry& e = entries_[id];
    e.widget = window;
    e.content = box;
    e.proc = cls->second;
    e.topLevel = true;
    e.width = width;
    e.height = height;
    byWidget_[window] = id;

    // Returning FALSE would let GTK destroy the window whatever the procedure did. It closes only
    // if the procedure destroys it or passes kWmClose on to DefWindowProc.
    g_signal_connect(window, "delete-event", reinterpret_cast<GCallback>(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       auto* ws = static_cast<GtkWindowSystem*>(self);
                       ws->Dispatch(ws->IdOf(w), kWmClose, 0, 0);
                       return TRUE;  // the window procedure decides
                     }),
                     this);
    g_signal_connect(window, "destroy", reinterpret_cast<GCallback>(+[](GtkWidget* w, gpointer self) {
                       static_cast<GtkWindowSystem*>(self)->Destroyed(w);
                     }),
                     this);
    // Measured on the box and not on the window, so the title bar is not counted in the client
    // size.
    g_signal_connect(box, "size-allocate", reinterpret_cast<GCallback>(+[](GtkWidget* b, GdkRectangle* a, gpointer self) {
                       static_cast<GtkWindowSystem*>(self)->Resized(gtk_widget_get_toplevel(b), a->width, a->height);
                     }),
                     this);
    g_signal_connect(window, "notify::is-active", reinterpret_cast<GCallback>(+[](GObject* w, gpointer, gpointer self) {
                       auto* ws = static_cast<GtkWindowSystem*>(self);
                       ws->Dispatch(ws->IdOf(GTK_WIDGET(w)), kWmActivate,
                                    gtk_window_is_active(GTK_WINDOW(w)) ? 1 : 0, 0);
                     }),
                     this);
    g_signal_connect(window, "notify::scale-factor", reinterpret_cast<GCallback>(+[](GObject* w, gpointer, gpointer self) {
                       auto* ws = static_cast<GtkWindowSystem*>(self);
                       const WindowHandle id = ws->IdOf(GTK_WIDGET(w));
                       int x = 0, y = 0, width = 0, height = 0;
                       gtk_window_get_position(GTK_WINDOW(w), &x, &y);
                       gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                       // The window's present position and size serve as the suggestion. The
                       // rectangle is on the stack, so the procedure has to read it during the
                       // call.
                       Rect suggested{x, y, x + width, y + height};
                       ws->Dispatch(id, kWmDpiChanged, 0, reinterpret_cast<intptr_t>(&suggested));
                     }),
                     this);
    Dispatch(id, kWmNcCreate, 0, reinterpret_cast<intptr_t>(param));
    // The procedure may have destroyed the window during kWmNcCreate; the caller then gets 0 and
    // not a dead handle.
    return entries_.count(id) ? id : 0;
  }

  void DestroyWindow(WindowHandle window) override {
    auto it = entries_.find(window);
    if (it == entries_.end()) return;
    // The maps are cleaned up in Destroyed, which the signal reaches also when GTK destroys the
    // widget for another reason.
    gtk_widget_destroy(it->second.widget);  // "destroy" sends kWmDestroy
  }

  LResult DefWindowProc(WindowHandle window, uint32_t message, uintptr_t, intptr_t) override {
    if (message == kWmClose) DestroyWindow(window);
    return 0;
  }

  void SetUserData(WindowHandle window, void* data) override {
    if (auto* e = Find(window)) e->userData = data;
  }
  void* GetUserData(WindowHandle window) override {
    auto* e = Find(window);
    return e ? e->userData : nullptr;
  }
  bool EnableNonClientDpiScaling(WindowHandle) override { return false; }  // GTK scales its own decorations

  Rect ClientRect(WindowHandle window) override {
    auto* e = Find(window);
    // The recorded size, not a question to GTK: for a top-level the creation size until the box is
    // first allocated, for a text child what MoveWindow last gave.
    return e ? Rect{0, 0, e->width, e->height} : Rect{};
  }
  void SetWindowPos(WindowHandle window, const Rect& r) override {
    auto* e = Find(window);
    if (!e || !e->topLevel) return;
    gtk_window_move(GTK_WINDOW(e->widget), r.left, r.top);
    // GTK refuses sizes below 1, so an empty rectangle becomes 1 by 1. The recorded size follows
    // later, when the box is allocated and Resized sends kWmSize.
    gtk_window_resize(GTK_WINDOW(e->widget), std::max(1, r.Width()), std::max(1, r.Height()));
  }
  void MoveWindow(WindowHandle window, const Rect& r, bool repaint) override {
    auto* e = Find(window);
    if (!e) return;
    // The parent's box does the layout, so a child's rectangle is only recorded here.
    e->width = r.Width();
    e->height = r.Height();
    if (repaint) gtk_widget_queue_draw(e->widget);
  }
  void SetParent(WindowHandle child, WindowHandle parent) override {
    auto* c = Find(child);
    auto* p = Find(parent);
    if (!c || !p || !p->content) return;
    // Removal drops the container's reference; the one taken in CreateTextChild keeps the widget
    // alive until it is packed again.
    if (GtkWidget* old = gtk_widget_get_parent(c->widget)) gtk_container_remove(GTK_CONTAINER(old), c->widget);
    // Expand and fill are both on, so a single child covers the whole client area.
    gtk_box_pack_start(GTK_BOX(p->content), c->widget, TRUE, TRUE, 0);
    gtk_widget_show(c->widget);
  }
  void SetFocus(WindowHandle window) override {
    if (auto* e = Find(window)) gtk_widget_grab_focus(e->widget);
  }
  void ShowWindow(WindowHandle window) override {
    if (auto* e = Find(window)) gtk_widget_show(e->widget);
  }
  bool IsVisible(WindowHandle window) override {
    auto* e = Find(window);
    return e && gtk_widget_get_visible(e->widget);
  }
  WindowHandle RootAncestor(WindowHandle window) override {
    auto* e = Find(window);
    if (!e) return 0;
    if (e->topLevel) return window;
    GtkWidget* top = gtk_widget_get_toplevel(e->widget);
    // GTK returns the topmost ancestor even if it is no window. A label without a parent is its
    // own topmost widget, and this test turns that case into 0.
    return gtk_widget_is_toplevel(top) ? IdOf(top) : 0;
  }
  uint32_t RegisterWindowMessage(const std::string& name) override {
    auto it = registered_.find(name);
    if (it != registered_.end()) return it->second;
    // A used-up range gives 0 for new names, while names already registered keep their number.
    if (nextMessage_ > kLastRegisteredMessage) return 0;
    return registered_[name] = nextMessage_++;
  }
  WindowHandle CreateTextChild(const std::string& text) override {
    if (!initialised_) return 0;
    GtkWidget* label = gtk_label_new(text.c_str());
    // Makes the label able to take the focus, which SetFocus relies on.
    gtk_widget_set_can_focus(label, TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    // A new widget has only a floating reference. Sinking it makes the reference ours, to be given
    // back in Destroyed.
    g_object_ref_sink(label);
    const WindowHandle id = nextId_++;
    Entry& e = entries_[id];
    e.widget = label;
    byWidget_[label] = id;
    g_signal_connect(label, "destroy", reinterpret_cast<GCallback>(+[](GtkWidget* w, gpointer self) {
                       static_cast<GtkWindowSystem*>(self)->Destroyed(w);
                     }),
                     this);
    return id;
  }
  void PostTask(std::function<void()> task) override {
    // A C callback carries a single pointer, so the task moves to the heap. The destroy
    // notification deletes it after its one run, or without a run if the source is removed first.
    auto* heap = new std::function<void()>(std::move(task));
    // At default priority a task does not wait behind GTK's redraws, as it would at the usual idle
    // priority.
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void PostQuitMessage(int code) override {
    quitCode_ = code;
    // The flag covers a quit posted before the loop starts: RunMessageLoop then returns at once.
    // gtk_main_quit is valid only while a loop is running.
    quitPosted_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  int RunMessageLoop() override {
    if (!quitPosted_) gtk_main();
    // Cleared so that a later loop does not end on an old quit.
    quitPosted_ = false;
    return quitCode_;
  }

  // ---- signal plumbing ----
  WindowHandle IdOf(GtkWidget* w) const {
    auto it = byWidget_.find(w);
    // Handles start at 1, so the 0 for an unknown widget finds no entry and later steps do
    // nothing.
    return it == byWidget_.end() ? 0 : it->second;
  }
  Entry* Find(WindowHandle id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Dispatch(WindowHandle id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    auto* e = Find(id);
    // The procedure may destroy its window, which erases the entry, so the pointer must not be
    // used after this call.
    if (e && e->proc) e->proc(id, message, wparam, lparam);
  }
  void Broadcast(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // Handles are collected first because a procedure can create or destroy windows and so change
    // the map. One destroyed on the way is no longer found and is skipped.
    std::vector<WindowHandle> tops;
    for (const auto& [id, e] : entries_) {
      if (e.topLevel) tops.push_back(id);
    }
    for (WindowHandle id : tops) Dispatch(id, message, wparam, lparam);
  }
  void Resized(GtkWidget* top, int width, int height) {
    const WindowHandle id = IdOf(top);
    auto* e = Find(id);
    // GTK also allocates without a change of size; dropping those keeps kWmSize for real changes.
    if (!e || (e->width == width && e->height == height)) return;
    // Stored before the message, so ClientRect gives the new size inside the procedure.
    e->width = width;
    e->height = height;
    // Height goes above the low 16 bits and width into them: 800 by 600 gives 600 * 65536 + 800 =
    // 39322400.
    Dispatch(id, kWmSize, 0, (static_cast<intptr_t>(height) << 16) | (width & 0xffff));
  }
  void Destroyed(GtkWidget* w) {
    const WindowHandle id = IdOf(w);
    auto it = entries_.find(id);
    // GTK can emit "destroy" more than once for a widget. The first run removes it from the maps,
    // so a repeat ends here with no second kWmDestroy and no second unref.
    if (it == entries_.end()) return;
    // Copied because the entry is erased before the last test reads it.
    Entry e = it->second;
    byWidget_.erase(w);
    if (e.topLevel && e.proc) {
      // The procedure still sees the window's data while it handles its destruction.
      e.proc(id, kWmDestroy, 0, 0);
    }
    entries_.erase(id);
    // Gives back the reference CreateTextChild took. Top-levels took none here, since GTK itself
    // owns them.
    if (!e.topLevel) g_object_unref(w);
  }

 private:
  bool initialised_ = false;
  std::map<std::string, WindowProc> classes_;
  std::map<WindowHandle, Entry> entries_;
  std::map<GtkWidget*, WindowHandle> byWidget_;
  std::map<std::string, uint32_t> registered_;
  WindowHandle nextId_ = 1;
  uint32_t nextMessage_ = kFirstRegisteredMessage;
  int quitCode_ = 0;
  bool quitPosted_ = false;
};

GtkWindowSystem& Windows() {
  // Made once and not deleted, so the pointer held by the signal callbacks stays valid until the
  // process ends.
  static auto* ws = new GtkWindowSystem;
  return *ws;
}

class LinuxApartment : public Apartment {
 public:
  // GTK's set-up for this thread; a failure (no display) shows as a failed window.
  void Init() override { Windows().Initialise(); }
  void Uninit() override {}
};

class GtkTheme : public ThemeSource {
 public:
  std::optional<uint32_t> AppsUseLightTheme() override {
    if (const char* env = std::getenv("TOVRIN_THEME")) {
      if (std::strcmp(env, "dark") == 0) return 0;
      if (std::strcmp(env, "light") == 0) return 1;
      // A set variable decides alone: any other word means no known preference, and GTK is not
      // asked.
      return std::nullopt;
    }
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean preferDark = FALSE;
    gchar* name = nullptr;
    // g_object_get returns a copy of the string, which is why it is freed below.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    // Lower case lets "Adwaita-Dark" match "-dark". The cast is needed because tolower is
    // undefined for negative char values.
    for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The question is whether applications use the light theme, so dark answers 0.
    if (preferDark || theme.find("-dark") != std::string::npos) return 0;
    if (theme.empty()) return std::nullopt;
    return 1;
  }
};

class GtkDpi : public DpiSource {
 public:
  uint32_t DpiForMonitorAt(int32_t x, int32_t y) override {
    if (const char* env = std::getenv("TOVRIN_DPI")) {
      const long v = std::strtol(env, nullptr, 10);
      // "144" is taken as it is. Text without a number parses as 0 and falls through to the
      // monitor, as do negative values and those from 10000 up.
      if (v > 0 && v < 10000) return static_cast<uint32_t>(v);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 96;
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor) return 96;
    // GTK's scale factor is a whole number: 1 gives 96, 2 gives 192.
    return static_cast<uint32_t>(96 * gdk_monitor_get_scale_factor(monitor));
  }
};

class GtkAttributes : public WindowAttributes {
 public:
  // Dark mode has GTK's equivalent (a dark title bar); the corner preference has
  // none (GTK draws its own corners) and is only recorded.
  bool Set(WindowHandle window, uint32_t attribute, uint32_t value) override {
    // Recorded before any test, so attributes and windows that are refused below are kept too,
    // with the latest value for each pair.
    recorded_[{window, attribute}] = value;
    if (std::getenv("TOVRIN_TRACE_ATTRIBUTES")) {
      std::fprintf(stderr, "tovrin: window attribute %u = %u\n", attribute, value);
    }
    if (attribute != kAttrUseImmersiveDarkMode) return false;
    auto* e = Windows().Find(window);
    // The dark title bar belongs to top-level windows; a text child or an unknown handle is
    // refused.
    if (!e || !e->topLevel) return false;
    GtkStyleContext* style = gtk_widget_get_style_context(e->widget);
    if (value) {
      gtk_style_context_add_class(style, "tovrin-dark");
    } else {
      gtk_style_context_remove_class(style, "tovrin-dark");
    }
    return true;
  }

 private:
  std::map<std::pair<WindowHandle, uint32_t>, uint32_t> recorded_;
};

class LinuxVersion : public VersionSource {
 public:
  // The system version the shell answers as: 10.0 with no service pack unless set.
  bool AtLeast(uint32_t major, uint32_t minor, uint32_t servicePack) override {
    uint32_t v[3] = {10, 0, 0};
    if (const char* env = std::getenv("TOVRIN_SYSTEM_VERSION")) {
      // Parts missing from the text stay 0: "6.2" reads as 6.2.0, and text without a number as
      // 0.0.0.
      v[0] = v[1] = v[2] = 0;
      std::sscanf(env, "%u.%u.%u", &v[0], &v[1], &v[2]);
    }
    const uint32_t want[3] = {major, minor, servicePack};
    // A later part counts only where the earlier ones are equal (10.0 is at least 6.2).
    for (int i = 0; i < 3; i++) {
      if (v[i] != want[i]) return v[i] > want[i];
    }
    // All three parts are equal, which counts as at least.
    return true;
  }
};

class LinuxConsole : public Console {
 public:
  // A program started from a terminal writes to it already.
  bool AttachToParent() override { return isatty(1) || isatty(2); }
  bool DebuggerPresent() override {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // The kernel writes the tracing process's id here, or 0 if there is none. The label is 10
      // characters long, and strtol skips the blank after it.
      if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
  }
  // No console can be made for a process here; the debugger shows its output.
  bool Allocate() override { return false; }
  bool ReopenStdout() override { return false; }
  bool ReopenStderr() override { return false; }
  // Makes fd another name for standard output; with 2, error output goes to the same place.
  void DuplicateStdoutTo(int fd) override { dup2(1, fd); }
  void ResyncStreams() override {
    std::fflush(stdout);
    std::fflush(stderr);
  }
};

}  // namespace

Platform LinuxPlatform() {
  // The statics are made on the first call, so later calls return pointers to the same objects,
  // including the attributes already recorded.
  static auto* theme = new GtkTheme;
  static auto* dpi = new GtkDpi;
  static auto* attributes = new GtkAttributes;
  static auto* version = new LinuxVersion;
  static auto* console = new LinuxConsole;
  static auto* apartment = new LinuxApartment;
  Platform p;
  p.windows = &Windows();
  p.theme = theme;
  p.dpi = dpi;
  p.attributes = attributes;
  p.version = version;
  p.console = console;
  p.apartment = apartment;
  return p;
}

}  // namespace shell::platform
