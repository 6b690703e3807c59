// ECH configuration lists as DNS HTTPS records carry them, and single configurations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/component/ech/echparser/echparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = core::echparser::ParseECHConfigList(in);
  if (list.ok()) {
    for (const auto& c : *list) {
      if (c.raw.size() != static_cast<size_t>(c.Length) + 4) __builtin_trap();
    }
  }
  (void)core::echparser::ParseECHConfig(in);
  return 0;
}
