// The helper's start body, Content-Type rule and line sanitiser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/common/format/format.h"
#include "helper/src/service/start_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = helper::service::DecodeStartParams(in);
  if (!r.ok()) {
    // Every failure names its position.
    if (r.error().Text().find(" at line ") == std::string_view::npos) std::abort();
  }
  (void)helper::service::IsJsonContentType(in);
  std::string clean = core::SanitizeUtf8(in);
  if (core::SanitizeUtf8(clean) != clean) std::abort();
  return 0;
}
