// Closed intervals of unsigned integers and lists of them, with the one text
// syntax of port lists, DSCP values and status codes: "80/443/8000-9000"
// (commas work as slashes), "*" or empty for every value.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::utils {

// The cause of a list with too many ranges.
extern const Error ErrIntRanges;  // "intRanges error"

// Most ranges a list text may hold.
inline constexpr size_t kMaxIntRanges = 28;

template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  // The range between two values, in either order.
  static constexpr Range New(T a, T b) { return a <= b ? Range(a, b) : Range(b, a); }
  // A range exactly as given, even with start above end (which then holds nothing).
  static constexpr Range Raw(T start, T end) { return Range(start, end); }

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }
  constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }
  std::string String() const {
    if (start_ == end_) return std::to_string(start_);
    return std::to_string(start_) + "-" + std::to_string(end_);
  }
  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  constexpr Range(T s, T e) : start_(s), end_(e) {}
  T start_ = 0;
  T end_ = 0;
};

template <std::unsigned_integral T>
class IntRanges {
 public:
  using value_type = utils::Range<T>;
  IntRanges() = default;
  IntRanges(std::initializer_list<utils::Range<T>> l) : ranges_(l) {}
  explicit IntRanges(std::vector<utils::Range<T>> l) : ranges_(std::move(l)) {}

  // True for the empty list; otherwise whether some range holds v.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls f with every value of every range in order until f returns false.
  template <class F>
  void Range(F&& f) const {
    for (const auto& r : ranges_) {
      if (r.Start() > r.End()) continue;
      for (T v = r.Start();; ++v) {
        if (!f(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // "*" for the empty list; otherwise the ranges joined by "/".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out.push_back('/');
      out += ranges_[i].String();
    }
    return out;
  }

  // Sorts the list by start and merges overlapping and touching ranges, in place;
  // returns the merged list (callers replace theirs by it).
  IntRanges& Merge() {
    if (ranges_.empty()) return *this;
    std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    size_t out = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const auto& cur = ranges_[out];
      const auto& r = ranges_[i];
      if (cur.End() == std::numeric_limits<T>::max() || cur.End() + 1 >= r.Start()) {
        if (r.End() > cur.End()) ranges_[out] = utils::Range<T>::Raw(cur.Start(), r.End());
      } else {
        ranges_[++out] = r;
      }
    }
    ranges_.resize(out + 1);
    return *this;
  }

  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  const utils::Range<T>& operator[](size_t i) const { return ranges_[i]; }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  void push_back(utils::Range<T> r) { ranges_.push_back(r); }
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace rangedetail {

inline std::string_view TrimSpace(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string_view TrimBrackets(std::string_view s) {
  const auto cut = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
bool ParseBound(std::string_view s, T& out) {
  s = TrimBrackets(s);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

Error InvalidRange(std::string_view text);
Error TooManyRanges();

}  // namespace rangedetail

// One range: "22", "8000-9000", "9000-8000" (reordered), "[1000-2000]"; the empty
// text gives 0-0. Fails with "invalid range: %s".
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  const std::string_view s = rangedetail::TrimSpace(text);
  if (s.empty()) return Range<T>();
  const size_t dash = s.find('-');
  T a = 0, b = 0;
  if (dash == std::string_view::npos) {
    if (!rangedetail::ParseBound(s, a)) return rangedetail::InvalidRange(s);
    return Range<T>::New(a, a);
  }
  if (s.find('-', dash + 1) != std::string_view::npos) return rangedetail::InvalidRange(s);
  if (!rangedetail::ParseBound(s.substr(0, dash), a) || !rangedetail::ParseBound(s.substr(dash + 1), b)) {
    return rangedetail::InvalidRange(s);
  }
  return Range<T>::New(a, b);
}

// Ranges from a list of texts, in order; empty and blank elements are skipped.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  IntRanges<T> out;
  for (const auto& e : list) {
    if (rangedetail::TrimSpace(e).empty()) continue;
    auto r = NewUnsignedRange<T>(e);
    if (!r.ok()) return r.error();
    out.push_back(*r);
  }
  return out;
}

// A list text: ranges separated by "/" or ",", at most 28 parts (empty parts
// counted); "" and "*" give the empty list, which holds every value.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  const std::string_view s = rangedetail::TrimSpace(text);
  if (s.empty() || s == "*") return IntRanges<T>();
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '/' || c == ',') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.size() > kMaxIntRanges) return rangedetail::TooManyRanges();
  return NewUnsignedRangesFromList<T>(parts);
}

}  // namespace core::utils
