// The client half of Shadowsocks: datagrams to the server over a UDP socket,
// each carrying its destination in front of the payload.
#pragma once

#include <memory>

#include "core/common/network/conn.h"
#include "core/transport/shadowsocks/cipher.h"

namespace core::shadowsocks {

// Wraps a UDP socket towards the server: WriteTo(p, destination) sends the
// destination's SOCKS address and p sealed in one datagram to the server;
// ReadFrom opens a datagram from the server and reports the address inside it
// as its source. Datagrams from other senders, ones that fail to open and ones
// shorter than their address are dropped.
class ClientPacketConn final : public PacketConnBase {
 public:
  ClientPacketConn(network::PacketConnPtr carrier, network::AddrPtr server, Cipher cipher)
      : PacketConnBase(std::move(carrier)), server_(std::move(server)), cipher_(std::move(cipher)) {}

  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override;

 private:
  bool FromServer(const network::Addr* from) const;

  network::AddrPtr server_;
  Cipher cipher_;
};

}  // namespace core::shadowsocks
