// The Trojan wire format: the password key, the request header that opens a
// stream, the UDP frames carried inside a stream and a packet connection over
// them.
//
//   header:  key(56 hex) CRLF command socks-address CRLF
//   frame:   socks-address length(BE16, <= 8192) CRLF payload
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/net/packet/packet.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"

namespace core::trojan {

inline constexpr size_t KeyLength = 56;
inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 0x7f;
// The most payload one frame carries; longer datagrams go as several frames.
inline constexpr size_t MaxPacketSize = 8192;
// The buffer the allocation-free reader takes from the pool.
inline constexpr size_t PacketBufferSize = 16384;

using KeyBytes = std::array<uint8_t, KeyLength>;

// The lower-case hexadecimal SHA-224 of the password.
KeyBytes Key(std::string_view password);

// Writes the whole header in one write.
network::awaitable<Error> WriteHeader(network::Conn& w, KeyBytes key, uint8_t command,
                                      std::span<const uint8_t> socksAddr);

// Sends one datagram as one frame, or as consecutive 8192-byte pieces, each
// frame in its own single write. The count is the payload bytes sent.
network::awaitable<network::IOResult> WritePacket(network::Conn& w, std::span<const uint8_t> socksAddr,
                                                  std::span<const uint8_t> payload);

struct ReadPacketResult {
  network::AddrPtr addr;
  size_t n = 0;
  size_t remaining = 0;
  Error err;
};
// Reads one frame into buf (at least 259 bytes): as much payload as fits, and
// how much of it is left on the stream.
network::awaitable<ReadPacketResult> ReadPacket(network::Conn& r, std::span<uint8_t> buf);

// A packet connection over a stream of frames. The two reads exclude each
// other; writes take no lock (every frame is one write of the stream).
class PacketConn final : public packet::EnhancePacketConn {
 public:
  explicit PacketConn(network::ConnPtr conn) : conn_(std::move(conn)) {}

  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;
  // The copying read: a datagram longer than p comes in several reads, each
  // with the frame's source address.
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  // The read into a pooled 16384-byte buffer; `put` releases it.
  network::awaitable<packet::WaitReadFromResult> WaitReadFrom() override;

  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  const network::ConnPtr& Stream() const { return conn_; }

 private:
  network::ConnPtr conn_;
  size_t remain_ = 0;
  network::AddrPtr rAddr_;
  runtime::Mutex mux_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

inline PacketConnPtr NewPacketConn(network::ConnPtr conn) { return std::make_shared<PacketConn>(std::move(conn)); }

}  // namespace core::trojan
