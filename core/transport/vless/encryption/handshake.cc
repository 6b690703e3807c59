/*
 * Parses the settings strings of both ends and runs the client and server halves of a handshake
 * that yields a keyed CommonConn. The configured keys form a chained relay section whose last
 * shared secret protects the opening messages; a fresh ML-KEM plus X25519 exchange adds a second
 * secret, and both joined become the connection key. The server can issue a ticket that lets a
 * later handshake skip the fresh exchange. An instance is initialised once, before handshakes, and
 * its ticket state is guarded by a mutex. The two Handshake coroutines mirror each other, so
 * seals, opens and key derivations must stay in matching order.
 */
#include "core/transport/vless/encryption/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "core/common/crypto/blake3.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/component/tls/engine/mlkem.h"

namespace core::vless::encryption {

namespace mlkem = tls::engine::mlkem;
namespace rt = core::runtime;

const Error Err0RTTNotAllowed = Error::New("0-RTT is not allowed");
const Error ErrReplayDetected = Error::New("replay detected");
const Error ErrExpiredTicket = Error::New("expired ticket");

namespace {

constexpr size_t kClientPlain = kMLKEMEncapsulationKeySize + kX25519Size;  // 1216
constexpr size_t kClientSealed = kClientPlain + kOverhead;                // 1232
constexpr size_t kServerPlain = kMLKEMCiphertextSize + kX25519Size;       // 1120
constexpr size_t kServerSealed = kServerPlain + kOverhead;                // 1136
constexpr size_t kSealedLength = 2 + kOverhead;                           // 18
constexpr size_t kSealedTicket = 16 + kOverhead;                          // 32

uint64_t RandUint64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    v = gen();
  }
  return v;
}
// Uniform in [0, n), n > 0.
uint64_t RandBelow(uint64_t n) {
  // Rejection sampling: limit is a multiple of n, so v % n has no bias. With n = 100, UINT64_MAX %
  // 100 is 15, so the top 16 values are discarded and drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = RandUint64();
    if (v < limit) return v % n;
  }
}

void RandFill(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(RandUint64());
  }
}

// Big-endian, 16 bits: 1232 becomes 04 D0. Higher bits are dropped, so n must not exceed 65535.
void PutLength(uint8_t* p, size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n);
}
size_t GetLength(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }

// The views point into the caller's text, which must outlive them. Empty pieces are kept: "a..b"
// gives three pieces and an empty string gives one empty piece, so the result has at least one
// element.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s));
  }
  // from_chars stops at the first foreign character, so p must have reached the end; otherwise
  // "12x" would pass as 12. An empty string or a leading plus sign fails here too.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s));
  }
  return v;
}

// Writes buf in pieces: the first `first` bytes plus the first drawn length, then
// each further drawn length, with the drawn pauses between pieces.
network::awaitable<Error> SendInPieces(network::ConnPtr conn, ByteView buf, size_t first, PaddingDraw pd) {
  size_t off = 0;
  // Runs at least once, so the message goes out even if no lengths were drawn. With lengths 500
  // and 200 and one gap, the first write carries first + 500 bytes and, after the pause, the
  // second carries 200. A zero length skips the write but still waits for its gap.
  for (size_t k = 0; k < std::max<size_t>(pd.lens.size(), 1); k++) {
    size_t n = k < pd.lens.size() ? pd.lens[k] : 0;
    if (k == 0) n += first;
    n = std::min(n, buf.size() - off);
    if (n > 0) {
      network::IOResult r = co_await conn->Write(buf.subspan(off, n));
      if (r.err) co_return r.err;
      off += n;
    }
    if (k + 1 < pd.lens.size() && k < pd.gaps.size() && pd.gaps[k].count() > 0) co_await rt::Sleep(pd.gaps[k]);
  }
  if (off < buf.size()) {  // never with a consistent draw; keeps the message whole
    network::IOResult r = co_await conn->Write(buf.subspan(off));
    if (r.err) co_return r.err;
  }
  co_return Error{};
}

// The padding of a handshake message at p (total bytes): the sealed length of the
// rest (total - 18), then total - 34 sealed zero bytes.
void SealPadding(AEAD& a, uint8_t* p, size_t total) {
  // total must be at least 34 or the subtractions wrap around; ParsePadding and the built-in
  // values guarantee a larger first length. For total 111 the length field says 93, which covers
  // 77 zero bytes and their 16-byte tag.
  uint8_t len[2];
  PutLength(len, total - kSealedLength);
  a.Seal(p, nullptr, len, {});
  std::memset(p + kSealedLength, 0, total - kSealedLength - kOverhead);
  a.Seal(p + kSealedLength, nullptr, ByteView(p + kSealedLength, total - kSealedLength - kOverhead), {});
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Wipes a secret buffer when the scope ends.
struct Wipe {
  // A bare pointer: the buffer must outlive the guard and must not reallocate. Declaring the guard
  // right after its buffer ensures this order of destruction, and early co_return paths are
  // covered as well.
  uint8_t* p;
  size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

// ---- padding ----

int64_t randBetween(int64_t a, int64_t b) {
  // The upper bound is excluded unless both are equal: 35 and 35 give 35, while 50 and 100 give 50
  // to 99. This return also keeps a zero span away from RandBelow. The bounds may come in either
  // order.
  if (a == b) return a;
  const int64_t lo = std::min(a, b);
  const uint64_t span = static_cast<uint64_t>(std::max(a, b)) - static_cast<uint64_t>(lo);
  return lo + static_cast<int64_t>(RandBelow(span));
}

// Dot-separated parts alternate between a length and a gap, each written probability-min-max.
// "100-111-1111.75-0-111.50-0-3333" gives the lengths {100, 111, 1111} and {50, 0, 3333} with the
// gap {75, 0, 111} between them. Empty text leaves both lists empty, and CreatPadding then uses
// its built-in values. As '-' is the separator, a negative number cannot be written.
Error ParsePadding(std::string_view text, std::vector<PaddingPart>& lens, std::vector<PaddingPart>& gaps) {
  if (text.empty()) return {};
  int64_t maxLen = 0;
  auto parts = Split(text, '.');
  for (size_t i = 0; i < parts.size(); i++) {
    auto fields = Split(parts[i], '-');
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) {
      return Error::New("invalid padding lenth/gap parameter: " + std::string(parts[i]));
    }
    PaddingPart part;
    int64_t* dst[3] = {&part.p, &part.min, &part.max};
    for (int f = 0; f < 3; f++) {
      auto v = ParseInt(fields[f]);
      if (!v) return v.error();
      *dst[f] = *v;
    }
    // The first part has to be drawn every time and leave room for what SealPadding writes: an
    // 18-byte sealed length plus a 16-byte tag make 34 bytes before any zero byte.
    if (i == 0 && (part.p < 100 || part.min < 35 || part.max < 35)) {
      return Error::New("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
      lens.push_back(part);
      maxLen += std::max(part.min, part.max);
      // The length field holds total - 18 in 16 bits, and 65553 - 18 = 65535.
      if (maxLen > 65553) return Error::New("total padding length must not be larger than 65553");
    } else {
      gaps.push_back(part);
    }
  }
  return {};
}

PaddingDraw CreatPadding(const std::vector<PaddingPart>& lensIn, const std::vector<PaddingPart>& gapsIn) {
  static const std::vector<PaddingPart> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingPart> kGaps = {{75, 0, 111}};
  // The lengths decide for the gaps too, so the built-in lengths and gaps are used as a set.
  const bool defaults = lensIn.empty();
  const auto& lens = defaults ? kLens : lensIn;
  const auto& gaps = defaults ? kGaps : gapsIn;
  auto draw = [](const PaddingPart& p) -> int64_t {
    // r is 0 to 99, so a part with p = 100 is drawn every time. A part that misses its draw counts
    // as 0, which SendInPieces treats as no bytes or no pause.
    const int64_t r = static_cast<int64_t>(RandBelow(100));
    return p.p < r ? 0 : randBetween(p.min, p.max);
  };
  PaddingDraw d;
  for (const auto& p : lens) {
    const size_t n = static_cast<size_t>(std::max<int64_t>(draw(p), 0));
    d.lens.push_back(n);
    d.total += n;
  }
  for (const auto& p : gaps) d.gaps.emplace_back(std::max<int64_t>(draw(p), 0));
  return d;
}

bool HasHardwareAESGCM() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // GCM needs both: aes for the cipher rounds and pclmul for the carry-less multiplication behind
  // its tag. Builds for other processors report false.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

// ---- X25519 ----

Result<X25519Key> X25519Key::Generate() {
  uint8_t priv[32];
  RandFill(priv, sizeof priv);
  auto k = FromPrivate(priv);
  OPENSSL_cleanse(priv, sizeof priv);
  return k;
}

Result<X25519Key> X25519Key::FromPrivate(ByteView priv) {
  if (priv.size() != 32) return Error::New("crypto/ecdh: invalid private key size");
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!p) return Error::New("crypto/ecdh: invalid private key");
  X25519Key k;
  // k owns the handle before the public key is read, so its destructor frees it if that step
  // fails.
  k.pkey_ = p;
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(p, k.pub_.data(), &n) != 1 || n != 32) return Error::New("crypto/ecdh: no public key");
  return k;
}

X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
  if (this != &o) {
    // The old handle is released before the new one is taken, and the source is nulled so that the
    // two destructors do not free the same key. Freeing a null handle does nothing in OpenSSL.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    pkey_ = o.pkey_;
    pub_ = o.pub_;
    o.pkey_ = nullptr;
  }
  return *this;
}

X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::array<uint8_t, 32>> X25519Key::ECDH(ByteView peer) const {
  static const Error kLowOrder = Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  if (peer.size() != 32) return Error::New("crypto/ecdh: invalid public key");
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  if (!pub) return Error::New("crypto/ecdh: invalid public key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_), nullptr);
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  // An all-zero result comes from a low-order peer point and would not depend on our private key,
  // so it is refused. A failed derive step ends in the same error, and the output is wiped in both
  // cases.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (!ok || acc == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return kLowOrder;
  }
  return out;
}

// ---- values ----

namespace {
// third is a view into the parsed string and is valid no longer than that string. The client reads
// it as 0rtt or 1rtt, the server as a ticket lifetime.
struct Value {
  uint32_t mode = 0;
  std::string_view third;
  std::vector<Bytes> keys;
  std::string padding;
};

// Expects the scheme name, the mode, the third item, then keys and padding parts in any mix.
// Malformed input returns bad, and server selects which key sizes are accepted. A value without a
// key passes here and is refused by Init.
Result<Value> ParseValue(std::string_view v, const Error& bad, bool server) {
  auto items = Split(v, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return bad;
  Value out;
  if (items[1] == "native") {
    out.mode = 0;
  } else if (items[1] == "xorpub") {
    out.mode = 1;
  } else if (items[1] == "random") {
    out.mode = 2;
  } else {
    return bad;
  }
  out.third = items[2];
  std::vector<std::string_view> padding;
  for (size_t i = 3; i < items.size(); i++) {
    // Length tells keys from padding: a 32-byte key takes 43 base64 characters, while a part such
    // as 100-111-1111 has 12. Key order is kept because both ends walk the relay section in that
    // order.
    if (items[i].size() >= 20) {
      auto d = utils::DecodeRawURLBase64(items[i]);
      if (!d) return bad;
      const size_t n = d->size();
      const bool ok = server ? (n == kX25519Size || n == kMLKEMSeedSize) : (n == kX25519Size || n == kMLKEMEncapsulationKeySize);
      if (!ok) return bad;
      out.keys.emplace_back(d->begin(), d->end());
      OPENSSL_cleanse(d->data(), d->size());
    } else {
      padding.push_back(items[i]);
    }
  }
  // Puts back the dots that Split removed, since ParsePadding splits on them again.
  for (size_t i = 0; i < padding.size(); i++) {
    if (i) out.padding += '.';
    out.padding += padding[i];
  }
  return out;
}
}  // namespace

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view value) {
  // Success with a null pointer, so callers must test the pointer as well as the error.
  if (value.empty() || value == "none") return std::shared_ptr<ClientInstance>();
  const Error bad = Errorf("invaild vless encryption value: %s", std::string(value));
  auto v = ParseValue(value, bad, false);
  if (!v) return v.error();
  uint32_t seconds = 0;
  if (v->third == "0rtt") {
    // Serves as a switch: Handshake tests it for non-zero, and the lifetime itself comes from the
    // server's ticket.
    seconds = 1;
  } else if (v->third != "1rtt") {
    return bad;
  }
  auto c = std::make_shared<ClientInstance>();
  if (Error e = c->Init(std::move(v->keys), v->mode, seconds, v->padding)) return Errorf("failed to use encryption: %w", e);
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view value) {
  if (value.empty() || value == "none") return std::shared_ptr<ServerInstance>();
  const Error bad = Errorf("invaild vless decryption value: %s", std::string(value));
  auto v = ParseValue(value, bad, true);
  if (!v) return v.error();
  std::string_view life = v->third;
  // "600s" gives from = 600 and to = 0, "100-500s" gives 100 and 500, and "0s" leaves both at 0,
  // which turns tickets off.
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  int64_t from = 0, to = 0;
  const size_t dash = life.find('-');
  auto f = ParseInt(life.substr(0, dash));
  if (!f || *f < 0) return bad;
  from = *f;
  if (dash != std::string_view::npos) {
    auto t = ParseInt(life.substr(dash + 1));
    if (!t || *t < 0) return bad;
    to = *t;
  }
  auto s = std::make_shared<ServerInstance>();
  if (Error e = s->Init(std::move(v->keys), v->mode, from, to, v->padding)) return Errorf("failed to use decryption: %w", e);
  return s;
}

// ---- client ----

Error ClientInstance::Init(std::vector<Bytes> keys, uint32_t xorMode, uint32_t seconds, std::string_view padding) {
  // All input is checked in locals before a member is assigned, so a failed call leaves the
  // instance uninitialised and Init may be called again.
  if (inited_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  std::vector<Key> parsed;
  size_t relays = 0;
  for (auto& k : keys) {
    Key key;
    key.mlkem = k.size() != kX25519Size;
    if (key.mlkem) {
      if (Error e = mlkem::CheckEncapsulationKey(k)) return e;
      relays += kMLKEMCiphertextSize + 32;
    } else {
      relays += kX25519Size + 32;
    }
    key.hash = crypto::Blake3Hash(k);
    key.bytes = std::move(k);
    parsed.push_back(std::move(key));
  }
  std::vector<PaddingPart> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  keys_ = std::move(parsed);
  // Each key adds its ciphertext or public key plus 32 bytes for the hash of the key after it, and
  // the last key has no successor. An ML-KEM key followed by an X25519 key gives 1088 + 32 + 32 =
  // 1152.
  relaysLength_ = relays - 32;
  xorMode_ = xorMode;
  seconds_ = seconds;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  inited_ = true;
  return {};
}

void ClientInstance::ExpireTicketOf(ByteView unitedKey) {
  std::unique_lock lk(mu_);
  // unitedKey begins with the secret stored alongside its ticket. Comparing that prefix leaves a
  // newer ticket alone if another handshake has replaced the old one meanwhile.
  if (unitedKey.size() >= pfsKey_.size() && std::memcmp(unitedKey.data(), pfsKey_.data(), pfsKey_.size()) == 0) {
    expire_ = clock::Now();
  }
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(mu_);
  return clock::Now() < expire_;
}

// Builds the hello in one buffer, then either returns at once on a stored ticket or sends the
// hello and runs the full exchange. Both paths start with a relay section made from fresh
// ephemeral values, so nfsKey changes with each handshake; the server's replay check relies on
// that.
network::awaitable<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(network::ConnPtr conn) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, useAES_);
  PaddingDraw pd = CreatPadding(lens_, gaps_);
  const size_t R = relaysLength_;
  const size_t v = pd.total;
  // Layout: 16 bytes IV, R bytes relay section, 18 sealed length, 1232 sealed client keys (16 + 18
  // + 1232 = 1266), then v bytes of padding.
  Bytes buf(R + v + 1266);
  uint8_t* iv = buf.data();
  RandFill(iv, 16);
  const ByteView ivView(iv, 16);

  // The relay section, key by key.
  std::array<uint8_t, 32> nfsKey{};
  Wipe wipeNfs{nfsKey.data(), nfsKey.size()};
  std::unique_ptr<CTR> prevS;
  size_t off = 16;
  // Each round overwrites nfsKey, so the last key's secret is the one that leaves the loop.
  // Earlier secrets mask the next key's hash and the first 32 bytes of its ciphertext or public
  // key.
  for (size_t i = 0; i < keys_.size(); i++) {
    const Key& k = keys_[i];
    uint8_t* e = buf.data() + off;
    const size_t elen = k.mlkem ? kMLKEMCiphertextSize : kX25519Size;
    if (k.mlkem) {
      auto enc = mlkem::Encapsulate(k.bytes);
      if (!enc) co_return enc.error();
      std::memcpy(e, enc->Ciphertext.data(), elen);
      std::memcpy(nfsKey.data(), enc->SharedSecret.data(), 32);
    } else {
      auto eph = X25519Key::Generate();
      if (!eph) co_return eph.error();
      std::memcpy(e, eph->Public().data(), elen);
      auto ss = eph->ECDH(k.bytes);
      if (!ss) co_return ss.error();
      nfsKey = *ss;
      OPENSSL_cleanse(ss->data(), ss->size());
    }
    if (xorMode_ > 0) NewCTR(k.bytes, ivView)->XORKeyStream(e, elen);
    // Continues the stream that masked this key's hash: bytes 0 to 31 went to the hash, bytes 32
    // to 63 go here. The server has to consume it in the same order.
    if (prevS) prevS->XORKeyStream(e, 32);
    off += elen;
    if (i + 1 < keys_.size()) {
      std::memcpy(buf.data() + off, keys_[i + 1].hash.data(), 32);
      prevS = NewCTR(nfsKey, ivView);
      prevS->XORKeyStream(buf.data() + off, 32);
      off += 32;
    }
  }
  auto relay = NewAEAD(ivView, nfsKey, useAES_);
  uint8_t* lenAt = buf.data() + 16 + R;

  if (seconds_ != 0) {
    // expire_, pfsKey_ and ticket_ are read under one lock so that they belong to the same ticket.
    // The lock can go once the ticket is sealed into buf.
    std::shared_lock lk(mu_);
    if (clock::Now() < expire_) {
      c->client = shared_from_this();
      c->unitedKey = Concat(pfsKey_, nfsKey);
      uint8_t len[2];
      PutLength(len, kSealedTicket);
      relay->Seal(lenAt, nullptr, len, {});
      relay->Seal(lenAt + kSealedLength, nullptr, ticket_, {});
      lk.unlock();
      // 16 + R + 18 sealed length + 32 sealed ticket. Nothing is sent on this path: the hello is
      // left in preWrite, without the drawn padding.
      const size_t helloLen = 66 + R;
      c->preWrite.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(helloLen));
      c->SetHelloPending();
      // Bound to the sealed ticket bytes, from which the server builds its receiving AEAD too.
      c->aead = NewAEAD(ByteView(lenAt + kSealedLength, kSealedTicket), c->unitedKey, useAES_);
      if (xorMode_ == 2) {
        c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->unitedKey, ivView), nullptr, helloLen, 16));
      }
      co_return c;
    }
  }

  // The full exchange.
  {
    uint8_t len[2];
    PutLength(len, kClientSealed);
    relay->Seal(lenAt, nullptr, len, {});
  }
  auto dk = mlkem::DecapsulationKey::Generate();
  if (!dk) co_return dk.error();
  auto xk = X25519Key::Generate();
  if (!xk) co_return xk.error();
  uint8_t* plainAt = lenAt + kSealedLength;
  std::memcpy(plainAt, dk->EncapsulationKey().data(), kMLKEMEncapsulationKeySize);
  std::memcpy(plainAt + kMLKEMEncapsulationKeySize, xk->Public().data(), kX25519Size);
  // Copied before sealing, because the seal below overwrites the plaintext in place and the
  // sending AEAD is derived from it later.
  const Bytes clientPlain(plainAt, plainAt + kClientPlain);
  relay->Seal(plainAt, nullptr, clientPlain, {});
  SealPadding(*relay, buf.data() + 1266 + R, v);
  if (Error e = co_await SendInPieces(conn, buf, 1266 + R, pd)) co_return e;

  Bytes reply(kServerSealed);
  {
    network::IOResult r = co_await network::ReadFull(*conn, reply);
    if (r.err) co_return r.err;
  }
  // The reply uses the relay key as well, so it takes the explicit kMaxNonce and stays apart from
  // the client's own records. The server seals with the same value.
  auto serverPlain = relay->Open(&kMaxNonce, reply);
  if (!serverPlain) co_return serverPlain.error();
  auto mlkemSecret = dk->Decapsulate(ByteView(*serverPlain).first(kMLKEMCiphertextSize));
  if (!mlkemSecret) co_return mlkemSecret.error();
  auto xSecret = xk->ECDH(ByteView(*serverPlain).subspan(kMLKEMCiphertextSize, kX25519Size));
  if (!xSecret) co_return xSecret.error();
  Bytes pfsKey = Concat(*mlkemSecret, *xSecret);
  Wipe wipePfs{pfsKey.data(), pfsKey.size()};
  OPENSSL_cleanse(mlkemSecret->data(), mlkemSecret->size());
  OPENSSL_cleanse(xSecret->data(), xSecret->size());
  // 32 bytes of ML-KEM secret, 32 of X25519 secret and 32 of nfsKey, 96 in all. The server must
  // join them in the same order.
  c->unitedKey = Concat(pfsKey, nfsKey);
  // Each direction is bound to the key material its sender contributed: ours to clientPlain, the
  // server's to serverPlain. The server sets up the mirror image.
  c->aead = NewAEAD(clientPlain, c->unitedKey, useAES_);
  c->peerAEAD = NewAEAD(*serverPlain, c->unitedKey, useAES_);

  uint8_t sealedTicket[kSealedTicket];
  {
    network::IOResult r = co_await network::ReadFull(*conn, sealedTicket);
    if (r.err) co_return r.err;
  }
  std::array<uint8_t, 16> ticket{};
  if (Error e = c->peerAEAD->Open(ticket.data(), nullptr, sealedTicket, {})) co_return e;
  const size_t lifetime = GetLength(ticket.data());
  // A lifetime of 0 means the server stored no session, so there is nothing to resume. The three
  // fields change together under the lock that the ticket path reads them with.
  if (seconds_ != 0 && lifetime > 0) {
    std::unique_lock lk(mu_);
    expire_ = clock::Now() + std::chrono::seconds(lifetime);
    std::memcpy(pfsKey_.data(), pfsKey.data(), pfsKey_.size());
    ticket_ = ticket;
  }
  uint8_t sealedLen[kSealedLength];
  {
    network::IOResult r = co_await network::ReadFull(*conn, sealedLen);
    if (r.err) co_return r.err;
  }
  uint8_t paddingLen[2];
  if (Error e = c->peerAEAD->Open(paddingLen, nullptr, sealedLen, {})) co_return e;
  const size_t peerPadding = GetLength(paddingLen);
  // The padding bytes are still in the stream when the handshake returns; the connection gets a
  // buffer of their size.
  c->peerPadding.resize(peerPadding);
  if (xorMode_ == 2) {
    // The first stream matches the server's second and the reverse: the client's direction starts
    // from the IV, the server's from the ticket. The last argument equals the padding still to
    // arrive.
    c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->unitedKey, ivView), NewCTR(c->unitedKey, ticket), 0,
                                          peerPadding));
  }
  co_return c;
}

// ---- server ----

ServerInstance::Session::~Session() { OPENSSL_cleanse(pfsKey.data(), pfsKey.size()); }

ServerInstance::~ServerInstance() = default;

// Keeps the public half of each private key, since the relay hashes and masks are computed from
// the bytes the client holds. Key input is wiped once parsed, members are assigned after the last
// check, and the cleanup task starts when no step can fail any more.
Error ServerInstance::Init(std::vector<Bytes> keys, uint32_t xorMode, int64_t from, int64_t to,
                           std::string_view padding) {
  if (inited_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  std::vector<Key> parsed;
  size_t relays = 0;
  for (auto& k : keys) {
    Key key;
    key.mlkem = k.size() != kX25519Size;
    if (key.mlkem) {
      if (k.size() != kMLKEMSeedSize) return Error::New("mlkem: invalid seed size");
      auto dk = std::make_shared<mlkem::DecapsulationKey>(mlkem::DecapsulationKey::FromSeed(k));
      auto ek = dk->EncapsulationKey();
      key.pub.assign(ek.begin(), ek.end());
      key.dk = dk;
      relays += kMLKEMCiphertextSize + 32;
    } else {
      auto x = X25519Key::FromPrivate(k);
      if (!x) return x.error();
      key.pub.assign(x->Public().begin(), x->Public().end());
      key.x25519.emplace(std::move(*x));
      relays += kX25519Size + 32;
    }
    OPENSSL_cleanse(k.data(), k.size());
    key.hash = crypto::Blake3Hash(key.pub);
    parsed.push_back(std::move(key));
  }
  std::vector<PaddingPart> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  keys_ = std::move(parsed);
  relaysLength_ = relays - 32;
  xorMode_ = xorMode;
  secondsFrom_ = from;
  secondsTo_ = to;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  inited_ = true;
  if (from > 0 || to > 0) {
    tickets_.reserve(1024);
    StartCleanup();
  }
  return {};
}

void ServerInstance::StartCleanup() {
  cleanupRunning_ = true;
  // Needs an instance owned by a shared_ptr, as NewServer provides before calling Init; otherwise
  // weak is empty and the task ends at its first wake-up.
  std::weak_ptr<ServerInstance> weak = weak_from_this();
  // The task holds the instance weakly: dropping the last owner also ends it.
  rt::Spawn([weak]() -> rt::awaitable<> {
    for (;;) {
      co_await rt::Sleep(std::chrono::seconds(60));
      auto self = weak.lock();
      if (!self) co_return;
      {
        std::shared_lock lk(self->mu_);
        if (self->closed_) co_return;
      }
      self->CleanupRound();
    }
  });
}

void ServerInstance::CleanupRound() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  // The current minute, the same unit as the keys of lasts_. If a wake-up misses a minute, a later
  // mark still clears its tickets, because the loop removes everything up to the mark.
  const int64_t m = std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count() / 60;
  auto it = lasts_.find(m);
  std::optional<Ticket> last;
  if (it != lasts_.end()) last = it->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (!last) return;
  // tickets_ is in order of issue, so what stands before the marked ticket was issued no later
  // than it.
  size_t i = 0;
  for (; i < tickets_.size(); i++) {
    sessions_.erase(tickets_[i]);
    if (tickets_[i] == *last) break;
  }
  if (i < tickets_.size()) tickets_.erase(tickets_.begin(), tickets_.begin() + static_cast<ptrdiff_t>(i + 1));
}

size_t ServerInstance::SessionCount() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

void ServerInstance::Close() {
  std::unique_lock lk(mu_);
  // The cleanup task sees the flag at its next wake-up, up to about 60 seconds later.
  closed_ = true;
}

// Undoes the relay section, then lets the first sealed length choose between ticket and full
// exchange. If seen is given, it collects the raw bytes read until that length opens, so after an
// earlier failure the caller still has them.
network::awaitable<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(network::ConnPtr conn,
                                                                                 std::vector<uint8_t>* seen) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, true);
  const size_t R = relaysLength_;
  Bytes head(16 + R);
  {
    network::IOResult r = co_await network::ReadFull(*conn, head);
    // Copied before the loop below unmasks head in place, and before the error check so that a
    // partial read is kept too.
    if (seen) seen->insert(seen->end(), head.begin(), head.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return r.err;
  }
  const ByteView ivView(head.data(), 16);

  std::array<uint8_t, 32> nfsKey{};
  Wipe wipeNfs{nfsKey.data(), nfsKey.size()};
  std::unique_ptr<CTR> prevS;
  size_t off = 16;
  for (size_t i = 0; i < keys_.size(); i++) {
    const Key& k = keys_[i];
    uint8_t* e = head.data() + off;
    const size_t elen = k.mlkem ? kMLKEMCiphertextSize : kX25519Size;
    if (prevS) prevS->XORKeyStream(e, 32);
    if (xorMode_ > 0) NewCTR(k.pub, ivView)->XORKeyStream(e, elen);
    if (k.mlkem) {
      auto ss = static_cast<mlkem::DecapsulationKey*>(k.dk.get())->Decapsulate(ByteView(e, elen));
      if (!ss) co_return ss.error();
      std::memcpy(nfsKey.data(), ss->data(), 32);
      OPENSSL_cleanse(ss->data(), ss->size());
    } else {
      // X25519 ignores this bit, so without the test an altered hello would still lead to the same
      // shared secret.
      if (e[31] & 0x80) {
        co_return Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto ss = k.x25519->ECDH(ByteView(e, elen));
      if (!ss) co_return ss.error();
      nfsKey = *ss;
      OPENSSL_cleanse(ss->data(), ss->size());
    }
    off += elen;
    if (i + 1 < keys_.size()) {
      prevS = NewCTR(nfsKey, ivView);
      prevS->XORKeyStream(head.data() + off, 32);
      // The hash matches if this key's secret came out right and the next key is the one the
      // client used. A wrong secret turns the field into noise and ends the handshake here.
      if (std::memcmp(head.data() + off, keys_[i + 1].hash.data(), 32) != 0) {
        co_return Errorf("unexpected hash32: %v", ListForm(ByteView(head.data() + off, 32)));
      }
      off += 32;
    }
  }

  uint8_t sealedLen[kSealedLength];
  {
    network::IOResult r = co_await network::ReadFull(*conn, sealedLen);
    if (seen) seen->insert(seen->end(), sealedLen, sealedLen + r.n);
    if (r.err) co_return r.err;
  }
  auto relay = NewAEAD(ivView, nfsKey, true);
  uint8_t lenPlain[2];
  // The client does not announce its cipher, so the server tries AES first and the alternative
  // second. The AEAD is rebuilt for the second try, and the choice holds for the rest of the
  // connection.
  if (relay->Open(lenPlain, nullptr, sealedLen, {})) {
    c->useAES = false;
    relay = NewAEAD(ivView, nfsKey, false);
    if (Error e = relay->Open(lenPlain, nullptr, sealedLen, {})) co_return e;
  }
  if (seen) seen->clear();
  const bool useAES = c->useAES;
  const size_t length = GetLength(lenPlain);

  // 32 means a sealed ticket follows, 1232 or more means client keys. Other values fail the length
  // test further down.
  if (length == kSealedTicket) {
    if (secondsFrom_ == 0 && secondsTo_ == 0) co_return Err0RTTNotAllowed;
    uint8_t sealedTicket[kSealedTicket];
    {
      network::IOResult r = co_await network::ReadFull(*conn, sealedTicket);
      if (r.err) co_return r.err;
    }
    Ticket ticket{};
    // Opened into a separate buffer, because the sealed bytes are needed again to build peerAEAD.
    if (Error e = relay->Open(ticket.data(), nullptr, sealedTicket, {})) co_return e;
    std::shared_ptr<Session> s;
    {
      std::shared_lock lk(mu_);
      auto it = sessions_.find(ticket);
      if (it != sessions_.end()) s = it->second;
    }
    if (!s) {
      // Answers an unknown ticket with 1279 to 2278 random bytes, redrawn until DecodeHeader
      // rejects their start, so the client cannot take them for a record.
      const size_t n = static_cast<size_t>(randBetween(1279, 2279));
      Bytes noise(n);
      do {
        RandFill(noise.data(), noise.size());
      } while (!DecodeHeader(noise.data()).err);
      network::IOResult ignored = co_await conn->Write(noise);
      (void)ignored;
      co_return ErrExpiredTicket;
    }
    {
      // A repeated hello leads to the same nfsKey, and the second insert then fails. The session
      // has its own lock, and s keeps it alive if CleanupRound erases it meanwhile.
      std::lock_guard lk(s->mu);
      if (!s->nfsKeys.insert(nfsKey).second) co_return ErrReplayDetected;
    }
    c->unitedKey = Concat(s->pfsKey, nfsKey);
    // These 16 random bytes give the server's direction a fresh context on each resumption, since
    // pfsKey stays the same for the whole life of the ticket.
    c->preWrite.resize(16);
    RandFill(c->preWrite.data(), 16);
    c->aead = NewAEAD(c->preWrite, c->unitedKey, useAES);
    c->peerAEAD = NewAEAD(sealedTicket, c->unitedKey, useAES);
    if (xorMode_ == 2) {
      c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->unitedKey, c->preWrite), NewCTR(c->unitedKey, ivView), 16, 0));
    }
    co_return c;
  }
  if (length < kClientSealed) co_return Error::New("too short length");

  Bytes sealed(length);
  {
    network::IOResult r = co_await network::ReadFull(*conn, sealed);
    if (r.err) co_return r.err;
  }
  auto clientPlain = relay->Open(nullptr, sealed);
  if (!clientPlain) co_return clientPlain.error();
  const ByteView ek = ByteView(*clientPlain).first(kMLKEMEncapsulationKeySize);
  auto enc = mlkem::Encapsulate(ek);
  if (!enc) co_return enc.error();
  auto xk = X25519Key::Generate();
  if (!xk) co_return xk.error();
  auto xSecret = xk->ECDH(ByteView(*clientPlain).subspan(kMLKEMEncapsulationKeySize, kX25519Size));
  if (!xSecret) co_return xSecret.error();
  Bytes pfsKey = Concat(enc->SharedSecret, *xSecret);
  Wipe wipePfs{pfsKey.data(), pfsKey.size()};
  OPENSSL_cleanse(xSecret->data(), xSecret->size());
  c->unitedKey = Concat(pfsKey, nfsKey);
  Bytes serverPlain = Concat(enc->Ciphertext, xk->Public());
  c->aead = NewAEAD(serverPlain, c->unitedKey, useAES);
  // A longer message is accepted, but just the first 1216 bytes count, which is what the client
  // derives its AEAD from.
  c->peerAEAD = NewAEAD(ByteView(*clientPlain).first(kClientPlain), c->unitedKey, useAES);

  Ticket ticket{};
  RandFill(ticket.data(), ticket.size());
  // With from = 600 and to = 0 the result is 50 to 99 percent of 600, so 300 to 594 seconds. With
  // 100 and 500 it is 100 to 499.
  int64_t lifetime = secondsTo_ != 0 ? randBetween(secondsFrom_, secondsTo_) : randBetween(50, 100) * secondsFrom_ / 100;
  lifetime = std::clamp<int64_t>(lifetime, 0, 65535);  // the ticket holds 16 bits
  // Overwrites the first two random bytes, where the client reads the lifetime; the other 14 stay
  // random.
  PutLength(ticket.data(), static_cast<size_t>(lifetime));
  if (lifetime > 0) {
    std::unique_lock lk(mu_);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
    // The configured maximum is used rather than the drawn lifetime, so marks follow the order of
    // issue. At second 6000 with a maximum of 600 the key is 6600 / 60 + 2 = 112, a minute that
    // begins at 6720, after the latest expiry. A later ticket for the same minute replaces the
    // mark.
    lasts_[(now + std::max(secondsFrom_, secondsTo_)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    auto s = std::make_shared<Session>();
    std::memcpy(s->pfsKey.data(), pfsKey.data(), s->pfsKey.size());
    // Registered before the reply goes out, so a client that resumes at once finds its session.
    sessions_[ticket] = std::move(s);
  }

  PaddingDraw pd = CreatPadding(lens_, gaps_);
  const size_t G = pd.total;
  // 1136 bytes of sealed server keys and a 32-byte sealed ticket make 1168, followed by G bytes of
  // padding.
  Bytes reply(G + 1168);
  relay->Seal(reply.data(), &kMaxNonce, serverPlain, {});
  c->aead->Seal(reply.data() + kServerSealed, nullptr, ticket, {});
  SealPadding(*c->aead, reply.data() + 1168, G);
  if (Error e = co_await SendInPieces(conn, reply, 1168, pd)) co_return e;

  // The client's padding is read after the reply, so its pauses do not delay the server's answer.
  // It must be drained and opened here, or the next read would start inside it.
  uint8_t sealedPadLen[kSealedLength];
  {
    network::IOResult r = co_await network::ReadFull(*conn, sealedPadLen);
    if (r.err) co_return r.err;
  }
  uint8_t padLen[2];
  if (Error e = relay->Open(padLen, nullptr, sealedPadLen, {})) co_return e;
  Bytes padding(GetLength(padLen));
  {
    network::IOResult r = co_await network::ReadFull(*conn, padding);
    if (r.err) co_return r.err;
  }
  if (Error e = relay->Open(padding.data(), nullptr, padding, {})) co_return e;
  if (xorMode_ == 2) {
    c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->unitedKey, ticket), NewCTR(c->unitedKey, ivView), 0, 0));
  }
  co_return c;
}

}  // namespace core::vless::encryption
