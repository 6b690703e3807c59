// Users, the request headers, the server's authentication and replay
// filters, and the client.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "core/common/utils/utils.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmesslib/internal.h"

namespace core::vmess {

using network::awaitable;

namespace {

// Seconds a client's time stamp may differ from the server clock. RefreshLegacy sizes its hash
// table from this value and Expire its memory of auth ids, so a change here shifts those as well.
constexpr int64_t kTimeWindow = 120;  // seconds either way
// Covers the whole request header, not each read: Accept sets it once before ReadRequest and
// clears it afterwards, so a silent peer can't hold the connection open.
constexpr auto kHeaderTimeout = std::chrono::seconds(8);
// Version (1), body IV (16), body key (16), then response byte, option, padding/security, a zero
// byte and command: 1 + 16 + 16 + 5 = 38. EncodeRequest writes these offsets and ParseRequest
// reads them, so they must change together.
constexpr size_t kFixedHeader = 38;

int64_t UnixSeconds(const TimeFunc& now) {
  // A supplied clock wins; otherwise the time comes from ntp::Now. Client and server both stamp
  // and check through here, in whole seconds.
  const clock::WallTime t = now ? now() : ntp::Now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Derives the next id in a user's chain by hashing the previous id plus a fixed salt. Both ends
// compute the chain on their own, so any change to the salts or their order makes the ids
// disagree.
Key NextAlterId(const Key& prev) {
  std::vector<uint8_t> m(prev.begin(), prev.end());
  const std::string_view salt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  m.insert(m.end(), salt.begin(), salt.end());
  for (;;) {
    Key next = Md5(m);
    // An id that hashed to itself would repeat for the rest of the chain, so the input grows by a
    // second salt until the digest differs.
    if (next != prev) return next;
    const std::string_view more = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
    m.insert(m.end(), more.begin(), more.end());
  }
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<Security> ParseSecurity(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Automatic choice is not negotiated or based on the hardware; it is simply AES-128-GCM.
  if (lower == "auto" || lower == "aes-128-gcm") return Security::kAES128GCM;
  if (lower == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (lower == "none") return Security::kNone;
  if (lower == "zero") return Security::kZero;
  if (lower == "aes-128-cfb") return Security::kAES128CFB;
  return Errorf("vmess: unsupported security type: %s", lower);
}

// Builds the keys both ends need from the id text. The command key is the MD5 of the id bytes and
// a fixed salt; the alternative ids form a chain starting at the main id, which is not itself put
// in the list.
User NewUser(std::string name, std::string_view uuidText, uint16_t alterIds) {
  User u;
  u.name = std::move(name);
  u.id = utils::UUIDMap(uuidText).Bytes();
  std::vector<uint8_t> m(u.id.begin(), u.id.end());
  const std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  m.insert(m.end(), salt.begin(), salt.end());
  u.cmdKey = Md5(m);
  Key prev = u.id;
  for (uint16_t i = 0; i < alterIds; i++) {
    prev = NextAlterId(prev);
    u.alterIds.push_back(prev);
  }
  return u;
}

// Serialises the plaintext header that ParseRequest reads back; the caller then seals it in AEAD
// or legacy form. Numbers are big-endian.
std::vector<uint8_t> EncodeRequest(const Request& r, std::span<const uint8_t> padding) {
  std::vector<uint8_t> out;
  out.reserve(kFixedHeader + 3 + 256 + 16 + 4);
  out.push_back(r.version);
  out.insert(out.end(), r.bodyIV.begin(), r.bodyIV.end());
  out.insert(out.end(), r.bodyKey.begin(), r.bodyKey.end());
  out.push_back(r.responseHeader);
  out.push_back(r.option);
  // The padding length has only four bits, so at most 15 bytes are used. With 5 bytes and security
  // 3 the combined byte is 0x53.
  const size_t p = std::min<size_t>(padding.size(), 15);
  out.push_back(static_cast<uint8_t>(p << 4 | (static_cast<uint8_t>(r.security) & 0x0F)));
  // Offset 36, which ParseRequest skips without checking.
  out.push_back(0);
  out.push_back(r.command);
  // A mux request carries no port or address; its header goes straight from the command to the
  // padding.
  if (r.command != kCommandMux) {
    PutU16(out, r.destination.port);
    // Unmapping first sends an IPv4-mapped IPv6 address in the 4-byte form, so type 3 is left for
    // real IPv6 addresses.
    if (r.destination.IsIP() && r.destination.addr.Unmap().Is4()) {
      out.push_back(1);
      auto a = r.destination.addr.Unmap().As4();
      out.insert(out.end(), a.begin(), a.end());
    } else if (r.destination.IsIP()) {
      out.push_back(3);
      auto a = r.destination.addr.As16();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(2);
      // The length field is a single byte, so the count is capped at 255 and the same count limits
      // the copy, keeping the two in step.
      const size_t n = std::min<size_t>(r.destination.fqdn.size(), 255);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), r.destination.fqdn.begin(), r.destination.fqdn.begin() + static_cast<ptrdiff_t>(n));
    }
  }
  out.insert(out.end(), padding.begin(), padding.begin() + static_cast<ptrdiff_t>(p));
  // The checksum covers everything before it, padding included, so it has to be computed after the
  // last field is appended and before its own four bytes are.
  const uint32_t h = Fnv1a32(out);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(h >> s));
  return out;
}

namespace {

// Only the first 16 bytes of the KDF output are kept, as the AES-128 key for the auth id block.
// SealAEADHeader encrypts with it and ReadRequest decrypts with it.
Key AuthIDKey(const Key& cmdKey) {
  auto k = KDF(cmdKey, {"AES Auth ID Encryption"});
  Key out{};
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

// Derives one key and 12-byte nonce for either the sealed length or the sealed header. The flag
// picks different labels, so the two never share a key and nonce pair; mixing in the auth id and
// random nonce ties the result to one request.
void HeaderKeys(const Key& cmdKey, std::span<const uint8_t> authId, std::span<const uint8_t> nonce, bool length,
                Key* key, uint8_t iv[12]) {
  const std::string_view a(reinterpret_cast<const char*>(authId.data()), authId.size());
  const std::string_view n(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto k = KDF(cmdKey, {length ? "VMess Header AEAD Key_Length" : "VMess Header AEAD Key", a, n});
  auto v = KDF(cmdKey, {length ? "VMess Header AEAD Nonce_Length" : "VMess Header AEAD Nonce", a, n});
  std::memcpy(key->data(), k.data(), 16);
  std::memcpy(iv, v.data(), 12);
}

// The plaintext header's fields; the whole of b must be the header.
Result<Request> ParseRequest(std::span<const uint8_t> b) {
  // 42 bytes are the fixed part plus the checksum, so the fixed fields below can be read without
  // further size checks.
  if (b.size() < kFixedHeader + 4) return Error::New("vmess: short header");
  Request r;
  r.version = b[0];
  if (r.version != 1) return Error::New("vmess: invalid protocol version");
  std::memcpy(r.bodyIV.data(), b.data() + 1, 16);
  std::memcpy(r.bodyKey.data(), b.data() + 17, 16);
  r.responseHeader = b[33];
  r.option = b[34];
  const size_t padding = b[35] >> 4;
  const uint8_t sec = b[35] & 0x0F;
  // Other values are refused before the cast, so later code meets only these four numbers.
  if (sec != 1 && sec != 3 && sec != 4 && sec != 5) return Error::New("vmess: unknown security type");
  r.security = static_cast<Security>(sec);
  r.command = b[37];
  size_t off = kFixedHeader;
  if (r.command == kCommandTCP || r.command == kCommandUDP) {
    if (b.size() < off + 3) return Error::New("vmess: short header");
    r.destination.port = static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
    const uint8_t type = b[off + 2];
    off += 3;
    if (type == 1) {
      if (b.size() < off + 4) return Error::New("vmess: short header");
      std::array<uint8_t, 4> a{};
      std::memcpy(a.data(), b.data() + off, 4);
      r.destination.addr = netip::Addr::From4(a);
      off += 4;
    } else if (type == 3) {
      if (b.size() < off + 16) return Error::New("vmess: short header");
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), b.data() + off, 16);
      r.destination.addr = netip::Addr::From16(a);
      off += 16;
    } else if (type == 2) {
      // The order matters: the first test makes sure the length byte exists before the second one
      // reads it.
      if (b.size() < off + 1 || b.size() < off + 1 + b[off]) return Error::New("vmess: short header");
      const size_t n = b[off];
      r.destination.fqdn.assign(reinterpret_cast<const char*>(b.data() + off + 1), n);
      off += 1 + n;
      if (n == 0) return Error::New("vmess: empty domain");
    } else {
      return Error::New("vmess: unknown address type");
    }
  } else if (r.command != kCommandMux) {
    return Error::New("vmess: unknown command");
  }
  off += padding;
  // An exact match, not a minimum, so trailing bytes are refused, and it also bounds the checksum
  // reads below. For IPv4 with 5 bytes of padding, off is 38 + 3 + 4 + 5 = 50 and the size must be
  // 54.
  if (b.size() != off + 4) return Error::New("vmess: bad header length");
  const uint32_t want = static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
                        static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
  // Checked last because the end of the covered bytes is known only once the address and padding
  // are measured.
  if (Fnv1a32(b.first(off)) != want) return Error::New("vmess: invalid auth");
  return r;
}

// The length of the legacy header's plaintext after its fixed part, from
// what is known so far (0: more must be read to tell).
}  // namespace

// Builds the client's AEAD header, which ReadRequest opens in the same order: encrypted auth id
// (16), sealed length (2 + 16 tag), nonce (8), sealed header with its tag. The header must fit a
// 16-bit length.
std::vector<uint8_t> SealAEADHeader(const Key& cmdKey, std::span<const uint8_t> header, int64_t unixSeconds,
                                    std::span<const uint8_t, 4> authRandom, std::span<const uint8_t, 8> nonce) {
  uint8_t plain[16];
  for (int i = 0; i < 8; i++) plain[i] = static_cast<uint8_t>(static_cast<uint64_t>(unixSeconds) >> (56 - 8 * i));
  std::memcpy(plain + 8, authRandom.data(), 4);
  // The CRC over time stamp and random bytes is how the server tells which user's key decrypted
  // the block correctly.
  const uint32_t crc = Crc32(std::span(plain, 12));
  for (int i = 0; i < 4; i++) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  std::vector<uint8_t> out(16 + 18 + 8 + header.size() + Aead::kTag);
  // Must run first: both key derivations and both seals take the encrypted id, not the plaintext,
  // as input. The span below points into the output buffer, which therefore must not be resized
  // afterwards.
  AesEcb(AuthIDKey(cmdKey), plain, out.data(), true);
  const std::span<const uint8_t> authId(out.data(), 16);
  Key k;
  uint8_t iv[12];
  HeaderKeys(cmdKey, authId, nonce, true, &k, iv);
  const uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  Aead(Security::kAES128GCM, k).Seal(iv, len, out.data() + 16, authId);
  // The nonce goes in clear between the two sealed parts, at 16 + 18 = 34, because the server
  // needs it to derive the keys for both.
  std::memcpy(out.data() + 34, nonce.data(), 8);
  HeaderKeys(cmdKey, authId, nonce, false, &k, iv);
  Aead(Security::kAES128GCM, k).Seal(iv, header, out.data() + 42, authId);
  return out;
}

// Builds the legacy header: an HMAC of the time stamp keyed by the id, then the header encrypted
// with AES-CFB under the command key. The stamp itself is not sent; the server finds it by looking
// up the HMAC.
std::vector<uint8_t> SealLegacyHeader(const Key& id, const Key& cmdKey, std::span<const uint8_t> header,
                                      int64_t unixSeconds) {
  uint8_t ts[8];
  for (int i = 0; i < 8; i++) ts[i] = static_cast<uint8_t>(static_cast<uint64_t>(unixSeconds) >> (56 - 8 * i));
  Key auth = HmacMd5(id, ts);
  std::vector<uint8_t> out(auth.begin(), auth.end());
  uint8_t four[32];
  // The IV is the MD5 of the stamp's eight bytes repeated four times. ReadRequest rebuilds the
  // same 32 bytes from the stamp it looked up.
  for (int i = 0; i < 4; i++) std::memcpy(four + 8 * i, ts, 8);
  Key iv = Md5(four);
  const size_t at = out.size();
  out.insert(out.end(), header.begin(), header.end());
  CFB(cmdKey, iv, true).XOR(out.data() + at, out.data() + at, header.size());
  return out;
}

// ---- the server's state ----

class ServerState {
 public:
  struct Entry {
    User user;
    // Derived once in UpdateUsers, so trying a user in ReadRequest costs one AES block instead of
    // a KDF run.
    Key authKey{};
  };
  // Guards all the fields below except the clock, which is set in the constructor. ReadRequest
  // holds it only in short blocks and never across an await.
  std::mutex mu;
  std::vector<Entry> users;
  TimeFunc now;
  bool closed = false;

  // AEAD auth ids seen, with their time stamps, within the window.
  std::set<std::array<uint8_t, 16>> seenAuth;
  std::deque<std::pair<int64_t, std::array<uint8_t, 16>>> seenAuthOrder;
  // Legacy sessions (body key and IV) seen.
  std::set<std::array<uint8_t, 32>> seenSession;
  std::deque<std::pair<int64_t, std::array<uint8_t, 32>>> seenSessionOrder;
  // Legacy time hashes: hash -> (user index, time stamp), for the window.
  std::map<Key, std::pair<size_t, int64_t>> legacy;
  std::deque<std::pair<int64_t, Key>> legacyOrder;
  int64_t legacyFrom = 0, legacyTo = -1;

  // Drops old replay records so the sets don't grow for ever. Each queue is in arrival order, so
  // looking at the front is enough. The caller holds the lock.
  void Expire(int64_t now) {
    // Twice the window, counted from arrival: a stamp 120 s ahead of the clock is still acceptable
    // 240 s later, so its id must be remembered that long.
    while (!seenAuthOrder.empty() && seenAuthOrder.front().first < now - 2 * kTimeWindow) {
      seenAuth.erase(seenAuthOrder.front().second);
      seenAuthOrder.pop_front();
    }
    while (!seenSessionOrder.empty() && seenSessionOrder.front().first < now - 180) {
      seenSession.erase(seenSessionOrder.front().second);
      seenSessionOrder.pop_front();
    }
  }

  // Slides the table of legacy hashes to the window around now. At 1000 it holds stamps 880 to
  // 1120; at 1010 it drops 880 to 889 and adds only 1121 to 1130. The caller holds the lock.
  void RefreshLegacy(int64_t now) {
    const int64_t from = now - kTimeWindow, to = now + kTimeWindow;
    while (!legacyOrder.empty() && legacyOrder.front().first < from) {
      legacy.erase(legacyOrder.front().second);
      legacyOrder.pop_front();
    }
    // Resumes after the last stamp already hashed. After a reset legacyTo is -1, so the whole
    // window of 241 seconds is computed.
    int64_t start = std::max(from, legacyTo + 1);
    for (int64_t ts = start; ts <= to; ts++) {
      uint8_t tb[8];
      for (int i = 0; i < 8; i++) tb[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
      for (size_t u = 0; u < users.size(); u++) {
        const User& user = users[u].user;
        if (user.alterIds.empty()) continue;  // the legacy header only for users with alternative ids
        // Each id costs one HMAC per second of the window: a user with two alternative ids has
        // three hashes a second, 723 in a full table.
        auto add = [&](const Key& id) {
          Key h = HmacMd5(id, tb);
          legacy[h] = {u, ts};
          legacyOrder.emplace_back(ts, h);
        };
        add(user.id);
        for (const Key& a : user.alterIds) add(a);
      }
    }
    legacyFrom = from;
    legacyTo = to;
  }

  // Table entries hold indexes into users, so this must run under the same lock hold that replaces
  // the list; a leftover entry could point to another user or past the end.
  void ResetLegacy() {
    legacy.clear();
    legacyOrder.clear();
    legacyTo = -1;
  }
};

Server::Server(HandlerPtr handler, ServerOptions options)
    : handler_(std::move(handler)), state_(std::make_shared<ServerState>()) {
  state_->now = std::move(options.now);
}

Server::~Server() = default;

// Replaces the whole user list. The new one is built outside the lock, so a bad entry returns an
// error with the old users still in place. The replay records are kept, so ids seen before the
// update remain refused.
Error Server::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<int>& alterIds) {
  if (names.size() != uuids.size() || names.size() != alterIds.size()) return Error::New("vmess: mismatched user lists");
  std::vector<ServerState::Entry> users;
  for (size_t i = 0; i < names.size(); i++) {
    if (alterIds[i] < 0 || alterIds[i] > 65535) return Error::New("vmess: invalid alter id");
    ServerState::Entry e;
    e.user = NewUser(names[i], uuids[i], static_cast<uint16_t>(alterIds[i]));
    e.authKey = AuthIDKey(e.user.cmdKey);
    users.push_back(std::move(e));
  }
  std::lock_guard l(state_->mu);
  state_->users = std::move(users);
  state_->ResetLegacy();
  return Error();
}

Error Server::Start() { return Error(); }

Error Server::Close() {
  std::lock_guard l(state_->mu);
  // Only sets a flag that ReadRequest tests after its first read; connections already past that
  // test carry on.
  state_->closed = true;
  return Error();
}

// Authenticates one connection and returns the user's name with the parsed request. Both header
// forms begin with 16 bytes: these are tried as an AEAD auth id under each user's key, then looked
// up as a legacy time hash.
awaitable<Result<std::pair<std::string, Request>>> Server::ReadRequest(network::Conn& conn) {
  std::array<uint8_t, 16> authId{};
  if (auto r = co_await network::ReadFull(conn, authId); r.err) co_return r.err;
  auto st = state_;
  const int64_t now = UnixSeconds(st->now);
  // AEAD: the auth id opens under one user's key to a fresh time stamp.
  std::optional<size_t> aeadUser;
  Key cmdKey{};
  std::string name;
  {
    // The lock ends with this block, before the next network read. The key and name are copied out
    // because UpdateUsers may replace the list while that read waits.
    std::lock_guard l(st->mu);
    if (st->closed) co_return Error::New("vmess: server closed");
    for (size_t i = 0; i < st->users.size(); i++) {
      uint8_t plain[16];
      AesEcb(st->users[i].authKey, authId.data(), plain, false);
      const uint32_t crc = static_cast<uint32_t>(plain[12]) << 24 | static_cast<uint32_t>(plain[13]) << 16 |
                           static_cast<uint32_t>(plain[14]) << 8 | plain[15];
      // A wrong key gives noise whose CRC almost surely fails, so the next user is tried. Once it
      // matches, a stale or repeated id ends the request instead of falling through to the legacy
      // lookup.
      if (Crc32(std::span(plain, 12)) != crc) continue;
      int64_t ts = 0;
      for (int k = 0; k < 8; k++) ts = static_cast<int64_t>(static_cast<uint64_t>(ts) << 8 | plain[k]);
      if (ts > now + kTimeWindow || ts < now - kTimeWindow) co_return Error::New("vmess: invalid timestamp");
      st->Expire(now);
      // Insert and test are one step under the lock, so of two connections sending the same id at
      // once only one gets through.
      if (!st->seenAuth.insert(authId).second) co_return Error::New("vmess: replayed request");
      st->seenAuthOrder.emplace_back(now, authId);
      aeadUser = i;
      cmdKey = st->users[i].user.cmdKey;
      name = st->users[i].user.name;
      break;
    }
  }
  if (aeadUser) {
    uint8_t lenPart[26];
    // 18 bytes of sealed length, tag included, followed by the 8-byte nonce needed to open it.
    if (auto r = co_await network::ReadFull(conn, lenPart); r.err) co_return r.err;
    const std::span<const uint8_t> nonce(lenPart + 18, 8);
    Key k;
    uint8_t iv[12];
    HeaderKeys(cmdKey, authId, nonce, true, &k, iv);
    uint8_t len[2];
    if (!Aead(Security::kAES128GCM, k).Open(iv, std::span(lenPart, 18), len, authId)) {
      co_return Error::New("vmess: bad header length");
    }
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    // Bounds the allocation to what EncodeRequest can produce: from 42 bytes to 38 + 3 + 256 + 15
    // + 4 = 316, where 256 is a domain's length byte plus 255 characters.
    if (n < kFixedHeader + 4 || n > kFixedHeader + 3 + 256 + 15 + 4) co_return Error::New("vmess: bad header length");
    std::vector<uint8_t> sealed(n + Aead::kTag), plain(n);
    if (auto r = co_await network::ReadFull(conn, sealed); r.err) co_return r.err;
    HeaderKeys(cmdKey, authId, nonce, false, &k, iv);
    if (!Aead(Security::kAES128GCM, k).Open(iv, sealed, plain.data(), authId)) co_return Error::New("vmess: bad header");
    auto req = ParseRequest(plain);
    if (!req) co_return req.error();
    req->aead = true;
    co_return std::make_pair(name, *req);
  }
  // Legacy: the time hash of one id of a user with alternative ids.
  int64_t ts = 0;
  {
    std::lock_guard l(st->mu);
    // The table is brought up to date only here, so connections recognised as AEAD never pay for
    // it.
    st->RefreshLegacy(now);
    auto it = st->legacy.find(authId);
    if (it == st->legacy.end()) co_return Error::New("vmess: invalid user");
    const auto& user = st->users[it->second.first].user;
    cmdKey = user.cmdKey;
    name = user.name;
    // The wire carries only the hash, so the stamp needed for the IV has to come from the table.
    ts = it->second.second;
  }
  uint8_t tb[32];
  for (int i = 0; i < 8; i++) tb[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
  for (int i = 1; i < 4; i++) std::memcpy(tb + 8 * i, tb, 8);
  CFB cfb(cmdKey, Md5(tb), false);
  std::vector<uint8_t> plain(kFixedHeader);
  // Appends and decrypts the next n bytes. The CFB state runs on from call to call, so every byte
  // must pass through it exactly once and in order. Resizing may move the buffer, so pointers are
  // taken after it.
  auto readMore = [&](size_t n) -> awaitable<Error> {
    const size_t at = plain.size();
    plain.resize(at + n);
    auto r = co_await network::ReadFull(conn, std::span(plain.data() + at, n));
    if (r.err) co_return r.err;
    cfb.XOR(plain.data() + at, plain.data() + at, n);
    co_return Error();
  };
  // The legacy form has no length field, so the header is read in steps, each decrypted part
  // telling how much comes next; reading further would swallow body data.
  if (auto r = co_await network::ReadFull(conn, plain); r.err) co_return r.err;
  cfb.XOR(plain.data(), plain.data(), plain.size());
  const uint8_t cmd = plain[37];
  if (cmd == kCommandTCP || cmd == kCommandUDP) {
    // Two bytes of port and one of address type, which leaves the type as the last byte.
    if (Error e = co_await readMore(3)) co_return e;
    const uint8_t type = plain.back();
    if (type == 1) {
      if (Error e = co_await readMore(4)) co_return e;
    } else if (type == 3) {
      if (Error e = co_await readMore(16)) co_return e;
    } else if (type == 2) {
      if (Error e = co_await readMore(1)) co_return e;
      // The byte just read is the domain's length; it is passed by value before the buffer grows.
      if (Error e = co_await readMore(plain.back())) co_return e;
    } else {
      co_return Error::New("vmess: unknown address type");
    }
  } else if (cmd != kCommandMux) {
    co_return Error::New("vmess: unknown command");
  }
  // The rest is padding and the 4-byte checksum: 0x53 at offset 35 means 5 + 4 = 9 more bytes.
  if (Error e = co_await readMore((plain[35] >> 4) + 4)) co_return e;
  auto req = ParseRequest(plain);
  if (!req) co_return req.error();
  req->aead = false;
  {
    std::lock_guard l(st->mu);
    st->Expire(now);
    std::array<uint8_t, 32> session{};
    std::memcpy(session.data(), req->bodyKey.data(), 16);
    std::memcpy(session.data() + 16, req->bodyIV.data(), 16);
    // Recorded only after ParseRequest has checked the header, so malformed requests leave no
    // entry. The time hash can't serve as the key here, since separate requests in the same second
    // may share it.
    if (!st->seenSession.insert(session).second) co_return Error::New("vmess: replayed request");
    st->seenSessionOrder.emplace_back(now, session);
  }
  co_return std::make_pair(name, *req);
}

namespace {

// One datagram per chunk, as a packet connection bound to the request's
// destination.
class ServerPacketConn final : public listener::sing::PacketConn {
 public:
  ServerPacketConn(std::shared_ptr<BodyConn> c, network::Socksaddr dest) : c_(std::move(c)), dest_(std::move(dest)) {}
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    auto r = co_await c_->Read(b.FreeBytes());
    if (r.err) co_return network::ReadPacketResult{{}, r.err};
    // Extended only by what was read, and only on success, so a failed read leaves the buffer's
    // length alone.
    b.Extend(r.n);
    co_return network::ReadPacketResult{dest_, Error()};
  }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr) override {
    // Held across the awaited write, so datagrams from concurrent callers go out one after
    // another. The address argument is ignored because the connection has a single destination.
    auto guard = co_await mu_.ScopedLock();
    auto r = co_await c_->Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<BodyConn> c_;
  network::Socksaddr dest_;
  runtime::Mutex mu_;
};

}  // namespace

awaitable<Error> Server::NewConnection(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata) {
  return Serve(Accept(std::move(ctx), std::move(conn), std::move(metadata)));
}

// The one frame that lives as long as the relay: it holds the accepting call, then the
// served one alone.
awaitable<Error> Server::Serve(awaitable<Accepted> accept) {
  Accepted next = co_await std::move(accept);
  // No call to serve means the handshake failed, and err says why.
  if (!next.serve) co_return next.err;
  co_return co_await std::move(*next.serve);
}

// Reads the request, sets up the encrypted body connection and returns the handler's call without
// awaiting it; Serve does that.
awaitable<Server::Accepted> Server::Accept(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata) {
  conn->SetReadDeadline(clock::Now() + kHeaderTimeout);
  auto req = co_await ReadRequest(*conn);
  if (!req) co_return Accepted(req.error());
  conn->SetReadDeadline(network::kNoDeadline);
  const Request& r = req->second;
  const bool packet = r.command == kCommandUDP;
  auto bc = std::make_shared<BodyConn>(conn, packet);
  // Replies use a key and IV derived from the request's, so the two directions don't share a
  // cipher stream. Hence the writer below takes the derived pair and the reader the original one;
  // Dial does the reverse.
  const Key rk = ResponseKey(r.bodyKey, r.aead), riv = ResponseKey(r.bodyIV, r.aead);
  std::unique_ptr<CFB> cfb;
  bc->prefix_ = SealResponseHeader(r.responseHeader, rk, riv, r.aead, &cfb);
  // In CFB mode the body continues the cipher stream begun by the response header, so that cipher
  // object is handed on. It must be sealed first, as that call creates it.
  bc->writer_ = std::make_unique<BodyCodec>(r.security, r.option, rk, riv, true,
                                            r.security == Security::kAES128CFB ? std::move(cfb) : nullptr);
  bc->reader_ = std::make_unique<BodyCodec>(r.security, r.option, r.bodyKey, r.bodyIV, false);
  ctx = WithValue(std::move(ctx), listener::sing::kLibraryUser, req->first);
  metadata.Protocol = "vmess";
  // Leaves before the destination is set, since a mux request names none.
  if (r.command == kCommandMux) co_return Accepted(ServeMux(std::move(ctx), bc, std::move(metadata), handler_));
  metadata.Destination = r.destination;
  if (packet) {
    auto pc = std::make_shared<ServerPacketConn>(bc, r.destination);
    co_return Accepted(handler_->NewPacketConnection(std::move(ctx), pc, std::move(metadata)));
  }
  co_return Accepted(handler_->NewConnection(std::move(ctx), bc, std::move(metadata)));
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::New(std::string_view uuid, std::string_view security, int alterId,
                                            ClientOptions options) {
  auto s = ParseSecurity(security);
  if (!s) return s.error();
  if (alterId < 0 || alterId > 65535) return Error::New("vmess: invalid alter id");
  auto c = std::make_shared<Client>();
  c->user_ = NewUser("", uuid, static_cast<uint16_t>(alterId));
  c->security_ = *s;
  // An alter id count of zero selects the AEAD header; anything above selects the legacy one,
  // which also guarantees Dial a non-empty list of alternative ids.
  c->aead_ = alterId == 0;
  c->options_ = std::move(options);
  c->random_ = FillRandom;
  return c;
}

// Builds and seals a request over the carrier, then sets up both body directions. The response
// header isn't awaited here; reading it is left to the callbacks stored in the connection.
awaitable<Result<network::ConnPtr>> Client::Dial(network::ConnPtr carrier, uint8_t command,
                                                 network::Socksaddr destination, bool early) {
  Request r;
  random_(r.bodyIV);
  random_(r.bodyKey);
  // One random draw split by offset: 0 response byte, 1 padding length, 2 to 5 auth id random, 6
  // to 13 nonce, 14 to 28 padding. The legacy path uses bytes 6 and 7 to pick the id and the time
  // shift.
  uint8_t misc[2 + 4 + 8 + 15];
  random_(misc);
  r.responseHeader = misc[0];
  r.command = command;
  r.destination = std::move(destination);
  r.security = security_;
  r.option = kOptionChunkStream;
  if (security_ == Security::kAES128GCM || security_ == Security::kChacha20Poly1305 || security_ == Security::kNone) {
    r.option |= kOptionChunkMasking;
    if (options_.globalPadding) r.option |= kOptionGlobalPadding;
  }
  if (options_.authenticatedLength) r.option |= kOptionAuthenticatedLength;
  // Comes after the other option lines because it overrides them all: the server is told plain
  // "none" with no options, so not even chunk framing is requested.
  if (security_ == Security::kZero) {
    r.security = Security::kNone;
    r.option = 0;
  }
  // Gives 0 to 15, which fits both the header's four bits and the 15 bytes left in misc; 37 gives
  // 5.
  const size_t paddingLen = misc[1] % 16;
  const std::vector<uint8_t> plain = EncodeRequest(r, std::span(misc + 14, paddingLen));
  const int64_t now = UnixSeconds(options_.now);
  auto bc = std::make_shared<BodyConn>(carrier, command == kCommandUDP);
  if (aead_) {
    bc->prefix_ = SealAEADHeader(user_.cmdKey, plain, now, std::span<const uint8_t, 4>(misc + 2, 4),
                                 std::span<const uint8_t, 8>(misc + 6, 8));
  } else {
    // A legacy client sends the hash of one alternative id, at a time stamp
    // within 30 s of now.
    const Key& id = user_.alterIds.empty() ? user_.id : user_.alterIds[misc[6] % user_.alterIds.size()];
    // Maps the byte to -30 to +30: 200 % 61 is 17, so the shift is -13. This stays well inside the
    // server's 120 s window, leaving 90 s for clock difference.
    bc->prefix_ = SealLegacyHeader(id, user_.cmdKey, plain, now + (misc[7] % 61) - 30);
  }
  bc->writer_ = std::make_unique<BodyCodec>(r.security, r.option, r.bodyKey, r.bodyIV, true);
  const Key rk = ResponseKey(r.bodyKey, aead_), riv = ResponseKey(r.bodyIV, aead_);
  const uint8_t v = r.responseHeader;
  const bool aead = aead_;
  // Captures by value, because the callback can run after this coroutine's frame is gone. The
  // response byte is passed along for comparison with the one sent.
  bc->readHeader_ = [v, rk, riv, aead](network::Conn& c, std::unique_ptr<CFB>* cfb) {
    return ReadResponseHeader(c, v, rk, riv, aead, cfb);
  };
  const Security sec = r.security;
  const uint8_t option = r.option;
  // The reader can't be built yet: in CFB mode it must take over the cipher that decrypted the
  // response header.
  bc->makeReader_ = [sec, option, rk, riv](std::unique_ptr<CFB> cfb) {
    return std::make_unique<BodyCodec>(sec, option, rk, riv, false,
                                       sec == Security::kAES128CFB ? std::move(cfb) : nullptr);
  };
  // With early set, the caller gets the connection back before the header has been flushed, so a
  // carrier failure shows up only on later use.
  if (!early) {
    if (Error e = co_await bc->Flush()) co_return e;
  }
  co_return network::ConnPtr(bc);
}

awaitable<Result<network::ConnPtr>> Client::DialConn(network::ConnPtr carrier, network::Socksaddr destination,
                                                     bool early) {
  co_return co_await Dial(std::move(carrier), kCommandTCP, std::move(destination), early);
}

awaitable<Result<network::ConnPtr>> Client::DialPacketConn(network::ConnPtr carrier, network::Socksaddr destination,
                                                           bool early) {
  co_return co_await Dial(std::move(carrier), kCommandUDP, std::move(destination), early);
}

awaitable<Result<network::ConnPtr>> Client::DialMux(network::ConnPtr carrier, bool early) {
  // Left empty, as EncodeRequest writes no address for the mux command.
  network::Socksaddr none;
  co_return co_await Dial(std::move(carrier), kCommandMux, std::move(none), early);
}

}  // namespace core::vmess
