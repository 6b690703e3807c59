/*
 * Lets a hello's early data through once per window, keeping each admitted binder in both seen_
 * for lookup and order_ for expiry under one mutex, and builds the shared resumption state and
 * ticket bytes.
 */
#include "core/common/quic/early.h"

#include "core/common/quic/wire.h"
#include "core/component/tls/engine/conn.h"

namespace core::quic {

ReplayFilter::ReplayFilter(Duration window, size_t capacity) : window_(window), capacity_(capacity) {}

void ReplayFilter::Expire(MonoTime now) {
  // Entries are appended in admission order, so the scan stops at the first young one; with a 10 s
  // window, one admitted at 5 s goes at 15 s.
  while (!order_.empty() && order_.front().first + window_ <= now) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool ReplayFilter::Admit(ByteView binder, int64_t ageSkewMs, MonoTime now) {
  const int64_t windowMs = window_ / kMillisecond;
  if (binder.empty() || ageSkewMs > windowMs || ageSkewMs < -windowMs) return false;
  std::lock_guard g(mu_);
  Expire(now);
  // Refuses instead of evicting, since dropping a live binder would let its replay in.
  if (seen_.size() >= capacity_) return false;
  Bytes key(binder.begin(), binder.end());
  if (!seen_.insert(key).second) return false;
  order_.emplace_back(now, std::move(key));
  return true;
}

size_t ReplayFilter::Size() {
  std::lock_guard g(mu_);
  return seen_.size();
}

std::shared_ptr<const ServerResumption> NewServerResumption(bool allow0RTT) {
  auto r = std::make_shared<ServerResumption>();
  r->Tickets = std::make_shared<tls::engine::SessionTicketKey>();
  if (allow0RTT) r->Replay = std::make_shared<ReplayFilter>();
  return r;
}

std::shared_ptr<tls::engine::ClientSessionCache> NewSessionCache(size_t capacity) {
  return std::make_shared<tls::engine::ClientSessionCache>(capacity);
}

Bytes EarlyTicketContext(ByteView localParameters) {
  auto p = ParseTransportParameters(localParameters, true);
  if (!p.ok()) return {};
  // These differ per connection; left in, they would make a later connection's bytes mismatch the
  // ticket's.
  p->OriginalDestinationConnectionID.reset();
  p->InitialSourceConnectionID.reset();
  p->RetrySourceConnectionID.reset();
  p->StatelessResetToken.reset();
  return EncodeTransportParameters(*p);
}

}  // namespace core::quic
