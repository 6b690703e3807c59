// The datagram formats (AEAD, stream, none) on raw input and on input sealed
// under a fixed key: opening never reads or writes outside the datagram, what
// was sealed opens to itself, and the address split that the server's datagram
// step makes stays inside the plaintext.
#include <algorithm>
#include <vector>

#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/socks5/socks5.h"

namespace ss = core::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ciphers = [] {
    std::vector<ss::Cipher> out;
    for (const char* n : {"aes-256-gcm", "xchacha20-ietf-poly1305", "aes-128-ctr", "rc4-md5", "chacha20", "dummy"}) {
      out.push_back(*ss::PickCipher(n, {}, "fuzz"));
    }
    return out;
  }();
  if (size < 1) return 0;
  const ss::Cipher& c = ciphers[data[0] % ciphers.size()];
  std::span<const uint8_t> in(data + 1, size - 1);

  // Raw input, opened in place.
  std::vector<uint8_t> copy(in.begin(), in.end());
  auto raw = c.OpenPacket(copy);
  if (raw && (raw->data() < copy.data() || raw->data() + raw->size() > copy.data() + copy.size())) __builtin_trap();

  // Sealed input: it opens to itself, and its address split stays inside it.
  std::vector<uint8_t> pkt(65536);
  auto packed = c.SealPacket(pkt, in);
  if (!packed) return 0;
  std::vector<uint8_t> sealed(packed->begin(), packed->end());
  auto opened = c.OpenPacket(sealed);
  if (!opened || opened->size() != in.size() || !std::equal(opened->begin(), opened->end(), in.begin())) __builtin_trap();
  auto addr = core::socks5::SplitAddr(*opened);
  if (addr.size() > opened->size()) __builtin_trap();
  if (!addr.empty()) {
    (void)core::socks5::AddrString(addr);
    (void)core::socks5::AddrUDPAddr(addr);
  }
  return 0;
}
