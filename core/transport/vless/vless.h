// The VLESS wire format, client side. The request header (version 0, the user
// id, the encoded addons, the command, then for commands 1 and 2 the port
// before the address) leaves in one write with the first payload; the
// response header (version 0, addons skipped unread) is consumed by the first
// read. UDP datagrams travel as a 2-byte big-endian length and the payload.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"
#include "transport/vless/config.pb.h"

namespace core::vless {

using UUID = std::array<uint8_t, 16>;

inline constexpr std::string_view kXRV = "xtls-rprx-vision";

inline constexpr uint8_t kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1, kAtypDomain = 2, kAtypIPv6 = 3;

// The destination of a request, prepared by the outbound.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  std::vector<uint8_t> Addr;  // as on the wire (a name with its length byte)
  uint16_t Port = 0;
  bool Mux = false;
};

// The request header followed by payload, in one buffer; an addons message
// that does not encode is the error.
Result<std::vector<uint8_t>> EncodeRequest(const UUID& id, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload);

// The lazy client stream: nothing is written until the first write, which
// carries the header; the first read consumes the response header.
class Conn final : public network::ConnWrapper {
 public:
  Conn(network::ConnPtr conn, DstAddr dst, UUID id, std::optional<Addons> addons)
      : ConnWrapper(std::move(conn)), dst_(std::move(dst)), id_(id), addons_(std::move(addons)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  // Relay hints: the first client bytes should travel with the header; once
  // both flags are set the copy may use the stream beneath directly.
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }
  bool ReaderReplaceable() const override { return received_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }
  // Once the response header is read the relay reads the stream beneath; an
  // idle reader waits on it without a buffer.
  bool ReaderPossiblyReplaceable() const override { return !received_.load(std::memory_order_acquire); }
  bool CanWaitReadable() const override { return network::CanWaitReadable(conn_.get()); }
  network::awaitable<Error> WaitReadable() override;

 private:
  network::awaitable<Error> ReadResponse();
  DstAddr dst_;
  UUID id_;
  std::optional<Addons> addons_;
  std::atomic<bool> received_{false}, sent_{false};
  Error responseErr_;  // a bad or cut response header fails every later read too
};

// Datagrams over a VLESS stream: each write sends the length, then the
// payload (two writes: callers do not write concurrently); every read reports
// rAddr. A datagram longer than the reader's buffer fails with "short buffer"
// and leaves the connection unusable: later reads fail too, they never read
// the rest of that datagram as a new one.
class PacketConn final : public network::PacketConn {
 public:
  PacketConn(network::ConnPtr conn, network::AddrPtr rAddr) : conn_(std::move(conn)), rAddr_(std::move(rAddr)) {}
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }

 private:
  network::ConnPtr conn_;
  network::AddrPtr rAddr_;
  Error broken_;
};

// A user id with its addons (none without a flow).
class Client {
 public:
  Client(UUID id, std::optional<Addons> addons) : id_(id), addons_(std::move(addons)) {}
  // The lazy stream to dst over conn; with the Vision flow, wrapped in Vision,
  // which needs a TLS 1.3 or VLESS encryption carrier beneath conn.
  Result<network::ConnPtr> StreamConn(network::ConnPtr conn, DstAddr dst) const;
  network::PacketConnPtr NewPacketConn(network::ConnPtr stream, network::AddrPtr rAddr) const {
    return std::make_shared<PacketConn>(std::move(stream), std::move(rAddr));
  }
  const UUID& ID() const { return id_; }

 private:
  UUID id_;
  std::optional<Addons> addons_;
};

}  // namespace core::vless
