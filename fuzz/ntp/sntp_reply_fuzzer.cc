// SNTP reply datagrams: the first 8 bytes are the origin the request carried, the rest
// the reply; an accepted reply's time stamps are converted as the exchange does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ntp/service/sntp.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t origin = 0;
  for (int i = 0; i < 8; ++i) origin = (origin << 8) | data[i];
  ntp::Reply reply;
  Error err;
  if (ntp::CheckReply(std::span<const uint8_t>(data + 8, size - 8), origin, reply, err) == ntp::ReplyCheck::Accepted) {
    (void)ntp::FromNTPTime(reply.receive);
    (void)ntp::DurationText(ntp::FromNTPTime(reply.transmit) - ntp::FromNTPTime(reply.receive));
  }
  return 0;
}
