// JSON reading: bad input gives an error, never a crash; what reads writes back
// to JSON that reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = core::json::Parse(text);
  if (!v.ok()) return 0;
  core::json::Writer w;
  w.Value(*v);
  auto back = core::json::Parse(w.str());
  if (!back.ok()) std::abort();
  // Floats may print shorter but read back equal; everything else is exact.
  if (!(*back == *v)) std::abort();
  // Any text, also invalid UTF-8, quotes into JSON that reads.
  if (!core::json::Parse(core::json::QuoteString(text)).ok()) std::abort();
  return 0;
}
