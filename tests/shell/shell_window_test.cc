// The real tovrin on an X server of the test's own (Xvfb): the window comes up hidden
// and is shown when the stand-in application asks, its title bar follows the theme in
// a screenshot, the window plug-in answers through the real messenger and passes the
// taskbar and resume events on, closing the window ends the program with 0, and a
// missing plug-in library stops it before its entry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testsupport::Have;
using core::testsupport::Sh;
using core::testsupport::ShOut;

// A child process with its standard output and error read by the test.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      for (const auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(126);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  pid_t pid() const { return pid_; }

  // Waits for a whole output line starting with the prefix; returns it, or "" on timeout.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t start = 0;
      for (size_t nl; (nl = out_buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = out_buf_.substr(start, nl - start);
        if (line.rfind(prefix, 0) == 0) {
          out_buf_.erase(0, nl + 1);
          return line;
        }
      }
      if (std::chrono::steady_clock::now() > end || !Pump(50)) return "";
    }
  }
  // Waits for the exit; the exit code, -1 on timeout, 128+n for a signal.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      Pump(20);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (Pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  const std::string& out() const { return out_all_; }
  const std::string& err() const { return err_all_; }

 private:
  // Reads what is there; false once both streams are closed.
  bool Pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return out_ >= 0 || err_ >= 0;
    char buf[4096];
    bool open = false;
    for (int i = 0; i < 2; i++) {
      if (fds[i].revents == 0) {
        open = true;
        continue;
      }
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        open = true;
        if (i == 0) {
          out_buf_.append(buf, n);
          out_all_.append(buf, n);
        } else {
          err_all_.append(buf, n);
        }
      }
    }
    return open;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, out_all_, err_all_;
};

// One pixel of an XWD screenshot, as 8-bit red, green, blue.
struct Rgb {
  int r, g, b;
  int Luma() const { return (r * 299 + g * 587 + b * 114) / 1000; }
};

class Xwd {
 public:
  bool Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(f), {});
    if (data_.size() < 100) return false;
    headerSize_ = Field(0);
    width_ = Field(4);
    height_ = Field(5);
    byteOrder_ = Field(7);
    bpp_ = Field(11);
    bpl_ = Field(12);
    masks_[0] = Field(15);
    masks_[1] = Field(16);
    masks_[2] = Field(17);
    const uint32_t ncolors = Field(19);
    pixels_ = headerSize_ + ncolors * 12;
    return bpp_ == 32 && data_.size() >= pixels_ + static_cast<size_t>(bpl_) * height_;
  }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  Rgb At(uint32_t x, uint32_t y) const {
    const unsigned char* p = data_.data() + pixels_ + y * bpl_ + x * 4;
    const uint32_t v = byteOrder_ == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                                       : (p[3] | p[2] << 8 | p[1] << 16 | uint32_t(p[0]) << 24);
    int c[3];
    for (int i = 0; i < 3; i++) {
      const uint32_t m = masks_[i];
      const int shift = m ? __builtin_ctz(m) : 0;
      const uint32_t max = m >> shift;
      c[i] = max ? static_cast<int>(((v & m) >> shift) * 255 / max) : 0;
    }
    return {c[0], c[1], c[2]};
  }

 private:
  uint32_t Field(int i) const {
    const unsigned char* p = data_.data() + i * 4;
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];  // the header is big-endian
  }
  std::vector<unsigned char> data_;
  uint32_t headerSize_ = 0, width_ = 0, height_ = 0, byteOrder_ = 0, bpp_ = 0, bpl_ = 0, masks_[3] = {};
  size_t pixels_ = 0;
};

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Have("Xvfb")) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2400x1400x24", "-nolisten", "tcp",
             "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    while (poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, n);
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
  }
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
  }

  void SetUp() override {
    if (!Have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    char tmpl[] = "/tmp/tovrin-shell-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The program folder as it ships: the program, its libraries, the application.
    fs::copy_file(TOVRIN_PROGRAM, dir_ / "tovrin");
    fs::permissions(dir_ / "tovrin", fs::perms::owner_all, fs::perm_options::add);
    fs::copy(TOVRIN_LIBRARY_DIR, dir_ / "lib");
    fs::create_directory(dir_ / "data");
    fs::copy_file(STAND_IN_APP, dir_ / "data" / "app.so");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Env(const std::string& theme) const {
    // GTK and fontconfig keep their caches until the process ends: a sanitizer build
    // of the program reports them as leaks at exit, which would change its exit code.
    return {"DISPLAY=" + display_, "TOVRIN_THEME=" + theme, "GTK_THEME=Adwaita", "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0"};
  }
  std::string X(const std::string& args) const {
    return ShOut("DISPLAY=" + display_ + " " XWIN_PROGRAM " " + args + " 2>/dev/null");
  }
  // "<id> <viewable> x y w h" of the main window, or "".
  std::string FindWindow() const { return X("find Parvel"); }
  std::string WaitViewable() const {
    for (int i = 0; i < 100; i++) {
      std::string w = FindWindow();
      unsigned long id;
      int viewable = 0;
      if (std::sscanf(w.c_str(), "%lu %d", &id, &viewable) == 2 && viewable) return std::to_string(id);
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  // The title bar's colour in a screenshot of the window, once it has been drawn.
  bool Screenshot(const std::string& id, Xwd& image) const {
    const std::string path = (dir_ / "shot.xwd").string();
    return Sh("DISPLAY=" + display_ + " xwd -silent -id " + id + " -out " + path) && image.Load(path);
  }

  // dpi: the monitor's DPI the window is scaled by (1280 logical pixels wide).
  void RunWindow(const std::string& theme, bool dark, int dpi) {
    auto env = Env(theme);
    env.push_back("TOVRIN_DPI=" + std::to_string(dpi));
    Process tovrin({(dir_ / "tovrin").string(), "one", "two words", "--flag=\xff"}, env);
    ASSERT_GT(tovrin.pid(), 0);
    // Passed on unparsed, without the program name; text that is not UTF-8 becomes "".
    EXPECT_EQ(tovrin.WaitLine("arguments:"), "arguments: [one] [two words] []");
    EXPECT_EQ(tovrin.WaitLine("assets:"), "assets: data/flutter_assets");
    EXPECT_EQ(tovrin.WaitLine("reply getPlatformVersion"), "reply getPlatformVersion success Windows 10+");
    EXPECT_EQ(tovrin.WaitLine("reply setWindowCornerPreference"), "reply setWindowCornerPreference success null");
    EXPECT_EQ(tovrin.WaitLine("reply setWindowCornerPreference"), "reply setWindowCornerPreference success null");
    EXPECT_EQ(tovrin.WaitLine("reply getPlatformversion"), "reply getPlatformversion not-implemented");
    ASSERT_EQ(tovrin.WaitLine("ready"), "ready") << tovrin.err();

    // Hidden until the application shows it: no viewable window yet.
    std::this_thread::sleep_for(200ms);
    std::string before = FindWindow();
    unsigned long ignored;
    int viewable = 0;
    if (std::sscanf(before.c_str(), "%lu %d", &ignored, &viewable) == 2) {
      EXPECT_EQ(viewable, 0);
    }

    // The taskbar comes back: the plug-in tells the application, which shows the window.
    kill(tovrin.pid(), SIGUSR1);
    EXPECT_EQ(tovrin.WaitLine("invoked"), "invoked taskbarCreated null");
    EXPECT_EQ(tovrin.WaitLine("shown"), "shown");
    const std::string id = WaitViewable();
    ASSERT_FALSE(id.empty()) << "the window was not shown";
    unsigned long shownId;
    int x, y, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(FindWindow().c_str(), "%lu %d %d %d %d %d", &shownId, &viewable, &x, &y, &width, &height), 6);
    // The scaled size, with GTK's own frame around it.
    const int expected = 1280 * dpi / 96;
    EXPECT_GE(width, expected);
    EXPECT_LE(width, expected + 40);
    // The scaled origin (10 logical pixels), less GTK's frame margin.
    EXPECT_NEAR(x, 10 * dpi / 96, 10);
    EXPECT_NEAR(y, 10 * dpi / 96, 10);

    // Resume from sleep, reported with both values: two notifications.
    kill(tovrin.pid(), SIGUSR2);
    EXPECT_EQ(tovrin.WaitLine("invoked"), "invoked systemResume null");
    EXPECT_EQ(tovrin.WaitLine("invoked"), "invoked systemResume null");

    // The title bar (top rows) in the theme's colours, the client area light.
    bool matched = false;
    Rgb bar{}, body{};
    for (int i = 0; i < 40 && !matched; i++) {
      Xwd shot;
      if (Screenshot(id, shot) && shot.width() > 400 && shot.height() > 300) {
        bar = shot.At(shot.width() / 4, 10);
        body = shot.At(shot.width() / 4, shot.height() / 2);
        matched = dark ? bar.Luma() < 80 && body.Luma() > 150 : bar.Luma() > 150;
      }
      if (!matched) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(matched) << "title bar " << bar.r << "," << bar.g << "," << bar.b << " body " << body.r << ","
                         << body.g << "," << body.b;

    // Closing the window (as a window manager's close button does) ends the program with 0.
    X("close " + id);
    EXPECT_EQ(tovrin.Wait(), 0) << tovrin.err();
    EXPECT_EQ(tovrin.out().find("invoked taskbarCreated", tovrin.out().find("shown")), std::string::npos);
  }

  static inline pid_t xvfb_ = -1;
  static inline std::string display_;
  fs::path dir_;
};

TEST_F(ShellWindowTest, DarkThemeWindowShownByTheApplicationClosesWithZero) { RunWindow("dark", true, 96); }

TEST_F(ShellWindowTest, LightThemeTitleBarIsNotDark) { RunWindow("light", false, 120); }

// The desktop's theme changes while the program runs (an XSETTINGS manager announces a
// dark theme): the title bar follows on the colourisation change message.
TEST_F(ShellWindowTest, ThemeChangeWhileRunningReachesTheTitleBar) {
  if (!Have("xsettingsd")) GTEST_SKIP() << "xsettingsd is not installed";
  const std::string conf = (dir_ / "xsettingsd.conf").string();
  auto writeTheme = [&](const char* theme, const char* font = "Sans 10") {
    std::ofstream(conf) << "Net/ThemeName \"" << theme << "\"\nGtk/FontName \"" << font << "\"\n";
  };
  writeTheme("Adwaita");
  Process settings({"/usr/bin/xsettingsd", "-c", conf}, {"DISPLAY=" + display_});
  std::this_thread::sleep_for(300ms);
  Process tovrin({(dir_ / "tovrin").string()},
                 {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0",
                  "STAND_IN_SHOW=now", "TOVRIN_TRACE_ATTRIBUTES=1"});
  ASSERT_EQ(tovrin.WaitLine("ready"), "ready") << tovrin.err();
  const std::string id = WaitViewable();
  ASSERT_FALSE(id.empty());
  // Light at start: the title bar is not made dark.
  for (int i = 0; i < 50 && tovrin.err().find("attribute 20 = 0") == std::string::npos; i++) tovrin.WaitLine("-", 20ms);
  EXPECT_NE(tovrin.err().find("attribute 20 = 0"), std::string::npos) << tovrin.err();
  EXPECT_EQ(tovrin.err().find("attribute 20 = 1"), std::string::npos) << tovrin.err();

  writeTheme("Adwaita-dark");
  kill(settings.pid(), SIGHUP);
  for (int i = 0; i < 100 && tovrin.err().find("attribute 20 = 1") == std::string::npos; i++) {
    tovrin.WaitLine("-", 20ms);
  }
  EXPECT_NE(tovrin.err().find("attribute 20 = 1"), std::string::npos) << tovrin.err();
  bool dark = false;
  for (int i = 0; i < 40 && !dark; i++) {
    Xwd shot;
    dark = Screenshot(id, shot) && shot.width() > 400 && shot.At(shot.width() / 4, 10).Luma() < 80;
    if (!dark) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dark);

  // A font change: the engine reloads the system fonts and tells the application.
  EXPECT_EQ(tovrin.out().find("system fontsChange"), std::string::npos);
  writeTheme("Adwaita-dark", "Sans 14");
  kill(settings.pid(), SIGHUP);
  EXPECT_EQ(tovrin.WaitLine("system"), "system fontsChange");
  X("close " + id);
  EXPECT_EQ(tovrin.Wait(), 0) << tovrin.err();
}

TEST_F(ShellWindowTest, MissingPluginLibraryStopsTheProgramBeforeItsEntry) {
  fs::remove(dir_ / "lib" / "libproxy_plugin.so");
  Process tovrin({(dir_ / "tovrin").string()}, Env("dark"));
  EXPECT_EQ(tovrin.Wait(), 127);
  EXPECT_NE(tovrin.err().find("libproxy_plugin.so: cannot open shared object file"), std::string::npos)
      << tovrin.err();
  EXPECT_EQ(tovrin.out(), "");  // the entry never ran, so neither did the application
  EXPECT_EQ(FindWindow(), "");
}

TEST_F(ShellWindowTest, PluginLibraryWithoutItsFunctionStopsTheProgram) {
  // Another stub under the proxy plug-in's name: the library is there, its function is not.
  fs::copy_file(dir_ / "lib" / "libtray_manager_plugin.so", dir_ / "lib" / "libproxy_plugin.so",
                fs::copy_options::overwrite_existing);
  Process tovrin({(dir_ / "tovrin").string()}, Env("dark"));
  EXPECT_EQ(tovrin.Wait(), 127);
  EXPECT_NE(tovrin.err().find("undefined symbol: ProxyPluginCApiRegisterWithRegistrar"), std::string::npos)
      << tovrin.err();
  EXPECT_EQ(tovrin.out(), "");
}

TEST_F(ShellWindowTest, WithoutEngineOrViewOrDisplayTheExitCodeIsOne) {
  for (const char* failure : {"engine", "view"}) {
    auto env = Env("dark");
    env.push_back(std::string("TOVRIN_VIEW_FAILURE=") + failure);
    Process tovrin({(dir_ / "tovrin").string()}, env);
    EXPECT_EQ(tovrin.Wait(), 1) << failure << tovrin.err();
    EXPECT_EQ(tovrin.out(), "") << failure;
  }
  Process tovrin({(dir_ / "tovrin").string()}, {"DISPLAY=:9999"});
  EXPECT_EQ(tovrin.Wait(), 1) << tovrin.err();
}

}  // namespace
