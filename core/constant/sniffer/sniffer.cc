/*
 * Names a sniffer kind by indexing a table ordered like the constants, with "Unknown" outside 0 to
 * 2.
 */
#include "core/constant/sniffer/sniffer.h"

#include <array>

namespace core::sniffer {

std::string_view Type::String() const {
  static constexpr std::array<std::string_view, 3> kTexts = {"TLS", "HTTP", "QUIC"};
  if (v_ < 0 || v_ >= static_cast<int64_t>(kTexts.size())) return "Unknown";
  return kTexts[static_cast<size_t>(v_)];
}

}  // namespace core::sniffer
