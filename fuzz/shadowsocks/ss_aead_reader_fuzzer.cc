// The AEAD stream reader on streams that a harness seals from the input under a
// fixed key: chunks with any length field (zero, masked high bits, longer than
// the bytes that follow), tampered bytes and a cut at any point. What the
// reader delivers must be a prefix of the payloads sealed, in order.
#include <algorithm>
#include <string>
#include <vector>

#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "fuzz/socks/fuzz_conn.h"

namespace ss = core::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cipher = [] {
    const char* names[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};
    std::vector<std::shared_ptr<const ss::AeadCipher>> out;
    for (const char* n : names) out.push_back(ss::PickCipher(n, {}, "fuzz")->Aead());
    return out;
  }();
  if (size < 3) return 0;
  const auto& c = cipher[data[0] % cipher.size()];
  const size_t readSize = 1 + data[1] * 67;
  const uint8_t tamper = data[2];
  data += 3;
  size -= 3;

  std::vector<uint8_t> salt(c->SaltSize(), 0x5a);
  auto aead = std::move(*c->Encrypter(salt));
  std::vector<uint8_t> nonce(aead->NonceSize(), 0);
  std::string stream(salt.begin(), salt.end());
  std::string sent;  // the payloads of the chunks sealed whole
  size_t off = 0;
  while (off + 2 <= size) {
    const uint16_t field = static_cast<uint16_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    const size_t want = field & ss::kPayloadLimit;
    const size_t n = std::min(want, size - off);
    uint8_t len[2] = {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
    std::vector<uint8_t> part(2 + ss::kTagSize);
    aead->Seal(part.data(), nonce, len);
    ss::IncrementNonce(nonce);
    stream.append(part.begin(), part.end());
    if (want == 0) break;  // the reader stops at a zero chunk
    part.resize(n + ss::kTagSize);
    aead->Seal(part.data(), nonce, std::span(data + off, n));
    ss::IncrementNonce(nonce);
    stream.append(part.begin(), part.end());
    if (n == want) sent.append(reinterpret_cast<const char*>(data + off), n);
    off += n;
  }
  if (tamper & 0x80) {
    stream.resize(stream.size() - std::min<size_t>(stream.size(), tamper & 0x3f));
  } else if (tamper & 0x40 && stream.size() > 0) {
    stream[(tamper * 7919u) % stream.size()] ^= 1;
  }

  auto owned = std::make_shared<const std::string>(std::move(stream));
  auto carrier = std::make_shared<fuzzing::InputConn>(owned, 1 + (tamper & 0x3f) * 300);
  auto conn = std::make_shared<ss::AeadConn>(carrier, c);
  std::string got;
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    std::vector<uint8_t> buf(readSize);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
  });
  // Tampering never yields bytes that were not sealed: what is delivered is a
  // prefix of the payloads sealed whole (a cut or a flip only ends it early).
  if (got.size() > sent.size() || sent.compare(0, got.size(), got) != 0) __builtin_trap();
  return 0;
}
