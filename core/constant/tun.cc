/*
 * Converts the TUN stack kind to and from text; parsing ignores ASCII case, so "gVisor" from
 * String reads back as 0.
 */
#include "core/constant/tun.h"

namespace core::constant {

std::string_view TUNStack::String() const {
  switch (v_) {
    case 0: return "gVisor";
    case 1: return "System";
    case 2: return "Mixed";
    default: return "unknown";
  }
}

Error TUNStack::UnmarshalText(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  if (lower == "gvisor") {
    v_ = 0;
  } else if (lower == "system") {
    v_ = 1;
  } else if (lower == "mixed") {
    v_ = 2;
  } else {
    // Returns before v_ is assigned, so a failed parse keeps the previous value.
    return Error::New("invalid tun stack");
  }
  return Error();
}

}  // namespace core::constant
