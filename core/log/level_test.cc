/*
 * Checks the level texts in both directions, including values outside the enum and the rule that a
 * failed parse leaves the output untouched.
 */
#include "core/log/level.h"

#include <gtest/gtest.h>

namespace core::log {
namespace {

TEST(LogLevelTest, Texts) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "silent"}, {5, "unknown"}, {-1, "unknown"},
  };
  for (auto [v, text] : cases) {
    EXPECT_EQ(String(static_cast<LogLevel>(v)), text) << v;
    EXPECT_EQ(MarshalText(static_cast<LogLevel>(v)), text) << v;
  }
}

TEST(LogLevelTest, UnmarshalTextLowerCasesAndRejectsOthers) {
  const std::pair<const char*, LogLevel> good[] = {
      {"DEBUG", LogLevel::Debug}, {"Warning", LogLevel::Warning}, {"info", LogLevel::Info},
      {"ERROR", LogLevel::Error}, {"silent", LogLevel::Silent},
  };
  for (auto [text, want] : good) {
    // Starts at a value that differs from every expected one but the last, so a parse that stored
    // nothing would be noticed.
    LogLevel l = LogLevel::Silent;
    EXPECT_TRUE(UnmarshalText(text, l).IsNil()) << text;
    EXPECT_EQ(l, want) << text;
  }
  // "unknown" is what String() gives for stray values, yet it does not parse back; "info " shows
  // that blanks are not trimmed.
  for (const char* bad : {"warn", "", "unknown", "info ", "fatal"}) {
    LogLevel l = LogLevel::Error;
    Error err = UnmarshalText(bad, l);
    EXPECT_EQ(err.Text(), "invalid log-level") << bad;
    EXPECT_EQ(l, LogLevel::Error) << bad;
  }
}

}  // namespace
}  // namespace core::log
