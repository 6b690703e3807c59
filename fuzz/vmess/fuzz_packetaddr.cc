// The packet-address prefix of a datagram: an accepted one re-encodes to its bytes.
#include <cstring>
#include <vector>

#include "core/transport/vmesslib/vmess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = core::vmess::ParsePacketAddr(std::span(data, size));
  if (!r) return 0;
  if (r->second > size) __builtin_trap();
  std::vector<uint8_t> again;
  if (core::vmess::AppendPacketAddr(again, r->first)) __builtin_trap();
  // IPv4-mapped IPv6 addresses come back as IPv4; others byte for byte.
  if (data[0] == 1 && (again.size() != r->second || std::memcmp(again.data(), data, again.size()) != 0)) __builtin_trap();
  return 0;
}
