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

}  // namespace core::sniffer
