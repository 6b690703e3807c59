// The 2022 request parser on requests that a harness seals from the input
// under a fixed key, so the parser sees the input as plaintext: any header
// type, time stamp offset and length field, any variable header (destination,
// padding length, padding, payload), the chunks behind it, and a cut or a
// flipped byte anywhere. A request is either refused or gives a destination
// and payload that were sealed.
#include <algorithm>
#include <string>
#include <vector>

#include "core/transport/shadowsocks/ss2022.h"
#include "fuzz/socks/fuzz_conn.h"

namespace ss = core::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"};
  static const char* const kKeys[] = {"AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  if (size < 6) return 0;
  const size_t which = data[0] & 1;
  const uint8_t type = data[1] & 0x81 ? data[1] : 0;  // mostly the client type
  const int skew = static_cast<int8_t>(data[2]);
  const uint16_t lengthField = static_cast<uint16_t>(data[3] << 8 | data[4]);
  const uint8_t tamper = data[5];
  data += 6;
  size -= 6;
  const auto now = core::clock::WallTime(std::chrono::seconds(1700000000));
  auto method = *ss::Method2022::New(kMethods[which], kKeys[which], [now] { return now; });

  std::vector<uint8_t> salt(method->KeySize(), 0x5a);
  ss::AeadWriter w(method->SessionAead(salt), ss::k2022PayloadLimit);
  std::string stream(salt.begin(), salt.end());
  uint8_t fixed[ss::kRequestFixedSize];
  fixed[0] = type;
  const uint64_t ts = static_cast<uint64_t>(1700000000 + skew);
  for (int i = 0; i < 8; i++) fixed[1 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  // The length field says how long the variable header is; it is the input's
  // length unless the input asks for another.
  const size_t varLen = lengthField & 0x8000 ? std::min<size_t>(size, lengthField & 0x7fff) : size;
  const uint16_t field = lengthField & 0x4000 ? lengthField : static_cast<uint16_t>(varLen);
  fixed[9] = static_cast<uint8_t>(field >> 8);
  fixed[10] = static_cast<uint8_t>(field);
  std::vector<uint8_t> part(sizeof fixed + ss::kTagSize);
  w.SealNext(fixed, part.data());
  stream.append(part.begin(), part.end());
  part.resize(varLen + ss::kTagSize);
  w.SealNext(std::span(data, varLen), part.data());
  stream.append(part.begin(), part.end());
  // The rest of the input as chunks.
  std::vector<uint8_t> chunk(2 + 2 * ss::kTagSize + ss::k2022PayloadLimit);
  for (size_t off = varLen; off < size;) {
    const size_t n = std::min<size_t>(size - off, 1 + data[off] * 3u);
    const size_t sealed = w.SealChunk(std::span(data + off, n), chunk.data());
    stream.append(chunk.begin(), chunk.begin() + static_cast<long>(sealed));
    off += n;
  }
  if (tamper & 0x80) {
    stream.resize(stream.size() - std::min<size_t>(stream.size(), tamper & 0x3f));
  } else if (tamper & 0x40 && !stream.empty()) {
    stream[(tamper * 7919u) % stream.size()] ^= 1;
  }
  const std::string plain(reinterpret_cast<const char*>(data), size);

  auto owned = std::make_shared<const std::string>(std::move(stream));
  auto carrier = std::make_shared<fuzzing::InputConn>(owned, 1 + (tamper & 0x3f) * 300);
  auto conn = std::make_shared<ss::ServerConn2022>(carrier, method);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto dest = co_await conn->Handshake();
    if (!dest) co_return;
    // A destination comes from the sealed variable header.
    if (dest->Size() > varLen || plain.compare(0, dest->Size(), std::string(reinterpret_cast<const char*>(dest->Bytes().data()), dest->Size())) != 0) {
      __builtin_trap();
    }
    std::string got;
    std::vector<uint8_t> buf(1 + (tamper & 7) * 5000);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    // What is delivered was sealed: it ends the plaintext's variable header or
    // follows it.
    if (got.size() > plain.size() || plain.find(got) == std::string::npos) __builtin_trap();
    co_await conn->Write(std::span<const uint8_t>(buf.data(), std::min<size_t>(buf.size(), 100)));
  });
  return 0;
}
