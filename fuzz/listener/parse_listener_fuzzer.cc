// One "listeners" entry: any YAML either gives a named inbound (its record compared
// with itself, its addresses written) or an error; never a crash, a hang or a leak.
// Nothing listens.
#include <cstdint>
#include <string_view>

#include "core/common/structure/value.h"
#include "core/listener/parse.h"
#include "core/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    core::log::SetLevel(core::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  auto value = core::structure::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto l = core::listener::ParseListener(*value);
  if (!l) return 0;
  const auto config = (*l)->Config();
  if (config && !config->Equal(*config)) __builtin_trap();
  (void)(*l)->RawAddress();
  (void)(*l)->Address();
  (void)(*l)->Name();
  return 0;
}
