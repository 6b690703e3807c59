/*
 * Seals a byte stream into records with TLS-style headers and opens them again, in both directions
 * of one connection. CommonConn::Write cuts the plaintext, seals a chunk with its header as
 * associated data and passes it to Send; CommonConn::Read takes in one whole record, opens it and
 * keeps what the caller had no room for. Both ends must handle records in the same order, because
 * the nonces are counters that are not sent. With an XorConn beneath, headers also pass through a
 * running keystream whose position must match on both ends.
 */
#include "core/transport/vless/encryption/common.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/crypto/blake3.h"
#include "core/common/pool/alloc.h"
#include "core/transport/vless/encryption/handshake.h"

namespace core::vless::encryption {

const Nonce kMaxNonce = [] {
  Nonce n;
  n.fill(0xFF);
  return n;
}();

const Error ErrInvalidHeader = Error::New("invalid header");
const Error ErrNewHandshakeNeeded = Error::New("new handshake needed");
const Error ErrOpen = Error::New("cipher: message authentication failed");

// Sets cipher and key once per direction; later calls supply just the nonce. Both ciphers default
// to a 12-byte nonce in OpenSSL, so no length has to be set.
AEAD::AEAD(std::span<const uint8_t, 32> key, bool useAES) {
  const EVP_CIPHER* c = useAES ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, c, nullptr, key.data(), nullptr) != 1) {
    std::abort();  // only when libcrypto cannot allocate
  }
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void AEAD::IncreaseNonce() {
  // Carries from the last byte towards the first: an ending of 00 FF FF becomes 01 00 00.
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

void AEAD::Seal(uint8_t* out, const Nonce* n, ByteView plain, ByteView ad) {
  if (!n) {
    IncreaseNonce();
    n = &nonce;
  }
  int len = 0;
  // Null cipher and key arguments keep those set in the constructor; this call changes the nonce
  // alone.
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, n->data());
  if (!ad.empty()) EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(enc_, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kOverhead, out + plain.size());
}

Error AEAD::Open(uint8_t* out, const Nonce* n, ByteView sealed, ByteView ad) {
  if (!n) {
    IncreaseNonce();
    n = &nonce;
  }
  // Checked after the counter has moved, so a record too short to hold a tag still uses up one
  // nonce.
  if (sealed.size() < kOverhead) return ErrOpen;
  const size_t plainLen = sealed.size() - kOverhead;
  uint8_t tag[kOverhead];
  std::memcpy(tag, sealed.data() + plainLen, kOverhead);
  int len = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, n->data());
  if (!ad.empty()) EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (plainLen > 0) EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(plainLen));
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kOverhead, tag);
  // Plaintext is already in out before the tag is checked here, so a caller must discard out on an
  // error.
  if (EVP_DecryptFinal_ex(dec_, out + plainLen, &len) != 1) return ErrOpen;
  return {};
}

Bytes AEAD::Seal(const Nonce* n, ByteView plain, ByteView ad) {
  Bytes out(plain.size() + kOverhead);
  Seal(out.data(), n, plain, ad);
  return out;
}

Result<Bytes> AEAD::Open(const Nonce* n, ByteView sealed, ByteView ad) {
  // The size test keeps the subtraction from wrapping below zero; the inner Open then rejects the
  // short input itself.
  Bytes out(sealed.size() >= kOverhead ? sealed.size() - kOverhead : 0);
  if (Error e = Open(out.data(), n, sealed, ad)) return e;
  return out;
}

std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView material, bool useAES) {
  std::array<uint8_t, 32> key;
  crypto::Blake3DeriveKey(context, material, key);
  auto a = std::make_unique<AEAD>(key, useAES);
  OPENSSL_cleanse(key.data(), key.size());
  return a;
}

CTR::CTR(ByteView material, std::span<const uint8_t, 16> iv) {
  // An array rather than a string literal, so that no terminating zero becomes part of the
  // derivation context.
  static constexpr uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  std::array<uint8_t, 32> key;
  crypto::Blake3DeriveKey(kContext, material, key);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) std::abort();
  OPENSSL_cleanse(key.data(), key.size());
}

CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place and continues where the last call stopped, so bytes must arrive in stream order;
// 3 bytes and then 2 give the same result as 5 at once.
void CTR::XORKeyStream(uint8_t* p, size_t n) {
  int len = 0;
  if (n > 0) EVP_EncryptUpdate(ctx_, p, &len, p, static_cast<int>(n));
}

// The caller must pass at least 16 bytes of iv; the length is not checked here.
std::unique_ptr<CTR> NewCTR(ByteView material, ByteView iv) {
  return std::make_unique<CTR>(material, std::span<const uint8_t, 16>(iv.data(), 16));
}

// The body length includes the tag and must fit 16 bits. A full chunk gives 8192 + 16 = 8208,
// written as 20 10.
void EncodeHeader(uint8_t* h, size_t bodyLen) {
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<uint8_t>(bodyLen >> 8);
  h[4] = static_cast<uint8_t>(bodyLen);
}

std::string ListForm(ByteView b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

HeaderResult DecodeHeader(const uint8_t* h) {
  HeaderResult r;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) r.length = size_t{h[3]} << 8 | h[4];
  // A wrong prefix leaves length at 0, so this one range check rejects it as well.
  if (r.length < kMinRecord || r.length > kMaxRecord) {
    r.err = Errorf("%w: %v", ErrInvalidHeader, ListForm(ByteView(h, kHeaderSize)));
  }
  return r;
}

// ---- XorConn ----

XorConn::XorConn(network::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip,
                 size_t inSkip)
    : conn_(std::move(conn)), ctr_(std::move(ctr)), peerCTR_(std::move(peerCTR)), outSkip_(outSkip), inSkip_(inSkip) {}

// The skip and header counters belong to the caller and outlive the call, so a header may be split
// over several calls. After a header announcing 20 bytes, the next 20 pass untouched and the byte
// after them starts a new header.
void XorConn::Walk(std::span<uint8_t> p, size_t& skip, uint8_t* header, size_t& headerLen, CTR* ctr,
                   bool unmaskFirst) {
  size_t i = 0;
  while (i < p.size()) {
    if (skip > 0) {
      const size_t n = std::min(skip, p.size() - i);
      skip -= n;
      i += n;
      continue;
    }
    const size_t n = std::min(kHeaderSize - headerLen, p.size() - i);
    // The saved header must be the clear form, since its length is decoded below: copy after
    // unmasking, but before masking.
    if (unmaskFirst) {
      ctr->XORKeyStream(p.data() + i, n);
      std::memcpy(header + headerLen, p.data() + i, n);
    } else {
      std::memcpy(header + headerLen, p.data() + i, n);
      ctr->XORKeyStream(p.data() + i, n);
    }
    headerLen += n;
    i += n;
    if (headerLen == kHeaderSize) {
      skip = DecodeHeader(header).length;  // a bad header still gives its computed length
      headerLen = 0;
    }
  }
}

network::awaitable<network::IOResult> XorConn::WriteInPlace(std::span<uint8_t> p) {
  Walk(p, outSkip_, outHeader_, outHeaderLen_, ctr_.get(), false);
  network::IOResult r = co_await conn_->Write(p);
  if (r.err) co_return network::IOResult{0, r.err};
  co_return network::IOResult{p.size(), {}};
}

network::awaitable<network::IOResult> XorConn::Write(std::span<const uint8_t> p) {
  copy_.assign(p.begin(), p.end());
  network::IOResult r = co_await WriteInPlace(copy_);
  co_return r;
}

network::awaitable<network::IOResult> XorConn::Read(std::span<uint8_t> p) {
  network::IOResult r = co_await conn_->Read(p);
  if (r.n > 0) {
    // Bytes that lie wholly within the skip need no keystream. With inSkip_ at 16, a 16-byte read
    // passes, and CommonConn::Read can then install the keystream made from those bytes.
    if (!peerCTR_ && inSkip_ < r.n) {
      // A header arrived before its keystream exists: only a caller that reads past
      // the 0-RTT answer in one go gets here; the rest of the stream is lost.
      co_return network::IOResult{0, Error::New("vless encryption: header keystream not ready")};
    }
    Walk(p.first(r.n), inSkip_, inHeader_, inHeaderLen_, peerCTR_.get(), true);
  }
  co_return r;
}

// ---- CommonConn ----

namespace {
// The pooled work buffer of one write call.
struct PooledSlice {
  explicit PooledSlice(size_t n) : s(pool::Get(static_cast<int64_t>(n))) {}
  ~PooledSlice() { pool::Put(s); }
  pool::Slice s;
};
}  // namespace

// An XorConn masks p itself, which saves a copy; the caller must not rely on the contents of p
// afterwards.
network::awaitable<network::IOResult> CommonConn::Send(std::span<uint8_t> p) {
  if (auto* x = dynamic_cast<XorConn*>(conn_.get())) {
    network::IOResult r = co_await x->WriteInPlace(p);
    co_return r;
  }
  network::IOResult r = co_await conn_->Write(p);
  co_return r;
}

network::awaitable<network::IOResult> CommonConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  PooledSlice work(kMaxPlain + kHeaderSize + kOverhead);
  uint8_t* rec = work.s.data;
  for (size_t off = 0; off < p.size();) {
    const size_t chunk = std::min(kMaxPlain, p.size() - off);
    EncodeHeader(rec, chunk + kOverhead);
    // Tested before sealing, because Seal wraps the counter to zero.
    const bool rekey = aead->nonce == kMaxNonce;
    aead->Seal(rec + kHeaderSize, nullptr, p.subspan(off, chunk), ByteView(rec, kHeaderSize));
    const size_t recLen = kHeaderSize + chunk + kOverhead;
    // The new key is derived before Send, which may mask the header bytes in rec; the reader
    // derives its key from the unmasked record.
    if (rekey) aead = NewAEAD(ByteView(rec, recLen), unitedKey, useAES);
    off += chunk;
    network::IOResult r;
    // Joined into one buffer so that the pending bytes and the first record leave in a single
    // write.
    if (!preWrite.empty()) {
      Bytes all;
      all.reserve(preWrite.size() + recLen);
      all.insert(all.end(), preWrite.begin(), preWrite.end());
      all.insert(all.end(), rec, rec + recLen);
      preWrite.clear();
      r = co_await Send(all);
      helloPending_.store(false, std::memory_order_release);
    } else {
      r = co_await Send(std::span<uint8_t>(rec, recLen));
    }
    if (r.err) co_return network::IOResult{0, r.err};
  }
  co_return network::IOResult{p.size(), {}};
}

network::awaitable<network::IOResult> CommonConn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  // Without a peer key, the stream's first 16 bytes serve both as key derivation context and as
  // the header keystream's IV. Both must be in place before a header is read.
  if (!peerAEAD) {
    uint8_t first[16];
    network::IOResult r = co_await network::ReadFull(*conn_, first);
    if (r.err) co_return network::IOResult{0, r.err};
    peerAEAD = NewAEAD(first, unitedKey, useAES);
    if (auto* x = dynamic_cast<XorConn*>(conn_.get())) x->SetPeerCTR(NewCTR(unitedKey, first));
  }
  if (!peerPadding.empty()) {
    // The preset size of peerPadding says how many bytes to read. Opening it uses one counter
    // value, so it must come before the first record.
    network::IOResult r = co_await network::ReadFull(*conn_, peerPadding);
    if (r.err) co_return network::IOResult{0, r.err};
    Error e = peerAEAD->Open(peerPadding.data(), nullptr, peerPadding, {});
    if (e) co_return network::IOResult{0, e};
    Bytes().swap(peerPadding);
  }
  // Kept plaintext goes out before another record is read, which preserves stream order.
  if (inputOff_ < input_.size()) {
    const size_t n = std::min(p.size(), input_.size() - inputOff_);
    std::memcpy(p.data(), input_.data() + inputOff_, n);
    inputOff_ += n;
    if (inputOff_ == input_.size()) DropInput();
    co_return network::IOResult{n, {}};
  }
  uint8_t h[kHeaderSize];
  {
    network::IOResult r = co_await network::ReadFull(*conn_, h);
    if (r.err) co_return network::IOResult{0, r.err};
  }
  HeaderResult hr = DecodeHeader(h);
  if (hr.err) {
    // While client is set, a bad header counts as a refused ticket: the ticket is expired and the
    // caller told to start over. The first good header clears client, and later bad ones are
    // reported as they are.
    if (client && Is(hr.err, ErrInvalidHeader)) {
      client->ExpireTicketOf(unitedKey);
      co_return network::IOResult{0, ErrNewHandshakeNeeded};
    }
    co_return network::IOResult{0, hr.err};
  }
  client.reset();
  const size_t n = hr.length;
  // The buffer only grows, so n and not its size marks the end of the record.
  if (rawInput_.size() < n) rawInput_.resize(n);
  {
    network::IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(rawInput_.data(), n));
    if (r.err) co_return network::IOResult{0, r.err};
  }
  // Cannot wrap: DecodeHeader has refused lengths below 17, so at least one plaintext byte
  // remains.
  const size_t plainLen = n - kOverhead;
  const bool rekey = peerAEAD->nonce == kMaxNonce;
  Bytes record;
  // Copied before Open, which may decrypt over rawInput_.
  if (rekey) {  // the next key comes from the record as it travelled
    record.assign(h, h + kHeaderSize);
    record.insert(record.end(), rawInput_.begin(), rawInput_.begin() + static_cast<ptrdiff_t>(n));
  }
  const bool fits = plainLen <= p.size();
  uint8_t* dst = fits ? p.data() : rawInput_.data();
  Error e = peerAEAD->Open(dst, nullptr, ByteView(rawInput_.data(), n), ByteView(h, kHeaderSize));
  if (rekey) peerAEAD = NewAEAD(record, unitedKey, useAES);
  if (e) co_return network::IOResult{0, e};
  if (fits) co_return network::IOResult{plainLen, {}};
  std::memcpy(p.data(), rawInput_.data(), p.size());
  input_.assign(rawInput_.begin() + static_cast<ptrdiff_t>(p.size()),
                rawInput_.begin() + static_cast<ptrdiff_t>(plainLen));
  inputOff_ = 0;
  co_return network::IOResult{p.size(), {}};
}

}  // namespace core::vless::encryption
