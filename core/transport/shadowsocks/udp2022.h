// The 2022 datagrams. The AES methods: a 16-byte separate header (session ID,
// BE64 packet ID) encrypted as one AES block under the key, then the body
// sealed under derive_key(key || session ID) with the header's last 12 bytes
// as nonce. The ChaCha20 method: a random 24-byte nonce and the whole message
// (IDs included) under XChaCha20-Poly1305 with the key. The body: type, BE64
// time stamp, (from the server) the client's session ID, BE16 padding length,
// padding, the SOCKS address and the payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/transport/shadowsocks/ss2022.h"

namespace core::shadowsocks {

// The packet IDs accepted of one session: anything newer, or one of the last
// kSize not seen yet.
class SlidingWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // Whether the ID is new; records it when it is.
  bool Check(uint64_t id);

 private:
  bool any_ = false;
  uint64_t last_ = 0;
  std::array<uint64_t, kSize / 64> bits_{};
};

// One direction's sealing and opening for a session ID (the AES methods' body
// AEAD; unused by the ChaCha20 method, which seals under the key itself).
struct UdpSession2022 {
  uint64_t id = 0;
  std::unique_ptr<Aead> aead;
  SlidingWindow window;
};

// One opened datagram: the sender's session and packet IDs and, for a server
// message, the client session it answers; the address and payload are views
// into the packet.
struct Opened2022 {
  uint64_t sessionID = 0;
  uint64_t packetID = 0;
  uint64_t clientSessionID = 0;
  std::span<const uint8_t> address;
  std::span<const uint8_t> payload;
};

// The datagram codec of one method. Seal and Open are safe to call from any
// thread; sessions hold their own AEADs.
class Udp2022 {
 public:
  explicit Udp2022(std::shared_ptr<const Method2022> method) : method_(std::move(method)) {}
  // The ChaCha methods seal datagrams under the key (XChaCha20 or XChaCha8).
  bool IsChaCha() const {
    return method_->Kind() == AeadKind::kChacha20Poly1305 || method_->Kind() == AeadKind::kChacha8Poly1305;
  }
  const Method2022& Method() const { return *method_; }
  // The body AEAD of a session (the AES methods).
  std::unique_ptr<Aead> SessionAead(uint64_t sessionID) const;
  // The session ID of a packet, before its body is opened (nullopt: too short
  // or not decryptable).
  std::optional<uint64_t> PeekSession(std::span<const uint8_t> pkt) const;
  // Seals a message from `session` (its aead: the AES methods). clientSession
  // is set for a server's message. dst holds the packet.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, Aead* aead, uint64_t sessionID, uint64_t packetID,
                                  const uint64_t* clientSessionID, std::span<const uint8_t> address,
                                  std::span<const uint8_t> payload) const;
  // Opens a packet in place with the session's AEAD (the AES methods) and checks
  // the type (server messages when fromServer), the time stamp and the layout;
  // the window is the caller's.
  Result<Opened2022> Open(std::span<uint8_t> pkt, Aead* aead, bool fromServer) const;

 private:
  std::shared_ptr<const Method2022> method_;
};

// The client half: one session per connection; replies are accepted from the
// server's current and previous session.
class ClientPacketConn2022 final : public PacketConnBase {
 public:
  ClientPacketConn2022(network::PacketConnPtr carrier, network::AddrPtr server, std::shared_ptr<const Method2022> method);

  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;

 private:
  network::AddrPtr server_;
  Udp2022 codec_;
  std::mutex mu_;
  uint64_t sessionID_;
  uint64_t nextPacketID_ = 0;
  std::unique_ptr<Aead> sealer_;
  std::unique_ptr<UdpSession2022> current_, previous_;
  std::unique_ptr<Aead> chacha_;  // the ChaCha20 method's opener (under the key)
};

// The server's table of client sessions, keyed by client session ID; each
// holds the server session that answers it and the last address it came from.
class ServerSessions2022 {
 public:
  struct Session {
    std::mutex mu;
    UdpSession2022 client;
    uint64_t serverID = 0;
    uint64_t nextPacketID = 0;
    std::unique_ptr<Aead> sealer;
    network::AddrPtr lastAddr;
    clock::WallTime lastSeen;
  };
  explicit ServerSessions2022(std::shared_ptr<const Method2022> method) : codec_(std::move(method)) {}
  const Udp2022& Codec() const { return codec_; }
  // Opens a client packet in place: its session (made on first sight), the
  // address and the payload. Fails for a packet that does not open, a stale or
  // repeated packet ID, or a bad layout.
  Result<std::pair<std::shared_ptr<Session>, Opened2022>> Open(std::span<uint8_t> pkt, network::AddrPtr from);
  // Seals a reply of the session into dst.
  Result<std::span<uint8_t>> Seal(Session& s, std::span<uint8_t> dst, std::span<const uint8_t> address,
                                  std::span<const uint8_t> payload) const;

 private:
  Udp2022 codec_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;
};

}  // namespace core::shadowsocks
