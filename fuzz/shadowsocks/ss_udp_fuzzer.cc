// The datagram format on raw input and on input sealed under a fixed key: Unpack
// never reads or writes outside its buffers, opens what Pack sealed, and the
// address split that the server's datagram step makes stays inside the plaintext.
#include <vector>

#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/socks5/socks5.h"

namespace ss = core::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cipher = ss::PickCipher("aes-256-gcm", {}, "fuzz")->Aead();
  std::span<const uint8_t> in(data, size);
  // Raw input, out of place and in place.
  std::vector<uint8_t> out(65536);
  (void)ss::Unpack(out, in, *cipher);
  std::vector<uint8_t> copy(in.begin(), in.end());
  if (copy.size() >= cipher->SaltSize()) (void)ss::Unpack(std::span(copy).subspan(cipher->SaltSize()), copy, *cipher);

  // Sealed input: it opens to itself, and its address split stays inside it.
  std::vector<uint8_t> pkt(65536);
  auto packed = ss::Pack(pkt, in, *cipher);
  if (!packed) {
    if (size + cipher->SaltSize() + ss::kTagSize <= pkt.size()) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> sealed(packed->begin(), packed->end());
  auto opened = ss::Unpack(std::span(sealed).subspan(cipher->SaltSize()), sealed, *cipher);
  if (!opened || opened->size() != size || !std::equal(opened->begin(), opened->end(), data)) __builtin_trap();
  auto addr = core::socks5::SplitAddr(*opened);
  if (addr.size() > opened->size()) __builtin_trap();
  if (!addr.empty()) {
    (void)core::socks5::AddrString(addr);
    (void)core::socks5::AddrUDPAddr(addr);
  }
  return 0;
}
