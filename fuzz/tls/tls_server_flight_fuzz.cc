// The engine's server against the engine's client whose handshake messages (the
// hello included) are mutated before they are protected (tls_flight.h).
#include "fuzz/tls/tls_flight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunFlight(data, size, true);
  return 0;
}
