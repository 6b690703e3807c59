// The handshake of VLESS encryption. The client instance comes from a proxy's
// "encryption" value, the server instance from a server's "decryption" value:
//   mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt | lifetime>.<keys and padding>
// A chain of long-term server keys (X25519 or ML-KEM-768) gives the relay-chain
// key; the full exchange adds a fresh ML-KEM-768 + X25519 forward-secret key and
// may hand out a ticket, with which later client connections send their first
// record at once (0-RTT). Both ends return the CommonConn of the record layer.
//
// Entry points for the VLESS outbound and server:
//   auto c = NewClient(value);   // null: the layer is off
//   co_await (*c)->Handshake(carrier)  -> the stream the VLESS request goes through
//   auto s = NewServer(value);   s->Handshake(accepted, nullptr); s->Close() on stop
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/transport/vless/encryption/common.h"

namespace core::vless::encryption {

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kMLKEMEncapsulationKeySize = 1184;
inline constexpr size_t kMLKEMCiphertextSize = 1088;
inline constexpr size_t kMLKEMSeedSize = 64;

// One padding part: probability in percent, minimum, maximum.
struct PaddingPart {
  int64_t p = 0, min = 0, max = 0;
};

// a when a == b, else min(a, b) plus a uniform integer in [0, |b - a|).
int64_t randBetween(int64_t a, int64_t b);
// Parses "p-min-max.p-min-max..." into length parts (even positions) and pause parts.
Error ParsePadding(std::string_view text, std::vector<PaddingPart>& lens, std::vector<PaddingPart>& gaps);
struct PaddingDraw {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
// Draws every part (the defaults when both lists are empty).
PaddingDraw CreatPadding(const std::vector<PaddingPart>& lens, const std::vector<PaddingPart>& gaps);

// Whether the processor has AES-GCM in hardware (the client's cipher choice).
bool HasHardwareAESGCM();

// A private X25519 key (wiped when dropped).
class X25519Key {
 public:
  static Result<X25519Key> Generate();
  static Result<X25519Key> FromPrivate(ByteView priv);
  X25519Key(X25519Key&& o) noexcept : pkey_(o.pkey_), pub_(o.pub_) { o.pkey_ = nullptr; }
  X25519Key& operator=(X25519Key&& o) noexcept;
  ~X25519Key();
  const std::array<uint8_t, 32>& Public() const { return pub_; }
  // The shared secret with the peer's public key; an error for a low-order point.
  Result<std::array<uint8_t, 32>> ECDH(ByteView peer) const;

 private:
  X25519Key() = default;
  void* pkey_ = nullptr;  // EVP_PKEY
  std::array<uint8_t, 32> pub_{};
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(std::vector<Bytes> nfsPKeysBytes, uint32_t xorMode, uint32_t seconds, std::string_view padding);
  // Over the carrier; the returned stream carries the VLESS request.
  network::awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(network::ConnPtr conn);

  // The record layer's "new handshake needed": forgets the stored ticket when the
  // connection used it (its united key starts with the stored forward-secret key).
  void ExpireTicketOf(ByteView unitedKey);
  // Whether a ticket is stored and not expired (tests).
  bool HasTicket() const;

  size_t RelaysLength() const { return relaysLength_; }
  // The cipher of the connections this instance makes (hardware AES-GCM by default).
  void SetUseAES(bool v) { useAES_ = v; }

 private:
  struct Key {
    bool mlkem = false;
    Bytes bytes;
    std::array<uint8_t, 32> hash{};
  };
  std::vector<Key> keys_;
  size_t relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingPart> lens_, gaps_;
  bool useAES_ = HasHardwareAESGCM();
  bool inited_ = false;

  mutable std::shared_mutex mu_;
  clock::WallTime expire_{};
  std::array<uint8_t, 64> pfsKey_{};
  std::array<uint8_t, 16> ticket_{};
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Error Init(std::vector<Bytes> nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom, int64_t secondsTo,
             std::string_view padding);
  // Over an accepted connection. With `seen`, every byte read is appended to it
  // until the first sealed length has been opened; then it is emptied.
  network::awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(network::ConnPtr conn,
                                                                    std::vector<uint8_t>* seen = nullptr);
  void Close();

  // One cleanup round now (the task runs one every 60 s on the process clock).
  void CleanupRound();
  size_t SessionCount() const;

 private:
  struct Key {
    bool mlkem = false;
    std::optional<X25519Key> x25519;
    std::shared_ptr<void> dk;  // mlkem::DecapsulationKey
    Bytes pub;
    std::array<uint8_t, 32> hash{};
  };
  struct Session {
    std::array<uint8_t, 64> pfsKey{};
    std::mutex mu;  // guards nfsKeys (used without the instance lock)
    std::set<std::array<uint8_t, 32>> nfsKeys;
    ~Session();
  };
  using Ticket = std::array<uint8_t, 16>;
  void StartCleanup();

  std::vector<Key> keys_;
  size_t relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  int64_t secondsFrom_ = 0, secondsTo_ = 0;
  std::vector<PaddingPart> lens_, gaps_;
  bool inited_ = false;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Ticket> lasts_;
  std::vector<Ticket> tickets_;
  std::map<Ticket, std::shared_ptr<Session>> sessions_;
  bool cleanupRunning_ = false;
};

// The empty value and "none": no instance and no error.
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption);
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption);

// "0-RTT is not allowed", "replay detected", "expired ticket" (server handshake).
extern const Error Err0RTTNotAllowed;
extern const Error ErrReplayDetected;
extern const Error ErrExpiredTicket;

}  // namespace core::vless::encryption
