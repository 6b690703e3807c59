// The VLESS flow "xtls-rprx-vision". The wrapper sits over a VLESS stream that runs
// inside a carrier (TLS 1.3 on the OpenSSL layer or the own engine, or VLESS
// encryption). It pads what it writes at the start in blocks
//   [user id, first block only] command(1) content length(2) padding length(2) content padding
// watches both directions for an inner TLS handshake and, when the inner TLS is 1.3
// with a suite other than CCM_8, ends padding at the first inner application-data
// record with command 2 ("direct"): from then on that direction travels on the raw
// connection beneath the carrier, so the inner records are not encrypted twice.
// Otherwise padding ends with command 1 and the stream stays in the carrier.
//
// Entry point for the VLESS client stream and the VLESS server:
//   auto v = vision::NewConn(vlessStream, connBeneathTheVlessStream, userID);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::vless::vision {

using UUID = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kCommandContinue = 0, kCommandEnd = 1, kCommandDirect = 2;
inline constexpr size_t kBlockCut = 8171;  // 8192 - 21
inline constexpr size_t kFallbackCut = 4096;

// The TLS 1.3 suite's name, or "" for one outside the table.
std::string_view CipherSuiteName(uint16_t suite);

// The inner-TLS detection shared by both directions (one lock).
struct Detection {
  std::mutex mu;
  int packetsToFilter = 8;
  bool isTLS = false, isTLS12orAbove = false, enableXTLS = false;
  uint16_t cipher = 0;
  uint16_t remainingServerHello = 0;
};
// Inspects one chunk; returns the position found (-1 none, 0 nothing inspected).
int FilterTLS(Detection& d, std::span<const uint8_t> chunk);

// One padded block of content; `uuid` is written in front and cleared when not empty.
// Random padding: long pads a short block to 900..1399 bytes, short adds 0..255.
Bytes ApplyPadding(std::span<const uint8_t> content, uint8_t command, Bytes& uuid, bool longPadding);
// Cuts a buffer of 8171 bytes or more into pieces that each fit one block, just
// before an inner record header where one lies in reach, else at 4096.
std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> b);

// What a carrier holds once its read side is handed over.
struct CarrierBuffers {
  Bytes input;     // decrypted, not yet handed out
  Bytes rawInput;  // received from the raw connection, not yet decrypted
};

class Conn final : public network::Conn {
 public:
  Conn(network::ConnPtr stream, network::ConnPtr netConn, network::ConnPtr carrier, int carrierKind, UUID id);

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  network::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return stream_->SetWriteDeadline(t); }
  Error CloseWrite() override;

  // Relay hints.
  size_t FrontHeadroom() const override { return writeOnceUUIDPending_.load() || readFilterUUID_.load() ? 21 : 5; }
  size_t RearHeadroom() const override { return 1400; }
  bool NeedHandshake() const override { return writeOnceUUIDPending_.load(); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  network::ObjectPtr Upstream() const override;
  bool ReaderPossiblyReplaceable() const override { return readProcess_.load(); }
  bool ReaderReplaceable() const override { return readDirect_.load(); }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool WriterPossiblyReplaceable() const override { return writeFilterApplicationData_.load(); }

  const network::ConnPtr& NetConn() const { return netConn_; }
  Detection& detection() { return det_; }

 private:
  network::awaitable<network::IOResult> WritePadded(std::span<const uint8_t> p);
  network::awaitable<network::IOResult> ReadProcess(std::span<uint8_t> p);
  // Takes the carrier's buffers and hands its read side over.
  CarrierBuffers Drain();

  network::ConnPtr stream_;   // the VLESS stream
  network::ConnPtr netConn_;  // the raw connection beneath the carrier
  network::ConnPtr carrier_;
  int carrierKind_;
  UUID userUUID_;
  Detection det_;

  // Read path.
  network::ConnPtr reader_;
  Bytes readRemainingBuffer_;
  size_t readRemainingContent_ = 0, readRemainingPadding_ = 0;
  std::atomic<bool> readProcess_{true}, readFilterUUID_{true}, readDirect_{false};
  uint8_t readLastCommand_ = 0;
  bool drained_ = false;
  CarrierBuffers buffers_;
  size_t inputOff_ = 0, rawOff_ = 0;

  // Write path.
  network::ConnPtr writer_;
  std::atomic<bool> writeFilterApplicationData_{true}, writeDirect_{false}, writeOnceUUIDPending_{true};
  Bytes writeOnceUserUUID_;
};

// "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty" and
// "XTLS Vision based on TLS 1.3 outer connection".
extern const Error ErrNoCarrier;
extern const Error ErrNotTLS13;

// Wraps the VLESS stream; `beneath` is the connection the VLESS stream runs on.
Result<std::shared_ptr<Conn>> NewConn(network::ConnPtr stream, network::ConnPtr beneath, UUID id);

}  // namespace core::vless::vision
