// The Shadowsocks 2022 methods: a Base64 pre-shared key of the method's key
// size, BLAKE3-derived session subkeys, time-stamped request and response
// headers, and replay protection by the network clock and a set of the salts
// accepted in the last minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/socks5/socks5.h"

namespace core::shadowsocks {

inline constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
// The most payload a 2022 chunk carries.
inline constexpr size_t k2022PayloadLimit = 0xFFFF;
// The most padding a request header carries.
inline constexpr size_t kMaxPadding = 900;
// How far a header's time stamp may be from the network clock.
inline constexpr std::chrono::seconds kTimeWindow{30};
// How long an accepted salt is remembered.
inline constexpr std::chrono::seconds kSaltWindow{60};
// The fixed request header: type, time stamp, length.
inline constexpr size_t kRequestFixedSize = 1 + 8 + 2;

inline constexpr uint8_t kHeaderTypeClient = 0;
inline constexpr uint8_t kHeaderTypeServer = 1;

using NowFunc = std::function<clock::WallTime()>;

// Big-endian fields of the 2022 headers.
inline void PutBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline size_t BE16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }
inline uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Whether the name is one of the 2022 methods (exact, lower case).
bool Is2022Method(std::string_view method);

// The salts accepted within the window: a salt seen again inside it is a replay.
class SaltPool {
 public:
  // Records the salt and returns true unless it is already held.
  bool Check(std::span<const uint8_t> salt, clock::WallTime now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, clock::WallTime> seen_;
  std::deque<std::pair<clock::WallTime, std::string>> order_;
};

// One 2022 method bound to its key and clock; shared by every connection of an
// outbound or a server.
class Method2022 {
 public:
  // Fails, naming the method and never the password, when the password is not
  // the standard Base64 of exactly the key size, is a ":"-joined key list, or
  // the method is unknown.
  static Result<std::shared_ptr<const Method2022>> New(std::string_view method, std::string_view password,
                                                       NowFunc now = {});

  Method2022(std::string name, AeadKind kind, std::vector<uint8_t> psk, NowFunc now);
  ~Method2022();
  const std::string& Name() const { return name_; }
  size_t KeySize() const { return psk_.size(); }
  clock::WallTime Now() const;
  // The AEAD under derive_key(kSubkeyContext, psk || salt).
  std::unique_ptr<Aead> SessionAead(std::span<const uint8_t> salt) const;
  // Whether the time stamp (Unix seconds) is within the window of now.
  bool FreshTime(uint64_t unixSeconds) const;
  SaltPool& Salts() const { return *salts_; }
  AeadKind Kind() const { return kind_; }
  const std::vector<uint8_t>& PSK() const { return psk_; }

 private:
  std::string name_;
  AeadKind kind_;
  std::vector<uint8_t> psk_;
  NowFunc now_;
  std::shared_ptr<SaltPool> salts_ = std::make_shared<SaltPool>();
};

// The client stream: the request goes out with the first write (the
// destination, and the payload, or padding when a read comes first); the
// response header is checked against the request salt.
class ClientConn2022 final : public CipherConnBase {
 public:
  ClientConn2022(network::ConnPtr carrier, std::shared_ptr<const Method2022> method, socks5::Addr destination)
      : CipherConnBase(std::move(carrier)), method_(std::move(method)), destination_(std::move(destination)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // A relay's pooled buffer, sealed in place once the header is out (before,
  // as Write). A relay copies the stream in 64 KiB buffers: one chunk each.
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  size_t FrontHeadroom() const override { return 2 + kTagSize; }
  size_t RearHeadroom() const override { return kTagSize; }
  size_t CopyBufferSize() const override { return AeadWriter::kCopyBuffer; }

 private:
  network::awaitable<network::IOResult> WriteRequest(std::span<const uint8_t> p);
  network::awaitable<Error> ReadResponse();

  std::shared_ptr<const Method2022> method_;
  socks5::Addr destination_;
  std::vector<uint8_t> requestSalt_;
  std::unique_ptr<AeadReader> r_;
  std::unique_ptr<AeadWriter> w_;
  // A read and a write may both be first: the request goes out once, whole,
  // before any chunk.
  runtime::Mutex requestMu_;
  bool requestSent_ = false;
  Error broken_;  // a failed response leaves the stream unreadable
};

// "bad request": a 2022 request refused (bad tag, time, replay, or header).
extern const Error ErrBadRequest;

// The server stream: Handshake reads and checks the request and gives its
// destination; the response header goes out with the first write.
class ServerConn2022 final : public CipherConnBase {
 public:
  ServerConn2022(network::ConnPtr carrier, std::shared_ptr<const Method2022> method)
      : CipherConnBase(std::move(carrier)), method_(std::move(method)) {}

  // The request's destination; ErrBadRequest (wrapped with the cause) for a
  // request to refuse, or the carrier's error.
  network::awaitable<Result<socks5::Addr>> Handshake();
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // A relay's pooled buffer, sealed in place once the header is out (before,
  // as Write). A relay copies the stream in 64 KiB buffers: one chunk each.
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  size_t FrontHeadroom() const override { return 2 + kTagSize; }
  size_t RearHeadroom() const override { return kTagSize; }
  size_t CopyBufferSize() const override { return AeadWriter::kCopyBuffer; }

 private:
  std::shared_ptr<const Method2022> method_;
  std::vector<uint8_t> requestSalt_;
  std::unique_ptr<AeadReader> r_;
  std::unique_ptr<AeadWriter> w_;
};

// Parses an opened variable request header: the destination, the padding
// (at most kMaxPadding) and the initial payload. Refuses a header that runs
// past its end and one with neither payload nor padding.
struct RequestHeader {
  std::span<const uint8_t> destination;
  std::span<const uint8_t> payload;
};
Result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> header);

// A refused stream: half-closed, then read and discarded (at most `limit`
// bytes, for at most `timeout`) so the peer sees an orderly end, then closed.
network::awaitable<void> DrainAndClose(network::ConnPtr c, size_t limit = 1 << 16,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace core::shadowsocks
