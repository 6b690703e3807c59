// Control data of a received message (as recvmsg hands it over) through the parser;
// a message cut by the segment size it reports always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/quic/udp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  ReceiveControl rc = ParseReceiveControl({data, size});
  if (!rc.HasTOS && rc.TOS != 0) std::abort();
  constexpr size_t kLen = 65535;
  size_t seg = rc.SegmentSize > 0 && rc.SegmentSize < kLen ? rc.SegmentSize : kLen;
  size_t pieces = 0;
  for (size_t off = 0; off < kLen; off += seg) pieces++;
  if (pieces == 0 || pieces > kLen) std::abort();
  return 0;
}
