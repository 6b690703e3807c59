// Provider content, as downloaded: bad input gives an error, never a crash or a hang.
#include <cstdint>
#include <span>

#include "core/adapter/provider/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::adapter::provider::ProxiesParser parser = [] {
    core::adapter::provider::overrideSchema o;
    o.AdditionalPrefix = "p-";
    o.Interface = "eth0";
    return *core::adapter::provider::NewProxiesParser("fuzz", nullptr, "a`b|c", "x", "vmess|trojan", "", o, "");
  }();
  auto r = parser(std::span(data, size));
  (void)r;
  return 0;
}
