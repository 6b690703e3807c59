/*
 * Carries a proxied stream over Shadowsocks 2022, where each direction starts with a random salt,
 * followed by AEAD-sealed headers and then payload. Method2022 turns the pre-shared key and a salt
 * into a session cipher, and supplies the clock and the salt pool used to reject stale or repeated
 * requests. On the client, the first Write or Read sends the request, and the first Read also
 * checks the response header. On the server, Handshake must run first: it yields the destination
 * and stores the request salt, which the first Write echoes so that the client can match response
 * to request.
 */
#include "core/transport/shadowsocks/ss2022.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/crypto/blake3.h"
#include "core/common/utils/base64.h"
#include "core/ntp/ntp.h"

namespace core::shadowsocks {

using network::awaitable;
using network::IOResult;

// Refuse wraps this value, so callers can tell a malformed or rejected request from a plain I/O
// error, which Handshake returns unwrapped.
const Error ErrBadRequest = Error::New("bad request");

namespace {

struct Row2022 {
  std::string_view name;
  // Exact length in bytes of the decoded password. SessionAead sizes the subkey from the stored
  // key, so this is also the cipher's key length.
  size_t keySize;
  AeadKind kind;
};

constexpr Row2022 k2022Table[] = {
    {"2022-blake3-aes-128-gcm", 16, AeadKind::kAESGCM},
    {"2022-blake3-aes-256-gcm", 32, AeadKind::kAESGCM},
    {"2022-blake3-chacha20-poly1305", 32, AeadKind::kChacha20Poly1305},
    {"2022-blake3-aes-128-ccm", 16, AeadKind::kAESCCM},
    {"2022-blake3-aes-256-ccm", 32, AeadKind::kAESCCM},
    {"2022-blake3-chacha8-poly1305", 32, AeadKind::kChacha8Poly1305},
};

// Whole seconds since the epoch, fraction dropped, as carried in the 8-byte header stamp.
uint64_t UnixSeconds(clock::WallTime t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

Error Refuse(const char* why) { return Errorf("%w: %s", ErrBadRequest, why); }

}  // namespace

bool Is2022Method(std::string_view method) {
  for (const Row2022& r : k2022Table) {
    if (r.name == method) return true;
  }
  return false;
}

// Returns true if the salt is new and records it, false if it is still remembered. Lookup and
// insertion share one lock, so two connections presenting the same salt at once cannot both pass.
// A request stamped kTimeWindow ahead stays fresh for twice that long, so a kSaltWindow shorter
// than that would forget its salt too early.
bool SaltPool::Check(std::span<const uint8_t> salt, clock::WallTime now) {
  std::lock_guard lock(mu_);
  // order_ holds salts in arrival order, so expiry only looks at the front and stops at the first
  // entry still inside the window.
  while (!order_.empty() && now - order_.front().first > kSaltWindow) {
    auto it = seen_.find(order_.front().second);
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  // emplace leaves an existing entry untouched, so a repeated salt neither renews its time nor
  // gets a second place in order_.
  auto [it, inserted] = seen_.emplace(key, now);
  if (!inserted) return false;
  order_.emplace_back(now, std::move(key));
  return true;
}

Result<std::shared_ptr<const Method2022>> Method2022::New(std::string_view method, std::string_view password, NowFunc now) {
  for (const Row2022& r : k2022Table) {
    if (r.name != method) continue;
    // A colon is not in the Base64 alphabet, so decoding could not accept it either; testing first
    // gives a clearer error.
    if (password.find(':') != std::string_view::npos) {
      return Errorf("%s: a key list (identity keys) is not supported; give one key", method);
    }
    auto key = utils::DecodeBase64(password);
    if (!key || key->size() != r.keySize) {
      return Errorf("%s: the password must be the Base64 of a %d-byte key", method, r.keySize);
    }
    std::vector<uint8_t> psk(key->begin(), key->end());
    // Wipes the decoded copy; the remaining one moves into the Method2022, whose destructor wipes
    // it.
    OPENSSL_cleanse(key->data(), key->size());
    return std::make_shared<const Method2022>(std::string(method), r.kind, std::move(psk), std::move(now));
  }
  return Errorf("%s: not a 2022 method", method);
}

Method2022::Method2022(std::string name, AeadKind kind, std::vector<uint8_t> psk, NowFunc now)
    : name_(std::move(name)), kind_(kind), psk_(std::move(psk)), now_(std::move(now)) {}

Method2022::~Method2022() { OPENSSL_cleanse(psk_.data(), psk_.size()); }

// An empty now_ falls back to the ntp clock. Stamps written, stamps checked and salt times all
// come from here, so they agree.
clock::WallTime Method2022::Now() const { return now_ ? now_() : ntp::Now(); }

bool Method2022::FreshTime(uint64_t unixSeconds) const {
  // In unsigned arithmetic: the stamp is the peer's 64 bits, any of which may be set.
  const uint64_t now = UnixSeconds(Now());
  const auto window = static_cast<uint64_t>(kTimeWindow.count());
  // Subtracts the smaller from the larger so the difference cannot wrap. With now at 1000, a stamp
  // of 1001 gives 1; a plain now - stamp would give 2^64 - 1 and be refused.
  return unixSeconds <= now ? now - unixSeconds <= window : unixSeconds - now <= window;
}

// Derives a subkey from key followed by salt under a fixed context, so each salt gives its own
// cipher. A 16-byte key with a 16-byte salt makes 32 bytes of material and a 16-byte subkey. Both
// temporary buffers are wiped once the cipher is built.
std::unique_ptr<Aead> Method2022::SessionAead(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> material(psk_);
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> sub(psk_.size());
  crypto::Blake3DeriveKey(std::span(reinterpret_cast<const uint8_t*>(kSubkeyContext.data()), kSubkeyContext.size()),
                          material, sub);
  auto a = NewAead(kind_, sub);
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(sub.data(), sub.size());
  return a ? std::move(*a) : nullptr;  // the key sizes are the table's, so this holds
}

// Splits the opened variable header: SOCKS5 address, 2-byte big-endian padding length, padding,
// then initial payload. Each length is checked before the bytes are skipped. For example, a 7-byte
// IPv4 address, padding length 0 and 5 bytes of payload make 14 bytes in all.
Result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> header) {
  std::span<const uint8_t> dest = socks5::SplitAddr(header);
  if (dest.empty()) return Refuse("the destination runs past the header");
  std::span<const uint8_t> rest = header.subspan(dest.size());
  if (rest.size() < 2) return Refuse("the padding length runs past the header");
  const size_t padding = BE16(rest.data());
  if (padding > kMaxPadding) return Refuse("padding longer than 900 bytes");
  rest = rest.subspan(2);
  if (rest.size() < padding) return Refuse("the padding runs past the header");
  rest = rest.subspan(padding);
  if (rest.empty() && padding == 0) return Refuse("a request with neither payload nor padding");
  return RequestHeader{dest, rest};
}

// Builds salt, sealed fixed header and sealed variable header in one buffer and sends them with a
// single Write. The returned count covers only bytes of p, not header or padding. Callers hold
// requestMu_ and have found w_ empty.
awaitable<IOResult> ClientConn2022::WriteRequest(std::span<const uint8_t> p) {
  const size_t k = method_->KeySize();
  requestSalt_.resize(k);
  RandomBytes(requestSalt_);
  w_ = std::make_unique<AeadWriter>(method_->SessionAead(requestSalt_), k2022PayloadLimit);
  const auto dest = destination_.Bytes();
  // The payload that fits the header goes in it; padding only without payload.
  const size_t room = k2022PayloadLimit - dest.size() - 2;
  const size_t first = std::min(p.size(), room);
  size_t padding = 0;
  if (first == 0) {
    uint8_t r[2];
    RandomBytes(r);
    // Yields 1 to kMaxPadding, never 0, because ParseRequestHeader refuses a request with neither
    // payload nor padding.
    padding = 1 + BE16(r) % kMaxPadding;
  }
  const size_t varLen = dest.size() + 2 + padding + first;
  std::vector<uint8_t> out(k + kRequestFixedSize + kTagSize + varLen + kTagSize);
  std::memcpy(out.data(), requestSalt_.data(), k);
  uint8_t fixed[kRequestFixedSize];
  fixed[0] = kHeaderTypeClient;
  PutBE64(fixed + 1, UnixSeconds(method_->Now()));
  PutBE16(fixed + 9, varLen);
  // The fixed header must be sealed before the variable one, matching the order in which Handshake
  // opens them.
  w_->SealNext(fixed, out.data() + k);
  std::vector<uint8_t> var(varLen);
  std::memcpy(var.data(), dest.data(), dest.size());
  PutBE16(var.data() + dest.size(), padding);
  if (padding > 0) RandomBytes(std::span(var.data() + dest.size() + 2, padding));
  if (first > 0) std::memcpy(var.data() + dest.size() + 2 + padding, p.data(), first);
  w_->SealNext(var, out.data() + k + kRequestFixedSize + kTagSize);
  IOResult r = co_await conn_->Write(out);
  if (r.err) co_return IOResult{0, r.err};
  if (first == p.size()) co_return IOResult{first, Error()};
  IOResult more = co_await w_->Write(*conn_, p.subspan(first));
  co_return IOResult{first + more.n, more.err};
}

awaitable<IOResult> ClientConn2022::Write(std::span<const uint8_t> p) {
  if (!requestSent_) {
    auto guard = co_await requestMu_.ScopedLock();
    // Checked again under the lock: another coroutine may have sent the request while this one
    // waited, in which case p goes out as ordinary payload below.
    if (!w_) {
      IOResult r = co_await WriteRequest(p);
      requestSent_ = true;
      co_return r;
    }
  }
  co_return co_await w_->Write(*conn_, p);
}

awaitable<Error> ClientConn2022::WriteBuffer(buf::Buffer b) {
  // An empty buffer does not trigger the request, whereas an empty span passed to Write does, with
  // padding.
  if (b.IsEmpty()) co_return Error();
  if (!requestSent_) {
    IOResult r = co_await Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
  co_return co_await w_->WriteBuffer(*conn_, std::move(b));
}

// Reads the salt, the fixed header and the first payload chunk, in that order. It needs
// requestSalt_ already set, which Read ensures by sending the request first.
awaitable<Error> ClientConn2022::ReadResponse() {
  const size_t k = method_->KeySize();
  std::vector<uint8_t> salt(k);
  IOResult got = co_await network::ReadFull(*conn_, salt);
  if (got.err) co_return got.err;
  r_ = std::make_unique<AeadReader>(method_->SessionAead(salt), k2022PayloadLimit, /*waitFirst=*/true);
  std::vector<uint8_t> fixed(1 + 8 + k + 2 + kTagSize);
  got = co_await network::ReadFull(*conn_, fixed);
  // The salt has arrived by now, so an end of stream here is a truncated response rather than an
  // orderly close.
  if (got.err) co_return Is(got.err, ErrEOF) ? ErrUnexpectedEOF : got.err;
  if (!r_->OpenNext(fixed)) co_return ErrAuthFailed;
  if (fixed[0] != kHeaderTypeServer) co_return Error::New("ss2022: bad response header type");
  if (!method_->FreshTime(BE64(fixed.data() + 1))) co_return Error::New("ss2022: response time stamp out of range");
  // The server echoes the request salt after the type byte and the 8-byte stamp, hence offset 9; a
  // mismatch means the response answers some other request.
  if (CRYPTO_memcmp(fixed.data() + 9, requestSalt_.data(), k) != 0) {
    co_return Error::New("ss2022: response for another request");
  }
  const size_t n = BE16(fixed.data() + 9 + k);
  std::vector<uint8_t> first(n + kTagSize);
  got = co_await network::ReadFull(*conn_, first);
  if (got.err) co_return Is(got.err, ErrEOF) ? ErrUnexpectedEOF : got.err;
  if (!r_->OpenNext(first)) co_return ErrAuthFailed;
  // Hands over the n plaintext bytes without the tag, for Read to deliver before it takes more
  // from the connection.
  r_->SetPending(std::span(first.data(), n));
  co_return Error();
}

awaitable<IOResult> ClientConn2022::Read(std::span<uint8_t> p) {
  // A protocol whose server speaks first: the request goes out with padding.
  if (!requestSent_) {
    auto guard = co_await requestMu_.ScopedLock();
    if (!w_) {
      IOResult sent = co_await WriteRequest({});
      requestSent_ = true;
      if (sent.err) co_return IOResult{0, sent.err};
    }
  }
  if (broken_) co_return IOResult{0, broken_};
  if (!r_) {
    if (Error e = co_await ReadResponse()) {
      // The error is kept because ReadResponse sets r_ before it has checked the header. Without
      // it, the next Read would find r_ set and carry on past a rejected response.
      broken_ = e;
      co_return IOResult{0, e};
    }
  }
  co_return co_await r_->Read(*conn_, p);
}

// Opens and checks the request, then leaves its initial payload pending for Read. The stamp is
// tested before the salt pool, so stale requests never take up room there.
awaitable<Result<socks5::Addr>> ServerConn2022::Handshake() {
  const size_t k = method_->KeySize();
  requestSalt_.resize(k);
  IOResult got = co_await network::ReadFull(*conn_, requestSalt_);
  if (got.err) co_return got.err;
  r_ = std::make_unique<AeadReader>(method_->SessionAead(requestSalt_), k2022PayloadLimit, /*waitFirst=*/true);
  uint8_t fixed[kRequestFixedSize + kTagSize];
  got = co_await network::ReadFull(*conn_, fixed);
  if (got.err) co_return got.err;
  if (!r_->OpenNext(fixed)) co_return Refuse("header authentication failed");
  if (fixed[0] != kHeaderTypeClient) co_return Refuse("bad header type");
  if (!method_->FreshTime(BE64(fixed + 1))) co_return Refuse("time stamp out of range");
  // The salt is remembered only once the header has authenticated, so no one
  // without the key can fill the set.
  if (!method_->Salts().Check(requestSalt_, method_->Now())) co_return Refuse("salt replayed");
  const size_t n = BE16(fixed + 9);
  std::vector<uint8_t> var(n + kTagSize);
  got = co_await network::ReadFull(*conn_, var);
  if (got.err) co_return got.err;
  if (!r_->OpenNext(var)) co_return Refuse("header authentication failed");
  auto header = ParseRequestHeader(std::span(var.data(), n));
  if (!header) co_return header.error();
  r_->SetPending(header->payload);
  co_return socks5::Addr(header->destination);
}

awaitable<IOResult> ServerConn2022::Read(std::span<uint8_t> p) {
  if (!r_) co_return IOResult{0, Error::New("ss2022: read before the handshake")};
  co_return co_await r_->Read(*conn_, p);
}

awaitable<Error> ServerConn2022::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty()) co_return Error();
  // The first write goes through Write, which prepends the response header; b is released only
  // after its bytes have been sent.
  if (!w_) {
    IOResult r = co_await Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
  co_return co_await w_->WriteBuffer(*conn_, std::move(b));
}

// The first call sends salt, sealed fixed header and first chunk together; later calls go straight
// to w_. The length of the first chunk travels in the fixed header, so first is capped at
// k2022PayloadLimit and the rest of p follows as ordinary chunks.
awaitable<IOResult> ServerConn2022::Write(std::span<const uint8_t> p) {
  if (w_) co_return co_await w_->Write(*conn_, p);
  const size_t k = method_->KeySize();
  std::vector<uint8_t> salt(k);
  RandomBytes(salt);
  w_ = std::make_unique<AeadWriter>(method_->SessionAead(salt), k2022PayloadLimit);
  const size_t first = std::min(p.size(), k2022PayloadLimit);
  // Type, stamp, echoed request salt and chunk length: 27 bytes for a 16-byte salt, 43 for a
  // 32-byte one. ReadResponse relies on the same layout.
  const size_t fixedLen = 1 + 8 + k + 2;
  std::vector<uint8_t> out(k + fixedLen + kTagSize + first + kTagSize);
  std::memcpy(out.data(), salt.data(), k);
  std::vector<uint8_t> fixed(fixedLen);
  fixed[0] = kHeaderTypeServer;
  PutBE64(fixed.data() + 1, UnixSeconds(method_->Now()));
  std::memcpy(fixed.data() + 9, requestSalt_.data(), k);
  PutBE16(fixed.data() + 9 + k, first);
  w_->SealNext(fixed, out.data() + k);
  w_->SealNext(p.first(first), out.data() + k + fixedLen + kTagSize);
  IOResult r = co_await conn_->Write(out);
  if (r.err) co_return IOResult{0, r.err};
  if (first == p.size()) co_return IOResult{first, Error()};
  IOResult more = co_await w_->Write(*conn_, p.subspan(first));
  co_return IOResult{first + more.n, more.err};
}

// Ends the sending side, then discards input until limit bytes, an error or end of stream, or the
// deadline. On TCP, closing with unread input can cause a reset that loses data still on its way
// to the peer.
awaitable<void> DrainAndClose(network::ConnPtr c, size_t limit, std::chrono::milliseconds timeout) {
  c->CloseWrite();
  // Set once, so timeout bounds the whole drain rather than each read.
  c->SetReadDeadline(clock::Now() + timeout);
  std::vector<uint8_t> buf(4096);
  size_t total = 0;
  // Tested between reads, so the total can overshoot: a limit of 5000 with full 4096-byte reads
  // stops at 8192.
  while (total < limit) {
    IOResult r = co_await c->Read(buf);
    total += r.n;
    if (r.err) break;
  }
  c->Close();
}

}  // namespace core::shadowsocks
