/*
 * Seals and opens datagrams, keeps the record of accepted packet IDs, and runs a client connection
 * and a server session table on top of both. Each sender draws a random session ID and numbers its
 * packets from 0. A receiver finds or builds the state for the session, opens the packet in place
 * and only then shows its packet ID to the window, so a packet that fails to open changes no
 * state. Counters and windows are touched under a mutex. Opened addresses and payloads stay views
 * into the packet buffer, which must outlive them.
 */
#include "core/transport/shadowsocks/udp2022.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/transport/socks5/socks5.h"

namespace core::shadowsocks {

using network::awaitable;
using network::IOResult;
using network::ReadFromResult;

namespace {

constexpr size_t kSeparateHeader = 16;
constexpr size_t kXNonce = 24;
// A UDP length field has 16 bits, so a received datagram always fits.
constexpr size_t kDatagram2022Buffer = 65536;
constexpr auto kSessionIdle = std::chrono::seconds(300);


uint64_t RandomID() {
  uint8_t b[8];
  RandomBytes(b);
  return BE64(b);
}

// One AES block of the separate header, under the key (ECB of one block).
bool AesBlock(const std::vector<uint8_t>& key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  // The ciphers are fetched once per process, and each thread reuses its own context, so
  // concurrent calls need no lock.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  thread_local std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // A 16-byte key selects AES-128. Any other length selects AES-256, which reads 32 bytes of key.
  const EVP_CIPHER* c = key.size() == 16 ? aes128 : aes256;
  int n = 0;
  // Padding is off because exactly one block goes in and one must come out. With padding on,
  // decryption would hold the block back and n would be 0.
  return c != nullptr && ctx && EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 && EVP_CipherUpdate(ctx.get(), out, &n, in, 16) == 1 && n == 16;
}

}  // namespace

// Tests and records in one step, so call it once per packet and only after the packet has opened.
// The bitmap is a ring in which an ID owns bit id % 1024.
bool SlidingWindow::Check(uint64_t id) {
  if (!any_ || id > last_) {
    const uint64_t shift = any_ ? id - last_ : kSize;
    if (shift >= kSize) {
      bits_.fill(0);
    } else {
      // The slots being entered still hold the marks of IDs 1024 lower and must be cleared, or
      // unseen IDs would look repeated. With last_ at 100 and id 103, the bits of 101 to 103 are
      // cleared and then 103 is set, so a late 102 is still accepted once.
      for (uint64_t i = last_ + 1; i <= id; i++) bits_[(i / 64) % bits_.size()] &= ~(uint64_t{1} << (i % 64));
    }
    any_ = true;
    last_ = id;
    bits_[(id / 64) % bits_.size()] |= uint64_t{1} << (id % 64);
    return true;
  }
  // With last_ at 2000, ID 977 is the oldest that can still be judged. ID 976 is refused because
  // its bit now belongs to 2000.
  if (last_ - id >= kSize) return false;
  uint64_t& word = bits_[(id / 64) % bits_.size()];
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

// For the ChaCha methods the session ID plays no part, so callers with no ID at hand pass 0. For
// AES the ID goes into the key derivation as 8 big-endian bytes.
std::unique_ptr<Aead> Udp2022::SessionAead(uint64_t sessionID) const {
  if (IsChaCha()) {
    const AeadKind x = method_->Kind() == AeadKind::kChacha8Poly1305 ? AeadKind::kXChacha8Poly1305
                                                                      : AeadKind::kXChacha20Poly1305;
    return std::move(*NewAead(x, method_->PSK()));
  }
  uint8_t id[8];
  PutBE64(id, sessionID);
  return method_->SessionAead(id);
}

// The ID is not authenticated at this point: a foreign packet also decrypts to some number.
// Callers may use it to choose an AEAD, but must not store a session until Open succeeds.
std::optional<uint64_t> Udp2022::PeekSession(std::span<const uint8_t> pkt) const {
  if (IsChaCha() || pkt.size() < kSeparateHeader + kTagSize) return std::nullopt;
  uint8_t hdr[16];
  if (!AesBlock(method_->PSK(), pkt.data(), hdr, false)) return std::nullopt;
  return BE64(hdr);
}

Result<std::span<uint8_t>> Udp2022::Seal(std::span<uint8_t> dst, Aead* aead, uint64_t sessionID, uint64_t packetID,
                                         const uint64_t* clientSessionID, std::span<const uint8_t> address,
                                         std::span<const uint8_t> payload) const {
  // An AES client message with a 7-byte IPv4 address and 100 bytes of payload has a body of 1 + 8
  // + 2 + 7 + 100 = 118 bytes, placed between the 16-byte header and the tag. A server message
  // adds 8.
  const size_t bodyLen = (IsChaCha() ? 16 : 0) + 1 + 8 + (clientSessionID ? 8 : 0) + 2 + address.size() + payload.size();
  const size_t front = IsChaCha() ? kXNonce : kSeparateHeader;
  if (dst.size() < front + bodyLen + kTagSize) return network::ErrShortBuffer;
  uint8_t* body = dst.data() + front;
  uint8_t* p = body;
  uint8_t hdr[16];
  PutBE64(hdr, sessionID);
  PutBE64(hdr + 8, packetID);
  if (IsChaCha()) {
    std::memcpy(p, hdr, 16);
    p += 16;
  }
  *p++ = clientSessionID ? kHeaderTypeServer : kHeaderTypeClient;
  PutBE64(p, static_cast<uint64_t>(
                 std::chrono::duration_cast<std::chrono::seconds>(method_->Now().time_since_epoch()).count()));
  p += 8;
  if (clientSessionID) {
    PutBE64(p, *clientSessionID);
    p += 8;
  }
  *p++ = 0;  // no padding
  *p++ = 0;
  // The payload may lie in dst already; an empty span may have no storage at all.
  if (!payload.empty()) std::memmove(p + address.size(), payload.data(), payload.size());
  // The address is written after the payload has moved, since it could otherwise overwrite payload
  // bytes that already lie in dst.
  if (!address.empty()) std::memcpy(p, address.data(), address.size());
  bool ok;
  if (IsChaCha()) {
    RandomBytes(dst.first(kXNonce));
    ok = aead->Seal(body, dst.first(kXNonce), std::span<const uint8_t>(body, bodyLen));
  } else {
    // The nonce is the low half of the session ID followed by the packet ID, so a packet ID must
    // not repeat within a session. It is taken from the plain header in hdr; only the copy in dst
    // is encrypted.
    ok = aead->Seal(body, std::span<const uint8_t>(hdr + 4, 12), std::span<const uint8_t>(body, bodyLen)) &&
         AesBlock(method_->PSK(), hdr, dst.data(), true);
  }
  if (!ok) return Error::New("ss2022: sealing failed");
  return dst.first(front + bodyLen + kTagSize);
}

// The plaintext replaces the ciphertext in pkt, so a packet can be opened only once. No field of
// the body is read before the tag has been verified.
Result<Opened2022> Udp2022::Open(std::span<uint8_t> pkt, Aead* aead, bool fromServer) const {
  Opened2022 out;
  std::span<uint8_t> body;
  const size_t front = IsChaCha() ? kXNonce : kSeparateHeader;
  if (pkt.size() < front + kTagSize) return ErrShortPacket;
  body = pkt.subspan(front);
  if (IsChaCha()) {
    if (!aead->Open(body.data(), pkt.first(kXNonce), body)) return ErrAuthFailed;
    body = body.first(body.size() - kTagSize);
    if (body.size() < 16) return ErrShortPacket;
    out.sessionID = BE64(body.data());
    out.packetID = BE64(body.data() + 8);
    body = body.subspan(16);
  } else {
    uint8_t hdr[16];
    if (!AesBlock(method_->PSK(), pkt.data(), hdr, false)) return ErrAuthFailed;
    if (!aead->Open(body.data(), std::span<const uint8_t>(hdr + 4, 12), body)) return ErrAuthFailed;
    body = body.first(body.size() - kTagSize);
    out.sessionID = BE64(hdr);
    out.packetID = BE64(hdr + 8);
  }
  const size_t fixed = 1 + 8 + (fromServer ? 8 : 0) + 2;
  if (body.size() < fixed) return ErrShortPacket;
  if (body[0] != (fromServer ? kHeaderTypeServer : kHeaderTypeClient)) return Error::New("ss2022: bad packet type");
  if (!method_->FreshTime(BE64(body.data() + 1))) return Error::New("ss2022: packet time stamp out of range");
  if (fromServer) out.clientSessionID = BE64(body.data() + 9);
  // The length is the last two bytes of the fixed part, which is 11 bytes from a client and 19
  // from a server. Bytes 0x01 0x2C mean 300 bytes to skip before the address.
  const size_t padding = (size_t{body[fixed - 2]} << 8) | body[fixed - 1];
  if (padding > kMaxPadding || body.size() < fixed + padding) return Error::New("ss2022: bad packet padding");
  std::span<const uint8_t> rest = body.subspan(fixed + padding);
  out.address = socks5::SplitAddr(rest);
  if (out.address.empty()) return Error::New("ss2022: bad packet address");
  out.payload = rest.subspan(out.address.size());
  return out;
}

ClientPacketConn2022::ClientPacketConn2022(network::PacketConnPtr carrier, network::AddrPtr server,
                                           std::shared_ptr<const Method2022> method)
    : PacketConnBase(std::move(carrier)), server_(std::move(server)), codec_(std::move(method)), sessionID_(RandomID()) {
  sealer_ = codec_.SessionAead(sessionID_);
}

awaitable<IOResult> ClientPacketConn2022::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  socks5::Addr dest = socks5::ParseAddrToSocksAddr(addr.get());
  if (dest.Empty()) co_return IOResult{0, Errorf("ss: destination %s cannot be written", addr ? addr->String() : "<nil>")};
  std::vector<uint8_t> pkt(kDatagram2022Buffer);
  Result<std::span<uint8_t>> sealed = network::ErrShortBuffer;
  {
    // The lock covers the counter and the sealer and ends before the carrier write, so it is not
    // held across a suspension. The counter advances even when sealing fails, which keeps a nonce
    // from being used twice.
    std::lock_guard lock(mu_);
    sealed = codec_.Seal(pkt, sealer_.get(), sessionID_, nextPacketID_++, nullptr, dest.Bytes(), p);
  }
  if (!sealed) co_return IOResult{0, sealed.error()};
  IOResult r = co_await pc_->WriteTo(*sealed, server_);
  co_return IOResult{r.err ? 0 : p.size(), r.err};
}

// Packets that do not open, repeat an ID or answer another client session are dropped and the loop
// reads on. Only a carrier error ends the call without a payload.
awaitable<ReadFromResult> ClientPacketConn2022::ReadFrom(std::span<uint8_t> p) {
  std::vector<uint8_t> in(kDatagram2022Buffer);
  for (;;) {
    ReadFromResult r = co_await pc_->ReadFrom(in);
    if (r.err) co_return ReadFromResult{0, r.addr, r.err};
    std::span<uint8_t> pkt(in.data(), r.n);
    std::lock_guard lock(mu_);
    // The server session: the current or previous one, or a new one that
    // becomes current once its packet opens.
    auto known = [&](uint64_t id) -> UdpSession2022* {
      if (current_ && current_->id == id) return current_.get();
      if (previous_ && previous_->id == id) return previous_.get();
      return nullptr;
    };
    // A session not seen before stays in this local until its packet has passed the checks, so a
    // bad packet cannot push out a known session.
    std::unique_ptr<UdpSession2022> fresh;
    UdpSession2022* s = nullptr;
    Result<Opened2022> opened = ErrShortPacket;
    if (codec_.IsChaCha()) {
      // The IDs travel inside the sealed message, all under the key.
      if (!chacha_) chacha_ = codec_.SessionAead(0);
      opened = codec_.Open(pkt, chacha_.get(), true);
      if (!opened) continue;
      s = known(opened->sessionID);
      if (s == nullptr) {
        fresh = std::make_unique<UdpSession2022>();
        fresh->id = opened->sessionID;
      }
    } else {
      auto peeked = codec_.PeekSession(pkt);
      if (!peeked) continue;
      s = known(*peeked);
      if (s == nullptr) {
        fresh = std::make_unique<UdpSession2022>();
        fresh->id = *peeked;
        fresh->aead = codec_.SessionAead(*peeked);
      }
      opened = codec_.Open(pkt, s != nullptr ? s->aead.get() : fresh->aead.get(), true);
      if (!opened) continue;
    }
    if (fresh) s = fresh.get();
    // The client session is compared first, so a packet meant for another session does not mark
    // the window.
    if (opened->clientSessionID != sessionID_ || !s->window.Check(opened->packetID)) continue;
    if (fresh) {
      // The session before last is dropped here: after sessions A, B and C, only B and C are kept.
      previous_ = std::move(current_);
      current_ = std::move(fresh);
    }
    network::AddrPtr from = socks5::AddrUDPAddr(opened->address);
    if (!from) continue;
    // A payload longer than p is cut, and the rest is lost with the datagram.
    const size_t n = std::min(p.size(), opened->payload.size());
    if (n > 0) std::memcpy(p.data(), opened->payload.data(), n);
    co_return ReadFromResult{n, from, Error()};
  }
}

Result<std::pair<std::shared_ptr<ServerSessions2022::Session>, Opened2022>> ServerSessions2022::Open(std::span<uint8_t> pkt,
                                                                                                      network::AddrPtr from) {
  std::shared_ptr<Session> s;
  std::unique_ptr<Aead> chachaAead;
  std::optional<uint64_t> id = codec_.PeekSession(pkt);
  Result<Opened2022> opened = ErrShortPacket;
  if (codec_.IsChaCha()) {
    // The ID of a ChaCha packet is inside the sealed message, so the packet must be opened before
    // the table can be searched.
    chachaAead = codec_.SessionAead(0);
    opened = codec_.Open(pkt, chachaAead.get(), false);
    if (!opened) return opened.error();
    id = opened->sessionID;
  } else if (!id) {
    return ErrShortPacket;
  }
  const auto now = codec_.Method().Now();
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(*id);
    if (it != sessions_.end()) s = it->second;
  }
  bool isNew = false;
  if (!s) {
    // The new session is built outside the table and added only after its packet opens and passes
    // the window, so bad packets leave no entries behind.
    s = std::make_shared<Session>();
    s->client.id = *id;
    s->client.aead = codec_.SessionAead(*id);
    s->serverID = RandomID();
    s->sealer = codec_.SessionAead(s->serverID);
    isNew = true;
  }
  {
    std::lock_guard lock(s->mu);
    if (!codec_.IsChaCha()) {
      opened = codec_.Open(pkt, s->client.aead.get(), false);
      if (!opened) return opened.error();
    }
    if (!s->client.window.Check(opened->packetID)) return Error::New("ss2022: packet replayed");
    // The address is updated only for an accepted packet, so lastAddr follows a client that moves
    // but not a replayed packet.
    s->lastAddr = std::move(from);
    s->lastSeen = now;
  }
  if (isNew) {
    // The table lock is taken before a session's lock. Taking them in the opposite order elsewhere
    // could deadlock.
    std::lock_guard lock(mu_);
    // Sessions idle past their timeout go when a new one comes.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      std::lock_guard l(it->second->mu);
      it = now - it->second->lastSeen > kSessionIdle ? sessions_.erase(it) : std::next(it);
    }
    auto [it, inserted] = sessions_.emplace(*id, s);
    if (!inserted) s = it->second;  // another packet of it won the race
  }
  return std::make_pair(s, *opened);
}

Result<std::span<uint8_t>> ServerSessions2022::Seal(Session& s, std::span<uint8_t> dst, std::span<const uint8_t> address,
                                                    std::span<const uint8_t> payload) const {
  // Concurrent replies take turns here, so each gets its own packet ID and therefore its own
  // nonce.
  std::lock_guard lock(s.mu);
  const uint64_t client = s.client.id;
  return codec_.Seal(dst, s.sealer.get(), s.serverID, s.nextPacketID++, &client, address, payload);
}

}  // namespace core::shadowsocks
