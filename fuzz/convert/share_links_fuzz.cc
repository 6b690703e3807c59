// Share-link content as a subscription serves it: any bytes give maps or an error,
// never a crash or a hang. The first byte picks the road: the whole converter, the URL
// reader with its query reader, or the VMess JSON body of a "vmess://" line.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/convert/convert.h"
#include "core/common/utils/base64.h"
#include "core/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    core::log::SetLevel(core::log::LogLevel::Silent);  // no line per skipped link
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = core::convert::ConvertsV2Ray(std::span(data + 1, size - 1));
      (void)r;
      break;
    }
    case 1: {
      if (auto link = core::convert::ParseLink(rest)) {
        (void)link->UserInfo();
        core::convert::Values q = link->Query();
        q.Del("ed");
        link->rawQuery = q.Encode();
        (void)core::convert::ReferenceString(*link);
      }
      auto d = core::convert::TryDecodeBase64(rest);
      (void)d;
      break;
    }
    default: {
      // The body goes in as base64 so the JSON form is reached.
      const std::string line = "vmess://" + core::utils::EncodeBase64(rest);
      auto r = core::convert::ConvertsV2Ray(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      (void)r;
      break;
    }
  }
  return 0;
}
