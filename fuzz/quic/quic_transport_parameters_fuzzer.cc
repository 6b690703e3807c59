// Transport parameters as either side sends them; what parses encodes and parses
// again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/quic/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  if (size == 0) return 0;
  bool fromServer = (data[0] & 1) != 0;
  auto p = ParseTransportParameters(std::span<const uint8_t>(data + 1, size - 1), fromServer);
  if (!p.ok()) return 0;
  auto q = ParseTransportParameters(EncodeTransportParameters(*p), fromServer);
  if (!q.ok() || q->InitialMaxData != p->InitialMaxData || q->MaxIdleTimeoutMs != p->MaxIdleTimeoutMs ||
      q->InitialSourceConnectionID != p->InitialSourceConnectionID) {
    std::abort();
  }
  return 0;
}
