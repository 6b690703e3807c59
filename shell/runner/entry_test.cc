/*
 * Checks the entry code against a FakePlatform, which records calls and can be told to fail. The
 * text tests call the converters directly with well-formed and malformed input. The others run
 * RunnerEntry or AttachDebugConsole and compare the recorded calls, so the order of steps is
 * checked as well as their outcome. The fake's message loop runs a test-supplied body, which is
 * where the window gets closed.
 */
#include "shell/runner/entry.h"

#include <gtest/gtest.h>

#include "shell/platform/fake_platform.h"

namespace shell::runner {
namespace {

using platform::testing::FakePlatform;

TEST(CommandLine, ArgumentsAfterTheProgramNameUnparsed) {
  std::string prog = "tovrin", a = "--minimized", b = "two words";
  char* argv[] = {prog.data(), a.data(), b.data(), nullptr};
  EXPECT_EQ(CommandLineArgsUtf8(3, argv), (std::vector<std::string>{"--minimized", "two words"}));
  // A count of 1 covers the program name alone, and a count of 0 must not touch argv.
  EXPECT_TRUE(CommandLineArgsUtf8(1, argv).empty());
  EXPECT_TRUE(CommandLineArgsUtf8(0, nullptr).empty());
}

TEST(CommandLine, InvalidTextBecomesEmptyInItsPlace) {
  // In order: a byte that can start no sequence, a sequence cut short, an overlong form of 0x2F,
  // the surrogate U+D800, and 0x110000, one past the last code point.
  const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& text : bad) {
    std::string prog = "tovrin", first = "x", arg = text, last = "y";
    char* argv[] = {prog.data(), first.data(), arg.data(), last.data()};
    EXPECT_EQ(CommandLineArgsUtf8(4, argv), (std::vector<std::string>{"x", "", "y"})) << text.size();
  }
  // Valid sequences of two, three and four bytes must come through unchanged.
  std::string prog = "tovrin", good = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  char* argv[] = {prog.data(), good.data()};
  EXPECT_EQ(CommandLineArgsUtf8(2, argv), std::vector<std::string>{good});
}

TEST(WideToUtf8, ConvertsOrGivesEmpty) {
  EXPECT_EQ(WideToUtf8(std::nullopt), "");
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"a\u00e9\u20ac"), "a\xc3\xa9\xe2\x82\xac");
  // A surrogate pair becomes one four-byte sequence, not two three-byte ones.
  EXPECT_EQ(WideToUtf8(std::u16string{0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
  EXPECT_EQ(WideToUtf8(std::u16string{u'a', 0xD83D}), "");         // lone high surrogate at the end
  EXPECT_EQ(WideToUtf8(std::u16string{0xD83D, u'a'}), "");         // high surrogate without its pair
  EXPECT_EQ(WideToUtf8(std::u16string{0xDE00, u'a'}), "");         // lone low surrogate
}

TEST(Console, AttachesCreatesOrLeavesAlone) {
  {
    FakePlatform f;
    f.console.parent = true;
    f.console.debugger = true;
    // With window creation failing, RunnerEntry returns before the message loop, so only the
    // console steps leave a trace.
    f.windows.failCreate = true;
    RunnerEntry(0, nullptr);
    // A successful attach short-circuits the condition: the debugger is not even queried, although
    // it is set as present.
    EXPECT_EQ(f.console.calls, (std::vector<std::string>{"attach"}));
  }
  {
    FakePlatform f;
    f.windows.failCreate = true;
    RunnerEntry(0, nullptr);
    EXPECT_EQ(f.console.calls, (std::vector<std::string>{"attach", "debugger"}));
  }
  {
    FakePlatform f;
    f.console.debugger = true;
    f.windows.failCreate = true;
    RunnerEntry(0, nullptr);
    EXPECT_EQ(f.console.calls,
              (std::vector<std::string>{"attach", "debugger", "allocate", "reopen-out", "reopen-err", "resync"}));
  }
  {
    FakePlatform f;
    // Both reopens fail, so each stream falls back to a copy of stdout's descriptor, and the
    // resync still comes last.
    f.console.reopensOut = false;
    f.console.reopensErr = false;
    AttachDebugConsole();
    EXPECT_EQ(f.console.calls, (std::vector<std::string>{"allocate", "reopen-out", "dup-to-1", "reopen-err",
                                                         "dup-to-2", "resync"}));
  }
  {
    FakePlatform f;
    f.console.allocates = false;
    AttachDebugConsole();
    EXPECT_EQ(f.console.calls, (std::vector<std::string>{"allocate"}));
  }
}

TEST(RunnerEntry, ClosingTheWindowEndsWithZeroAfterTheEngineIsReleased) {
  FakePlatform f;
  std::vector<std::string> log;
  f.apartment.log = &log;
  bool viewGoneBeforeLoopEnded = false;
  platform::WindowHandle view = 0;
  std::string viewText;
  // Runs inside RunMessageLoop, while the window is open. The results go into outer variables
  // because the view is gone by the time RunnerEntry returns.
  f.windows.loopBody = [&] {
    const platform::WindowHandle top = f.windows.TopLevel();
    ASSERT_NE(top, 0u);
    EXPECT_FALSE(f.windows.IsVisible(top));  // the shell never shows it
    EXPECT_EQ(f.windows.windows[top].title, "Parvel");
    // The view is found as the window whose parent is the top-level one.
    for (const auto& [id, w] : f.windows.windows) {
      if (w.parent == top) view = id;
    }
    // The text has to be read before the close below, which removes the view.
    if (view) viewText = f.windows.windows[view].text;
    log.push_back("close");
    f.windows.Send(top, platform::kWmClose, 0, 0);
    // Requires that a view was found, so a missing one cannot pass as released.
    viewGoneBeforeLoopEnded = view && !f.windows.windows.count(view);
  };
  std::string prog = "tovrin", arg = "a b";
  char* argv[] = {prog.data(), arg.data()};
  EXPECT_EQ(RunnerEntry(2, argv), 0);
  // The apartment must outlast the loop: its release is logged after the close.
  EXPECT_EQ(log, (std::vector<std::string>{"apartment-init", "close", "apartment-uninit"}));
  EXPECT_TRUE(viewGoneBeforeLoopEnded);
  EXPECT_EQ(f.windows.quits, std::vector<int>{0});
  // The view showed the engine's state: the arguments as given, without the program name.
  EXPECT_EQ(viewText, "assets: data/flutter_assets\narguments: [a b]");
  EXPECT_EQ(f.windows.unregisteredClasses.back(), "FLUTTER_RUNNER_WIN32_WINDOW");
}

TEST(RunnerEntry, ExitsWithOneWithoutEngineViewOrWindow) {
  for (const char* failure : {"engine", "view", "window"}) {
    FakePlatform f;
    if (std::string(failure) == "window") {
      f.windows.failCreate = true;
    } else {
      // The engine and view failures are chosen through the environment, and the variable is
      // cleared right after the run so that it cannot affect later cases.
      setenv("TOVRIN_VIEW_FAILURE", failure, 1);
    }
    EXPECT_EQ(RunnerEntry(0, nullptr), 1) << failure;
    unsetenv("TOVRIN_VIEW_FAILURE");
    EXPECT_EQ(f.apartment.inits, 1) << failure;
    EXPECT_EQ(f.apartment.uninits, 0) << failure;  // not released on this path
    // No quit message may be posted, since the message loop that would consume it never starts.
    EXPECT_TRUE(f.windows.quits.empty()) << failure;
    EXPECT_EQ(f.windows.TopLevel(), 0u) << failure;  // a created window went with its object
  }
}

}  // namespace
}  // namespace shell::runner
