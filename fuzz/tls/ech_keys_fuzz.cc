// Server ECH keys: the PEM wrapper and the body of entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/component/ech/ech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)core::ech::UnmarshalECHKeys(in);
  (void)core::ech::ReadECHKeys(in);
  return 0;
}
