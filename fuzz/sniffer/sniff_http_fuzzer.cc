// The Host-header sniffer on arbitrary first bytes of a connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/component/sniffer/sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)core::sniffer::SniffHTTP(std::span<const uint8_t>(data, size));
  return 0;
}
