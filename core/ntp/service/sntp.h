// The client side of SNTP (RFC 5905, client mode): the request, the checks a reply
// must pass, and one exchange over a datagram dialer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::constant {
class Dialer;
}

namespace core::ntp {

inline constexpr size_t kPacketSize = 48;

// An NTP time stamp: seconds since 1900 in the high 32 bits, the fraction below.
uint64_t ToNTPTime(clock::WallTime t);
// The wall time of a time stamp; stamps whose seconds have the top bit clear are read
// in the era that begins in 2036.
clock::WallTime FromNTPTime(uint64_t stamp);

// A version-4 client request whose transmit time is the (random) origin value.
void BuildRequest(uint64_t origin, uint8_t out[kPacketSize]);

struct Reply {
  uint64_t receive = 0;   // T2
  uint64_t transmit = 0;  // T3
  int stratum = 0;
};

enum class ReplyCheck {
  Accepted,
  Ignored,   // not an answer to our request (short, wrong mode or version, another origin)
  Refused,   // our answer, but the server says it cannot be used (error set)
};
// Checks a datagram against the request that carried origin.
ReplyCheck CheckReply(std::span<const uint8_t> packet, uint64_t origin, Reply& reply, Error& error);

struct Response {
  clock::Duration offset{};  // network time minus the system clock
  clock::WallTime time;      // the server's transmit time
};

// One request to host:port and its answer within timeout. Datagrams from any other
// address, and those that CheckReply ignores, are dropped while the time runs.
network::awaitable<Result<Response>> Exchange(Context ctx, std::shared_ptr<constant::Dialer> dialer, std::string host,
                                              uint16_t port, clock::Duration timeout);

// A duration as the log prints it: "2s", "1.5s", "850ms", "1m30s".
std::string DurationText(clock::Duration d);

}  // namespace core::ntp
