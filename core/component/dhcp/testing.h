// Test fixtures: DHCP replies as a server would send them.
#pragma once

#include <cstdint>
#include <vector>

namespace core::dhcp::testing {

// A BOOTREPLY for xid offering 10.77.0.60, with the magic cookie and then the given
// raw options (no end mark added).
inline std::vector<uint8_t> RawReply(uint32_t xid, const std::vector<uint8_t>& options) {
  std::vector<uint8_t> b(240, 0);
  b[0] = 2;  // BOOTREPLY
  b[1] = 1;  // Ethernet
  b[2] = 6;
  b[4] = uint8_t(xid >> 24);
  b[5] = uint8_t(xid >> 16);
  b[6] = uint8_t(xid >> 8);
  b[7] = uint8_t(xid);
  b[10] = 0x80;  // broadcast
  b[16] = 10, b[17] = 77, b[18] = 0, b[19] = 60;
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  b.insert(b.end(), options.begin(), options.end());
  return b;
}

}  // namespace core::dhcp::testing
