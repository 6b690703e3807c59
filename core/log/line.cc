/*
 * Builds the text of one log line, either as key=value pairs or as a coloured tag, a bracketed
 * time and a padded message. FormatLine takes the time text from FormatTime and, in the plain
 * form, passes each value through AppendValue, which decides on quoting. The caller supplies the
 * zone offset, usually from LocalZoneOffset, whose per-thread cache is the only state kept here.
 */
#include "core/log/line.h"

#include <cstdio>
#include <cstdint>
#include <ctime>

#include "core/common/format/format.h"

namespace core::log {
namespace {

// Characters of a UTF-8 text the way a printf width counts them: one per code
// point, one per byte that does not start a valid sequence.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // 0xc0 and 0xc1 could only begin overlong forms and bytes above 0xf4 would exceed U+10FFFF, so
    // they stay at length 1.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
    }
    if (len > 1) {
      // The bounds test comes first, so a sequence cut off at the end of the text never reads past
      // it; its lead byte then counts as one character.
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (!ok) len = 1;
    }
    i += len;
  }
  return n;
}

std::string ColourTag(LineLevel level) {
  int colour = 36;
  if (level == "debug") {
    colour = 37;
  } else if (level == "warning") {
    colour = 33;
  } else if (level == "error" || level == "fatal") {
    colour = 31;
  }
  std::string upper;
  // At most four letters are kept: "warning" becomes WARN and "error" becomes ERRO.
  for (char c : level.substr(0, 4)) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  return "\x1b[" + std::to_string(colour) + "m" + upper + "\x1b[0m";
}

void AppendValue(std::string& out, std::string_view v) {
  if (IsBareValue(v)) {
    out.append(v);
    return;
  }
  // Printable ASCII needs only \" and \\; anything else takes the full quoting rules.
  for (char c : v) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it is
    // unsigned they meet the second. Either way they reach Quote.
    if (c < 0x20 || c > 0x7e) {
      out += Quote(v);
      return;
    }
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Empty text passes as bare, since no character fails the test.
bool IsBareValue(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string FormatTime(clock::WallTime t, int zoneOffsetSeconds) {
  using namespace std::chrono;
  const auto shifted = t + seconds(zoneOffsetSeconds);
  // floor, not truncation, keeps the time of day non-negative before 1970 too. The shift may
  // change the date: 06:05 UTC at -7 hours is 23:05 of the day before.
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const auto sinceMidnight = shifted - day;
  const auto h = duration_cast<hours>(sinceMidnight);
  const auto m = duration_cast<minutes>(sinceMidnight - h);
  const auto s = duration_cast<seconds>(sinceMidnight - h - m);
  const auto ns = duration_cast<nanoseconds>(sinceMidnight - h - m - s);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()),
                        static_cast<long long>(ns.count()));
  std::string out(buf, static_cast<size_t>(n));
  if (zoneOffsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed separately, so the divisions work on a positive number: 20700 gives 5
    // hours and 345 % 60 = 45 minutes, "+05:45".
    const int abs = zoneOffsetSeconds < 0 ? -zoneOffsetSeconds : zoneOffsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", zoneOffsetSeconds < 0 ? '-' : '+', abs / 3600,
                      (abs / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatLine(LineLevel level, std::string_view msg, clock::WallTime t, int zoneOffsetSeconds,
                       bool coloured) {
  const std::string when = FormatTime(t, zoneOffsetSeconds);
  std::string out;
  out.reserve(msg.size() + 96);
  if (coloured) {
    out += ColourTag(level);
    out += '[';
    out += when;
    out += "] ";
    out.append(msg);
    // A four-character message gets 40 blanks; one of 44 or more gets none and is not cut.
    for (size_t n = CountRunes(msg); n < 44; ++n) out.push_back(' ');
    out += " \n";
    return out;
  }
  out += "time=";
  // The colons in the time are not bare characters, so it comes out quoted.
  AppendValue(out, when);
  out += " level=";
  AppendValue(out, level);
  if (!msg.empty()) {
    out += " msg=";
    AppendValue(out, msg);
  }
  out.push_back('\n');
  return out;
}

int LocalZoneOffset(clock::WallTime t) {
  // Zone offsets change at most on quarter hours; ask the C library once per quarter.
  struct Cached {
    int64_t quarter = INT64_MIN;
    int offset = 0;
  };
  thread_local Cached cache;
  const int64_t quarter =
      std::chrono::floor<std::chrono::duration<int64_t, std::ratio<900>>>(t.time_since_epoch()).count();
  // INT64_MIN matches no real quarter, so a thread's first call always asks the C library.
  if (cache.quarter == quarter) return cache.offset;
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  // A failed conversion is reported as UTC and not cached, so the next call tries again.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  cache = Cached{quarter, static_cast<int>(tm.tm_gmtoff)};
  return cache.offset;
}

}  // namespace core::log
