// Test fixtures for QUIC: client Initial packets sealed as RFC 9001 says
// (4-byte packet number, PADDING to the datagram size), written independently
// of the sniffer's parser.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/sniffer/quic.h"

namespace core::sniffer::testing {

inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline const std::vector<uint8_t> kRfcDcid = Hex("8394c8f03e515708");

// A frame list as a client would send it.
struct Frames {
  std::vector<uint8_t> b;
  static void Varint(std::vector<uint8_t>& out, uint64_t v) {
    if (v < 64) {
      out.push_back(static_cast<uint8_t>(v));
    } else if (v < 16384) {
      out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(static_cast<uint8_t>(0x80 | v >> 24));
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  Frames& Crypto(uint64_t offset, std::span<const uint8_t> data) {
    b.push_back(0x06);
    Varint(b, offset);
    Varint(b, data.size());
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  Frames& Ping() {
    b.push_back(0x01);
    return *this;
  }
  Frames& Ack() {  // largest 5, delay 0, one extra range, first range 1, gap 0 len 0
    b.insert(b.end(), {0x02, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00});
    return *this;
  }
  Frames& Raw(std::vector<uint8_t> raw) {
    b.insert(b.end(), raw.begin(), raw.end());
    return *this;
  }
};

struct PacketOpts {
  uint32_t version = kQuicVersion1;
  uint8_t type = 0;  // 0 Initial, 2 Handshake
  std::vector<uint8_t> dcid = kRfcDcid;
  uint32_t pn = 2;
  size_t pad = 1200;  // datagram size to pad to with PADDING frames
  std::vector<uint8_t> trailing = {};  // bytes after the packet (a coalesced packet)
};

// Seals frames into a client Initial as RFC 9001 describes (4-byte packet
// number), independently of the sniffer's parser.
inline std::vector<uint8_t> Seal(const Frames& frames, const PacketOpts& o = {}) {
  auto keys = DeriveInitialKeys(o.version == 0x6b3343cf ? kQuicVersion1 : o.version, o.dcid).value();
  std::vector<uint8_t> hdr{static_cast<uint8_t>(0xc0 | o.type << 4 | 0x03)};
  for (int s = 24; s >= 0; s -= 8) hdr.push_back(static_cast<uint8_t>(o.version >> s));
  hdr.push_back(static_cast<uint8_t>(o.dcid.size()));
  hdr.insert(hdr.end(), o.dcid.begin(), o.dcid.end());
  hdr.push_back(0);  // empty source connection ID
  if (o.type == 0) hdr.push_back(0);  // no token
  std::vector<uint8_t> plain = frames.b;
  const size_t fixed = hdr.size() + 2 + 4 + 16;
  if (o.pad > fixed + plain.size()) plain.resize(o.pad - fixed, 0);
  const size_t length = 4 + plain.size() + 16;
  hdr.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  hdr.push_back(static_cast<uint8_t>(length));
  const size_t pnOffset = hdr.size();
  for (int s = 24; s >= 0; s -= 8) hdr.push_back(static_cast<uint8_t>(o.pn >> s));
  std::array<uint8_t, 12> nonce = keys.iv;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= hdr[pnOffset + i];
  std::vector<uint8_t> sealed(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &outl, hdr.data(), static_cast<int>(hdr.size()));
  EVP_EncryptUpdate(c, sealed.data(), &outl, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, sealed.data() + outl, &outl);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
  std::vector<uint8_t> pkt = hdr;
  pkt.insert(pkt.end(), sealed.begin(), sealed.end());
  std::array<uint8_t, 16> mask{};
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, mask.data(), &outl, pkt.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pnOffset + i] ^= mask[1 + i];
  pkt.insert(pkt.end(), o.trailing.begin(), o.trailing.end());
  return pkt;
}

}  // namespace core::sniffer::testing
