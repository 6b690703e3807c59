// The configuration loader: any bytes either read and parse or give an error; never a
// crash, a hang or a leak. The outbound constructors are the test doubles, so the
// fuzzer drives the loader's own steps (ordering, validation, hosts, DNS, sniffer).
#include <cstdint>
#include <string_view>

#include "core/config/config.h"
#include "core/config/testing.h"
#include "core/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static config_testing::ScopedFakeBuilders* fakes = [] {
    core::log::SetLevel(core::log::LogLevel::Silent);
    auto* f = new config_testing::ScopedFakeBuilders();
    f->interfaces = {*core::netip::ParsePrefix("192.168.1.2/24"), *core::netip::ParsePrefix("2001:db8::2/64")};
    return f;
  }();
  (void)fakes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = core::config::UnmarshalRawConfig(text);
  if (!raw) return 0;
  (void)raw->JSON();
  auto cfg = core::config::ParseRawConfig(*raw);
  if (cfg) (void)(*cfg)->General.JSON();
  return 0;
}
