// The engine's client against the engine's server whose handshake messages are
// mutated before they are protected (tls_flight.h).
#include "fuzz/tls/tls_flight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunFlight(data, size, false);
  return 0;
}
