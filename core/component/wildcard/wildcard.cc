/*
 * Matches glob patterns in one forward scan that returns to the latest star on a mismatch; Match
 * settles the simple cases before it.
 */
#include "core/component/wildcard/wildcard.h"

#include <cstddef>

namespace core::wildcard {

bool matchByString(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, mark = 0;
  size_t star = std::string_view::npos;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes one more byte and the rest is retried: "*ab" on "aab" fails at t = 1, then
      // restarts with p = 1, t = 1.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*") return true;
  if (pattern == text) return true;
  return matchByString(pattern, text);
}

}  // namespace core::wildcard
