/*
 * Converts three DNS settings between their numbers and their texts. Reading looks the text up in
 * a table, while String uses a switch of its own, so a new value must be added to both with the
 * same number. On an unknown text, two of the readers return an error and keep their old value;
 * the third falls back to a default.
 */
#include "core/constant/dns.h"

#include <array>
#include <utility>

namespace core::constant {
namespace {

// The texts that read back into a value; fixed for the life of the process.
constexpr std::array<std::pair<std::string_view, int64_t>, 3> kDNSModeTexts = {{
    {"normal", 0}, {"fake-ip", 1}, {"redir-host", 2}}};
constexpr std::array<std::pair<std::string_view, int64_t>, 5> kDNSPreferTexts = {{
    {"dual", 0}, {"ipv4", 1}, {"ipv6", 2}, {"ipv4-prefer", 3}, {"ipv6-prefer", 4}}};
constexpr std::array<std::pair<std::string_view, int64_t>, 3> kFilterModeTexts = {{
    {"blacklist", 0}, {"whitelist", 1}, {"rule", 2}}};

template <size_t N>
const int64_t* Lookup(const std::array<std::pair<std::string_view, int64_t>, N>& table, std::string_view text) {
  // Only the input is lowered, so "Fake-IP" matches "fake-ip", and table texts must themselves be
  // lower case.
  const std::string lower = ToLowerASCII(text);
  for (const auto& e : table) {
    if (e.first == lower) return &e.second;
  }
  return nullptr;
}

}  // namespace

std::string_view DNSMode::String() const {
  switch (v_) {
    case 0: return "normal";
    case 1: return "fake-ip";
    case 2: return "redir-host";
    // Can be printed but not read back: the mode table has no entry for it.
    case 3: return "hosts";
    default: return "unknown";
  }
}

Error DNSMode::UnmarshalText(std::string_view text) {
  const int64_t* v = Lookup(kDNSModeTexts, text);
  if (v == nullptr) return Error::New("invalid mode");
  v_ = *v;
  return Error();
}

std::string_view DNSPrefer::String() const {
  switch (v_) {
    case 1: return "ipv4";
    case 2: return "ipv6";
    case 3: return "ipv4-prefer";
    case 4: return "ipv6-prefer";
    default: return "dual";
  }
}

Error DNSPrefer::UnmarshalText(std::string_view text) {
  const int64_t* v = Lookup(kDNSPreferTexts, text);
  // An unknown text is no error here: it replaces any earlier value with 0, "dual".
  v_ = v == nullptr ? 0 : *v;
  return Error();
}

std::string_view FilterMode::String() const {
  switch (v_) {
    case 0: return "blacklist";
    case 1: return "whitelist";
    case 2: return "rule";
    default: return "unknown";
  }
}

Error FilterMode::UnmarshalText(std::string_view text) {
  const int64_t* v = Lookup(kFilterModeTexts, text);
  if (v == nullptr) return Error::New("invalid mode");
  v_ = *v;
  return Error();
}

}  // namespace core::constant
