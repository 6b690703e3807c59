// The control API's own decoders of request input: the first byte picks one, the
// rest is its input. Each must refuse bad input with an error, never crash, and
// what it accepts must hold what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hub/route/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      for (int bits : {16, 32, 64}) {
        auto t = core::route::ParseTimeout(in, bits);
        if (t && bits < 64 && (*t > (int64_t{1} << (bits - 1)) - 1 || *t < -(int64_t{1} << (bits - 1)))) std::abort();
      }
      break;
    }
    case 1:
      (void)core::route::ParseDisableRules(in);
      break;
    case 2: {
      auto body = core::route::CheckConfigPatch(in);
      // What passed is an object without null members.
      if (body) {
        if (!body->is_object()) std::abort();
        for (const auto& [k, v] : body->items()) {
          (void)k;
          if (v.is_null()) std::abort();
        }
      }
      break;
    }
    case 3:
      (void)core::route::ParseReloadRequest(in);
      break;
    case 4: {
      auto q = core::route::DecodeDohQuery(in);
      if (q && q->size() > in.size()) std::abort();
      break;
    }
    default:
      (void)core::route::RecordData(in);
  }
  return 0;
}
