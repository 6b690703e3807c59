// Small shared routines: the bandwidth text parser, UUIDs and the mapping of user
// ids to UUIDs, and a few list and text helpers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/errors/errors.h"
#include "core/common/format/format.h"

namespace core::utils {

// Bytes per second of a bandwidth text: "100" (megabits), "100 Mbps", "1 MBps",
// "8 bps"; unit letters K M G T are decimal and upper case, a lower-case b means
// bits. Anything else gives 0; a product too large for 64 bits gives the
// largest value (before the division for bits).
uint64_t StringToBps(std::string_view s);

// A 16-byte UUID in RFC 4122 layout.
class UUID {
 public:
  static constexpr std::string_view kTypeName = "uuid.UUID";
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& b) : b_(b) {}
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  int Version() const { return b_[6] >> 4; }
  // The canonical lower-case 8-4-4-4-12 form.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Parses the canonical form or 32 hex digits, either optionally in braces or
// after "urn:uuid:" (hex digits in either case).
Result<UUID> ParseUUID(std::string_view s);
// A random version-4 UUID from the secure random source.
UUID NewUUIDV4();
// The name-based version-5 UUID (SHA-1) of namespace and name.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID the text names, or the version-5 UUID of the text under the all-zero
// namespace when it is not a UUID: any text can serve as a user id.
UUID UUIDMap(std::string_view s);

// One text or a list of values, as texts in their default form. Other kinds
// fail with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);
template <class T>
Result<std::vector<std::string>> ToStringSlice(const std::vector<T>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(Sprintf("%v", e));
  return out;
}
inline Result<std::vector<std::string>> ToStringSlice(std::string_view s) {
  return std::vector<std::string>{std::string(s)};
}

// The text with its code points in reverse order; each invalid byte counts as
// one U+FFFD.
std::string Reverse(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without regard to case.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class T, class P>
std::vector<T> Filter(const std::vector<T>& list, P&& pred) {
  std::vector<T> out;
  for (const auto& e : list) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

template <class T, class F>
auto Map(const std::vector<T>& list, F&& f) {
  std::vector<std::decay_t<decltype(f(list.front()))>> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

// Aborts the process with "operation failed" unless ok (start-up facts only).
[[noreturn]] void AbortOperationFailed();
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) AbortOperationFailed();
  return value;
}

// Views without copying; neither side may change while the other is in use.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace core::utils
