// Sniffers: what reads a host name out of the first bytes of a connection or
// datagram flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/bufio.h"
#include "core/constant/adapters.h"
#include "core/constant/enum_value.h"
#include "core/constant/metadata.h"

namespace core::sniffer {

class Type : public constant::EnumValue<Type> {
 public:
  static constexpr std::string_view kTypeName = "sniffer.Type";
  using EnumValue::EnumValue;
  // "TLS", "HTTP", "QUIC"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr Type TLS{0};
inline constexpr Type HTTP{1};
inline constexpr Type QUIC{2};
// Every sniffer kind, in order.
inline constexpr Type List[] = {TLS, HTTP, QUIC};

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name found in the bytes.
  virtual Result<std::string> SniffData(std::span<const uint8_t> bytes) = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Installs a sniffed host into a record.
using ReplaceDomain = std::function<void(const constant::MetadataPtr& metadata, const std::string& host)>;

// A sniffer that must see several datagrams before a flow is dispatched.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a flow's sender so that the sniffer sees its datagrams first.
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replaceDomain) = 0;
};

// What a dispatcher did to a TCP connection.
struct SniffResult {
  // The sniffed name was written into the record.
  bool Replaced = false;
  // The dispatcher closed the connection (a client that stayed silent or whose
  // socket failed): nothing is left to dial.
  bool Closed = false;
};

// The sniffing dispatcher as the tunnel calls it: the component's dispatcher
// implements it, tests put fakes in its place.
class SniffDispatcher {
 public:
  virtual ~SniffDispatcher() = default;
  virtual bool Enable() const = 0;
  // Sniffs a TCP connection before rules are matched.
  virtual network::awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn> conn,
                                                   constant::MetadataPtr metadata) = 0;
  // For the first datagram of a new UDP flow: the sender the flow uses (the
  // same one or a sniffing wrapper around it). Never waits.
  virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                             constant::PacketSenderPtr sender) {
    (void)packet;
    return sender;
  }
};
using SniffDispatcherPtr = std::shared_ptr<SniffDispatcher>;

}  // namespace core::sniffer
