// Sniffers that read a host name from the first bytes a client sends: the
// Host header of a plain HTTP request and the server name of a TLS
// ClientHello. Both only look at the bytes they are given, keep no state and
// are shared by every connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/utils/ranges.h"
#include "core/constant/metadata.h"
#include "core/constant/sniffer/sniffer.h"

namespace core::sniffer {

// "not enough information for making a decision": the bytes may be the
// protocol but are too short to tell.
extern const Error ErrNoClue;
extern const Error ErrNotHTTPMethod;   // "not an HTTP method"
extern const Error ErrHostIsIP;        // "host is ip"
extern const Error ErrNotClientHello;  // "not client hello"
extern const Error ErrNotTLS;          // "not TLS header"
extern const Error ErrUnsupported;     // "unsupported sniffer"

// The sniffer needs at least `length` bytes to decide; wraps the reason.
// Text: "<reason>, need at least length: <length>".
class NeedAtLeastData final : public ErrorDetail {
 public:
  NeedAtLeastData(size_t length, Error err);
  size_t Length() const { return length_; }

 private:
  size_t length_;
};
Error NewNeedAtLeastData(size_t length, Error err);
// The need-at-least error anywhere in err's chain, or null.
const NeedAtLeastData* FindNeedAtLeastData(const Error& err);

using Ports = utils::IntRanges<uint16_t>;

// What every sniffer shares: the ports it serves (empty: all) and its network.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(Ports ports, constant::NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const uint8_t> bytes) override;
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  Ports ports_;
  constant::NetWork network_;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(Ports ports) : BaseSniffer(std::move(ports), constant::TCP) {}
  std::string Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const uint8_t> bytes) override;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(Ports ports) : BaseSniffer(std::move(ports), constant::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const uint8_t> bytes) override;
};

// The host of the Host header of an HTTP/1 request.
Result<std::string> SniffHTTP(std::span<const uint8_t> bytes);
// The server name of the ClientHello in the first TLS record.
Result<std::string> SniffTLS(std::span<const uint8_t> bytes);
// The server name of a ClientHello handshake message (4-byte header included).
Result<std::string> ReadClientHello(std::span<const uint8_t> message);

}  // namespace core::sniffer
