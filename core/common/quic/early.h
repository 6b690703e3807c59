// Session resumption and 0-RTT on the engine's tickets. A client keeps the tickets of
// its servers in a session cache (Config::SessionCache), each with the server's
// transport parameters (RFC 9000 section 7.4.1), and DialEarly sends 0-RTT data under
// one. A listener shares a ticket key between its connections, so tickets resume on
// any of them, and with Config::Allow0RTT a record of the early hellos it has seen:
// a ticket holds the protocol and the server's parameters its 0-RTT data relied on,
// and a hello whose data could be a replay (RFC 8446 section 8) gets a full 1-RTT
// handshake instead.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "core/common/quic/congestion.h"
#include "core/common/quic/packet.h"

namespace core::tls::engine {
class ClientSessionCache;
class SessionTicketKey;
}  // namespace core::tls::engine

namespace core::quic {

// The ClientHellos that carried 0-RTT data within the last `window`, by their first
// PSK binder (an HMAC over the hello under the ticket's key: a replayed hello has the
// same one, and no one without the ticket can make another). Bounded: when full, no
// further early data is taken until entries age out. Safe for concurrent use.
class ReplayFilter {
 public:
  explicit ReplayFilter(Duration window = 10'000 * kMillisecond, size_t capacity = 65536);
  // Takes the early data of a hello when the client's view of its ticket's age is
  // within the window of ours (`ageSkewMs` the difference: a hello held back for
  // longer is refused, RFC 8446 section 8.3) and no hello with this binder came within
  // the window; records it. `now` is a monotonic time.
  bool Admit(ByteView binder, int64_t ageSkewMs, MonoTime now);
  size_t Size();

 private:
  void Expire(MonoTime now);
  std::mutex mu_;
  Duration window_;
  size_t capacity_;
  std::set<Bytes> seen_;
  std::deque<std::pair<MonoTime, Bytes>> order_;
};

// What a listener's connections share for resumption.
struct ServerResumption {
  std::shared_ptr<const tls::engine::SessionTicketKey> Tickets;
  std::shared_ptr<ReplayFilter> Replay;  // with Config::Allow0RTT
};
std::shared_ptr<const ServerResumption> NewServerResumption(bool allow0RTT);

// A client's ticket cache for Config::SessionCache.
std::shared_ptr<tls::engine::ClientSessionCache> NewSessionCache(size_t capacity = 64);

// The parameters a server's 0-RTT tickets hold, as bytes the engine compares: its
// encoded transport parameters without those of one connection (IDs, reset token),
// so a change of any limit the client's 0-RTT data relied on refuses that data.
Bytes EarlyTicketContext(ByteView localParameters);

}  // namespace core::quic
