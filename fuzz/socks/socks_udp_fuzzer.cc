/*
 * Decodes the input as a SOCKS5 UDP packet and traps unless encoding the parts again gives the
 * same length.
 */
#include "core/transport/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = core::socks5::DecodeUDPPacket(std::span(data, size));
  if (!p.err) {
    (void)core::socks5::AddrString(p.addr);
    (void)core::socks5::AddrUDPAddr(p.addr);
    auto enc = core::socks5::EncodeUDPPacket(p.addr, p.payload);
    if (!enc.ok() || enc->size() != size) __builtin_trap();
  }
  return 0;
}
