// UDP over a stream: datagrams framed inside one proxy stream. Version 1 (the
// marker destination "sp.udp-over-tcp.arpa"): every datagram is a frame of its
// address (family 0 IPv4, 1 IPv6, 2 a name with its length byte), a BE16 port,
// a BE16 length and the payload, both ways. Version 2 ("sp.v2.udp-over-tcp.arpa"):
// the same frames, after a request sent once with the first datagram: 0 (not
// connect mode) and the flow's destination as a SOCKS address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/addr.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"

namespace core::uot {

// The marker destinations (with port 0) a client gives for each version.
inline constexpr std::string_view kLegacyDestination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kDestination = "sp.v2.udp-over-tcp.arpa";

inline constexpr uint8_t kFamilyIPv4 = 0;
inline constexpr uint8_t kFamilyIPv6 = 1;
inline constexpr uint8_t kFamilyFqdn = 2;
inline constexpr size_t kMaxPayload = 0xFFFF;

// Appends one frame; fails for an address that is neither an IP nor a name of
// 1-255 bytes, and for a payload over kMaxPayload.
Error AppendFrame(std::vector<uint8_t>& out, const network::Socksaddr& addr, std::span<const uint8_t> payload);

// Reads one frame: its address, the payload into p. A payload longer than p is
// read whole and cut to p. Errors: the carrier's, or "uot: ..." for a frame
// that does not parse.
struct Frame {
  network::Socksaddr addr;
  size_t n = 0;
};
network::awaitable<Result<Frame>> ReadFrame(network::Conn& c, std::span<uint8_t> p);

// The version 2 request.
struct Request {
  bool isConnect = false;
  network::Socksaddr destination;
};
std::vector<uint8_t> EncodeRequest(const Request& r);
network::awaitable<Result<Request>> ReadRequest(network::Conn& c);

// The client half: a packet connection over the stream. With a version 2
// destination the request goes out in front of the first datagram.
class ClientPacketConn final : public network::PacketConn {
 public:
  ClientPacketConn(network::ConnPtr stream, std::optional<network::Socksaddr> v2Destination)
      : c_(std::move(stream)), v2_(std::move(v2Destination)) {}
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return c_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return c_; }

 private:
  network::ConnPtr c_;
  std::optional<network::Socksaddr> v2_;
  bool requestSent_ = false;
  runtime::Mutex writeMu_;  // a frame goes out whole
};

// The address of a network address object (an IP address, or a name for a
// Socksaddr object); invalid when it has neither.
network::Socksaddr SocksaddrOf(const network::Addr* a);

}  // namespace core::uot
