/*
 * Pins the exact bytes of both line forms and of the time text. All cases use the fixed instant
 * kAt or the epoch and pass the zone offset explicitly, so results do not depend on the machine's
 * clock or time zone.
 */
#include "core/log/line.h"

#include <gtest/gtest.h>

namespace core::log {
namespace {

using namespace std::chrono;

// 2025-03-01T06:05:09.123456789Z
const clock::WallTime kAt = clock::WallTime(sys_days(year(2025) / March / 1).time_since_epoch() + hours(6) +
                                            minutes(5) + seconds(9) + nanoseconds(123456789));

TEST(LineTest, TimeFormat) {
  EXPECT_EQ(FormatTime(kAt, 8 * 3600), "2025-03-01T14:05:09.123456789+08:00");
  EXPECT_EQ(FormatTime(kAt, 0), "2025-03-01T06:05:09.123456789Z");
  // Seven hours back from 06:05 crosses midnight and, on 1 March 2025, the month as well: 28
  // February at 23:05.
  EXPECT_EQ(FormatTime(kAt, -(7 * 3600)), "2025-02-28T23:05:09.123456789-07:00");
  // 5 h 45 min east covers the minutes part of the offset: 06:05 becomes 11:50.
  EXPECT_EQ(FormatTime(kAt, 5 * 3600 + 45 * 60), "2025-03-01T11:50:09.123456789+05:45");
  // Whole seconds keep all nine fraction digits.
  EXPECT_EQ(FormatTime(clock::WallTime(seconds(0)), 0), "1970-01-01T00:00:00.000000000Z");
}

TEST(LineTest, PlainForm) {
  struct Case {
    const char* level;
    std::string msg;
    std::string want;
  };
  // The shared prefix ends with a blank, so each expected line goes on directly with "level=".
  const std::string t = R"(time="2025-03-01T14:05:09.123456789+08:00" )";
  // The cases cover bare values, the empty message that drops the msg key, simple escapes of
  // quotes and backslashes, and text with control or non-ASCII bytes that takes the full quoting;
  // valid UTF-8 stays readable there while a stray 0xff becomes \xff.
  const Case cases[] = {
      {"info", "Use tcp concurrent", t + "level=info msg=\"Use tcp concurrent\"\n"},
      {"warning", "a-Z0.9/@^_+", t + "level=warning msg=a-Z0.9/@^_+\n"},
      {"debug", "", t + "level=debug\n"},
      {"error", "two\nlines", t + "level=error msg=\"two\\nlines\"\n"},
      {"info", "say \"hi\" \\ x=1", t + "level=info msg=\"say \\\"hi\\\" \\\\ x=1\"\n"},
      {"info", "tab\there\x01", t + "level=info msg=\"tab\\there\\x01\"\n"},
      {"info", "bad\xff", t + "level=info msg=\"bad\\xff\"\n"},
      {"info", "héllo", t + "level=info msg=\"héllo\"\n"},
      {"info", "a:b", t + "level=info msg=\"a:b\"\n"},
      {"fatal", "stop", t + "level=fatal msg=stop\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.msg, kAt, 8 * 3600, false), c.want) << c.msg;
  }
}

TEST(LineTest, ColouredForm) {
  // "abcd" fills 4 of the 44 columns, which leaves 40 blanks.
  const std::string pad40(40, ' ');
  struct Case {
    const char* level;
    std::string msg;
    std::string want;
  };
  // Offset 0 gives the "Z" ending, and the brackets take the place of the quotes used in the plain
  // form.
  const std::string t = "[2025-03-01T06:05:09.123456789Z] ";
  const Case cases[] = {
      {"debug", "abcd", "\x1b[37mDEBU\x1b[0m" + t + "abcd" + pad40 + " \n"},
      {"info", "abcd", "\x1b[36mINFO\x1b[0m" + t + "abcd" + pad40 + " \n"},
      {"warning", "abcd", "\x1b[33mWARN\x1b[0m" + t + "abcd" + pad40 + " \n"},
      {"error", "abcd", "\x1b[31mERRO\x1b[0m" + t + "abcd" + pad40 + " \n"},
      {"fatal", "abcd", "\x1b[31mFATA\x1b[0m" + t + "abcd" + pad40 + " \n"},
      // Padding counts characters, not bytes; longer messages are not cut.
      {"info", "ééé", "\x1b[36mINFO\x1b[0m" + t + "ééé" + std::string(41, ' ') + " \n"},
      {"info", std::string(50, 'x'), "\x1b[36mINFO\x1b[0m" + t + std::string(50, 'x') + " \n"},
      {"info", "", "\x1b[36mINFO\x1b[0m" + t + std::string(44, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.msg, kAt, 0, true), c.want) << c.level << " " << c.msg;
  }
}

}  // namespace
}  // namespace core::log
