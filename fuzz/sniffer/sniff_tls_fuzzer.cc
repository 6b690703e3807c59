// The TLS record and ClientHello parsers on arbitrary bytes: the input as a
// record and, whole, as a bare handshake message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/component/sniffer/sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)core::sniffer::SniffTLS(in);
  (void)core::sniffer::ReadClientHello(in);
  return 0;
}
