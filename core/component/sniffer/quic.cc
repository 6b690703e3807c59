/*
 * Recovers a server name from the client's QUIC Initial datagrams as they pass through to the
 * wrapped sender. While the sniff is open, Send hands datagrams to ReadQuicData, which walks the
 * header, derives keys, unmasks the packet number and decrypts; ReadFrames then stores CRYPTO
 * bytes and tries to assemble the ClientHello. Success or a parse error leads to CloseSniff, which
 * returns the buffer and sets the event DoSniff waits on. lock_ guards the buffer, ranges, result
 * and closed flag, since Send, DoSniff and Close may run at once.
 */
#include "core/component/sniffer/quic.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::sniffer {

const Error ErrNotQUIC = Error::New("not QUIC");
const Error ErrNotQUICInitial = Error::New("not QUIC initial packet");

namespace {

// RFC 9001, section 5.2, and its draft 29.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

const Error ErrAuth = Error::New("cipher: message authentication failed");
// Also returned when HKDF fails in DeriveInitialKeys, not just for an AES setup failure.
const Error ErrKey = Error::New("crypto/aes: key setup failed");

constexpr auto kSniffWait = std::chrono::seconds(3);

// Fetched once, on first use, and then kept; a failed fetch leaves null, which DeriveInitialKeys
// checks.
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One HKDF step (extract or expand) with SHA-256 on a context that the caller
// owns, so that deriving a key set costs one context.
bool HkdfStep(EVP_KDF_CTX* ctx, int mode, std::span<const uint8_t> key, std::span<const uint8_t> saltOrInfo,
              std::span<uint8_t> out) {
  char digest[] = "SHA256";
  // Four settings and the end marker. The entries point at mode, digest and the caller's spans
  // rather than copying them, so all must live until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_reset(ctx);
  return ok;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, section 7.1) with an empty context.
bool ExpandLabel(EVP_KDF_CTX* ctx, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  // For "quic key" with a 16-byte output the bytes are 00 10, then 0e (6 + 8 = 14), then "tls13
  // quic key", then 00. A label may have at most 54 characters to fit.
  std::array<uint8_t, 64> info{};
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  for (char c : kPrefix) info[n++] = static_cast<uint8_t>(c);
  for (char c : label) info[n++] = static_cast<uint8_t>(c);
  info[n++] = 0;  // empty context
  return HkdfStep(ctx, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, std::span(info).first(n), out);
}

struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Encrypts the sample as a single AES block, so the caller must supply at least 16 bytes. Without
// padding, one block in gives exactly one block out.
Error HeaderMask(const std::array<uint8_t, 16>& hp, std::span<const uint8_t> sample, std::array<uint8_t, 16>& mask) {
  CipherCtx c;
  int outl = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
      EVP_EncryptUpdate(c.ctx, mask.data(), &outl, sample.data(), 16) != 1 || outl != 16) {
    return ErrKey;
  }
  return {};
}

// sealed is the ciphertext followed by a 16-byte tag, and out needs room for sealed.size() - 16
// bytes. What lands in out counts only once nil is returned, because the tag is verified in the
// last call.
Error OpenGCM(const InitialKeys& k, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (sealed.size() < 16) return ErrAuth;
  const size_t n = sealed.size() - 16;
  CipherCtx c;
  int outl = 0;
  // The cipher is chosen first without key or nonce, so that the nonce length can be set before
  // the nonce itself is loaded.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), nonce.data()) != 1) {
    return ErrKey;
  }
  // A null output marks the input as additional data, which must come before the ciphertext.
  if (EVP_DecryptUpdate(c.ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &outl, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + outl, &outl) != 1) {
    return ErrAuth;
  }
  return {};
}

// A bounded reader of the datagram or plaintext.
struct Reader {
  std::span<const uint8_t> b;
  size_t pos = 0;
  size_t Left() const { return b.size() - pos; }
  bool Byte(uint8_t& v) {
    if (pos >= b.size()) return false;
    v = b[pos++];
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    pos += static_cast<size_t>(n);
    return true;
  }
  // A variable-length integer (RFC 9000, section 16).
  bool Varint(uint64_t& v) {
    if (pos >= b.size()) return false;
    // The top two bits give the length, 1, 2, 4 or 8 bytes, and the rest is a big-endian value: 41
    // 02 takes two bytes and yields 0x0102, or 258. On short input pos stays put.
    const size_t len = size_t{1} << (b[pos] >> 6);
    if (Left() < len) return false;
    v = b[pos] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = v << 8 | b[pos + i];
    pos += len;
    return true;
  }
};

// A pooled scratch block, given back on every way out.
struct Scratch {
  explicit Scratch(size_t n) : s(pool::Get(static_cast<int64_t>(n))) {}
  ~Scratch() { (void)pool::Put(s); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  pool::Slice s;
};

}  // namespace

Result<InitialKeys> DeriveInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt;
  if (version == kQuicVersion1) {
    salt = kSaltV1;
  } else if (version == kQuicDraft29) {
    salt = kSaltDraft29;
  } else {
    return ErrNotQUIC;
  }
  // The connection ID and salt give a 32-byte secret, "client in" turns that into the client's
  // secret, and the key, IV and header key are expanded from it. Each output length comes from its
  // array: 16, 12 and 16 bytes.
  std::array<uint8_t, 32> initial{}, client{};
  InitialKeys k;
  EVP_KDF_CTX* ctx = Hkdf() != nullptr ? EVP_KDF_CTX_new(Hkdf()) : nullptr;
  const bool ok = ctx != nullptr && HkdfStep(ctx, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, initial) &&
                  ExpandLabel(ctx, initial, "client in", client) && ExpandLabel(ctx, client, "quic key", k.key) &&
                  ExpandLabel(ctx, client, "quic iv", k.iv) && ExpandLabel(ctx, client, "quic hp", k.hp);
  EVP_KDF_CTX_free(ctx);
  if (!ok) return ErrKey;
  return k;
}

Result<std::string> QuicSniffer::SniffData(std::span<const uint8_t> /*bytes*/) { return ErrUnsupported; }

// Built with make_shared because DoSniff calls shared_from_this.
constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replaceDomain) {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replaceDomain));
}

quicPacketSender::~quicPacketSender() {
  if (!buffer_.Empty()) (void)pool::Put(buffer_);
}

bool quicPacketSender::Closed() const {
  std::shared_lock lk(lock_);
  return closed_;
}

std::optional<std::string> quicPacketSender::SniffResult() const {
  std::shared_lock lk(lock_);
  return result_;
}

void quicPacketSender::CloseSniff() {
  std::unique_lock lk(lock_);
  // Repeated calls do nothing, so the buffer goes back once. Since closed_ changes under the lock,
  // a StoreCrypto that runs later sees it and takes no new buffer.
  if (closed_) return;
  closed_ = true;
  chClose_.Set();
  if (!buffer_.Empty()) (void)pool::Put(buffer_);
  buffer_ = {};
  ranges_.clear();
}

void quicPacketSender::Close() {
  sender_->Close();
  CloseSniff();
}

awaitable<void> quicPacketSender::Send(constant::PacketAdapterPtr packet) {
  // Only a shortcut; StoreCrypto checks closed_ again under the exclusive lock. The parse must
  // precede the forwarding, which moves the packet away.
  if (!Closed()) {
    if (Error err = ReadQuicData(packet->Data())) CloseSniff();
  }
  co_await sender_->Send(std::move(packet));
}

awaitable<Error> quicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  // Keeps this object alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (!chClose_.IsSet()) {
    auto [ctx, cancel] = WithTimeout(Background(), kSniffWait);
    Error waited = co_await chClose_.Wait(ctx);
    cancel();
    // A timeout ends the sniff too, so later datagrams are forwarded without parsing.
    if (waited) CloseSniff();
  }
  // Runs before metadata is moved into the wrapped call, which thus sees the sniffed host. Without
  // a result the metadata stays as it came.
  if (auto name = SniffResult(); name && replaceDomain_) replaceDomain_(metadata, *name);
  Error err = co_await sender_->DoSniff(std::move(metadata));
  co_return err;
}

Error quicPacketSender::ReadQuicData(std::span<const uint8_t> d) {
  Reader r{d};
  uint8_t first = 0;
  if (!r.Byte(first)) return ErrNotQUIC;
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return ErrNotQUICInitial;
  if (r.Left() < 4) return ErrNotQUIC;
  const uint32_t version = static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
                           static_cast<uint32_t>(d[3]) << 8 | d[4];
  r.pos += 4;
  if (version != kQuicVersion1 && version != kQuicDraft29) return ErrNotQUIC;
  uint8_t dcidLen = 0;
  if (!r.Byte(dcidLen) || dcidLen == 0) return ErrNotQUIC;
  const size_t dcidAt = r.pos;
  if (!r.Skip(dcidLen)) return ErrNotQUIC;
  if (((first >> 4) & 0x03) != 0) return {};  // not an Initial: ignored, the sniff stays open
  uint8_t scidLen = 0;
  uint64_t tokenLen = 0, length = 0;
  if (!r.Byte(scidLen) || !r.Skip(scidLen) || !r.Varint(tokenLen) || tokenLen > d.size() || !r.Skip(tokenLen) ||
      !r.Varint(length)) {
    return ErrNotQUIC;
  }
  const size_t pnOffset = r.pos;
  auto keys = DeriveInitialKeys(version, d.subspan(dcidAt, dcidLen));
  if (!keys.ok()) return keys.error();
  // The sample starts 4 bytes past the packet number's offset, whatever that number's real length,
  // and is 16 bytes long.
  if (d.size() < pnOffset + 20) return ErrNotQUIC;
  std::array<uint8_t, 16> mask{};
  if (Error err = HeaderMask(keys->hp, d.subspan(pnOffset + 4, 16), mask)) return err;
  // Only the low four bits are masked. A plain first byte of 0xc1 gives a 2-byte packet number.
  const uint8_t plainFirst = first ^ (mask[0] & 0x0f);
  const size_t pnLen = static_cast<size_t>(plainFirst & 0x03) + 1;
  const size_t hdrLen = pnOffset + pnLen;
  // length covers the packet number, ciphertext and tag. Testing it against d.size() first keeps
  // pnOffset + length from wrapping; bytes past packetEnd are left alone.
  if (length > d.size() || d.size() < pnOffset + length || pnOffset + length < hdrLen) return ErrNotQUIC;
  const size_t packetEnd = pnOffset + static_cast<size_t>(length);
  // The additional data is the header with its protection removed, so it is rebuilt in a copy and
  // the forwarded datagram stays untouched.
  Scratch header(hdrLen);
  std::memcpy(header.s.data, d.data(), hdrLen);
  header.s.data[0] = plainFirst;
  std::array<uint8_t, 12> nonce = keys->iv;
  for (size_t i = 0; i < pnLen; ++i) {
    header.s.data[pnOffset + i] ^= mask[1 + i];
    // The packet number is xored into the tail of the IV: with pnLen 2, into bytes 10 and 11.
    nonce[12 - pnLen + i] ^= header.s.data[pnOffset + i];
  }
  const std::span<const uint8_t> sealed = d.subspan(hdrLen, packetEnd - hdrLen);
  Scratch plain(sealed.size());
  if (Error err = OpenGCM(*keys, nonce, std::span(header.s.data, hdrLen), sealed, std::span(plain.s.data, sealed.size())))
    return err;
  const size_t plainLen = sealed.size() >= 16 ? sealed.size() - 16 : 0;
  return ReadFrames(std::span<const uint8_t>(plain.s.data, plainLen));
}

Error quicPacketSender::ReadFrames(std::span<const uint8_t> plain) {
  if (Error err = HandleFrames(plain)) return err;
  return TryAssemble();
}

Error quicPacketSender::HandleFrames(std::span<const uint8_t> plain) {
  Reader r{plain};
  while (true) {
    while (r.Left() > 0 && plain[r.pos] == 0) ++r.pos;  // PADDING
    if (r.Left() == 0) break;
    if (Closed()) return {};
    uint64_t type = 0;
    if (!r.Varint(type)) return ErrUnexpectedEOF;
    uint64_t a = 0, b = 0, c = 0;
    switch (type) {
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        uint64_t ranges = 0;
        if (!r.Varint(a) || !r.Varint(b) || !r.Varint(ranges) || !r.Varint(c)) return ErrUnexpectedEOF;
        for (uint64_t i = 0; i < ranges; ++i) {
          if (!r.Varint(a) || !r.Varint(b)) return ErrUnexpectedEOF;
        }
        if (type == 0x03 && (!r.Varint(a) || !r.Varint(b) || !r.Varint(c))) return ErrUnexpectedEOF;
        break;
      }
      case 0x06: {  // CRYPTO
        if (!r.Varint(a) || !r.Varint(b) || b > r.Left()) return ErrUnexpectedEOF;
        // Subtracting keeps the test free of overflow: offset 16380 with 8 bytes fails, as 8 > 4.
        // It also guarantees that StoreCrypto's copy fits the buffer.
        if (a > kQuicCryptoMax || b > kQuicCryptoMax - a) return network::ErrShortBuffer;
        // An empty frame far ahead would otherwise raise buffer_.len and add a range of its own.
        if (b > 0) {
          if (Error err = StoreCrypto(a, plain.subspan(r.pos, static_cast<size_t>(b)))) return err;
        }
        r.pos += static_cast<size_t>(b);
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE
        if (!r.Varint(a) || !r.Varint(b) || !r.Varint(c) || !r.Skip(c)) return ErrUnexpectedEOF;
        break;
      default:
        return ErrNotQUICInitial;
    }
  }
  return {};
}

Error quicPacketSender::StoreCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock lk(lock_);
  if (closed_) return {};
  if (buffer_.Empty()) {
    buffer_ = pool::Get(static_cast<int64_t>(kQuicCryptoMax));
    buffer_.len = 0;
  }
  const size_t start = static_cast<size_t>(offset), end = start + data.size();
  if (buffer_.len < end) buffer_.len = end;
  if (!data.empty()) std::memcpy(buffer_.data + start, data.data(), data.size());
  ranges_.emplace_back(start, end);
  // Sorted by start, one pass folds each range into the last kept one when it overlaps or touches
  // it: [0,60) and [40,70) become [0,70), while [0,50) and [51,90) stay apart. Resent data thus
  // adds no lasting entry.
  std::sort(ranges_.begin(), ranges_.end());
  size_t out = 0;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    if (ranges_[i].first <= ranges_[out].second) {
      ranges_[out].second = std::max(ranges_[out].second, ranges_[i].second);
    } else {
      ranges_[++out] = ranges_[i];
    }
  }
  ranges_.resize(out + 1);
  return {};
}

Error quicPacketSender::TryAssemble() {
  Result<std::string> name = ErrNoClue;
  {
    // The shared lock stays held through ReadClientHello, so CloseSniff can't give the buffer back
    // during the read.
    std::shared_lock lk(lock_);
    if (closed_ || ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != buffer_.len ||
        buffer_.len <= 4) {
      return {};
    }
    // Bytes 2 and 3 hold the low 16 bits of the message length, without the 4-byte header: 01 28
    // means 296, so 300 bytes must be present. Otherwise the sniff stays open.
    const size_t msgLen = static_cast<size_t>(buffer_.data[2]) << 8 | buffer_.data[3];
    if (msgLen + 4 != buffer_.len) return {};
    name = ReadClientHello(std::span<const uint8_t>(buffer_.data, buffer_.len));
  }
  if (!name.ok()) return name.error();
  {
    std::unique_lock lk(lock_);
    // Stored before CloseSniff sets the event, so that a woken DoSniff finds the name.
    result_ = std::move(*name);
  }
  CloseSniff();
  return {};
}

}  // namespace core::sniffer
