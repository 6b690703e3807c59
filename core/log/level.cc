/*
 * Converts log levels to and from text and holds the process-wide current level in one atomic.
 * Both directions draw on the same text table, so they cannot disagree about a name.
 */
#include "core/log/level.h"

#include <array>
#include <atomic>
#include <cctype>
#include <map>

namespace core::log {
namespace {

// The index is the numeric value of the LogLevel, so the order must follow the enum.
constexpr std::array<std::string_view, 5> kTexts = {"debug", "info", "warning", "error", "silent"};

const std::map<std::string, LogLevel, std::less<>>& Mapping() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, LogLevel, std::less<>>();
    for (size_t i = 0; i < kTexts.size(); ++i) out->emplace(kTexts[i], static_cast<LogLevel>(i));
    return out;
  }();
  return *m;
}

std::atomic<int64_t> current{static_cast<int64_t>(LogLevel::Info)};

}  // namespace

std::string_view String(LogLevel l) {
  const auto v = static_cast<int64_t>(l);
  // Tested while still signed: -1 cast to size_t would become a huge index.
  if (v < 0 || v >= static_cast<int64_t>(kTexts.size())) return "unknown";
  return kTexts[static_cast<size_t>(v)];
}

Error UnmarshalText(std::string_view text, LogLevel& out) {
  std::string lower(text);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& m = Mapping();
  auto it = m.find(lower);
  if (it == m.end()) return Errorf("invalid log-level");
  out = it->second;
  return {};
}

void SetLevel(LogLevel l) { current.store(static_cast<int64_t>(l), std::memory_order_relaxed); }

LogLevel Level() { return static_cast<LogLevel>(current.load(std::memory_order_relaxed)); }

}  // namespace core::log
