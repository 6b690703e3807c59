/*
 * Picks the member with the lowest measured delay, unless a forced name is alive; a tolerance can
 * keep the earlier pick while its delay is close to the lowest. Dials go through fast, which lets
 * callers share one computed answer, and compute keeps the pick in fastNode_ under its own lock. A
 * health check or a forced name resets the shared answer. Failed dials go to the base together
 * with an action that runs this group's health check.
 */
#include <algorithm>

#include "core/adapter/outboundgroup/groups.h"
#include "core/common/utils/ranges.h"

namespace core::outboundgroup {

URLTestGroup::URLTestGroup(std::shared_ptr<GroupBase> base, const GroupCommonOption& option, uint16_t tolerance)
    : SelectAbleGroup(std::move(base), option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      tolerance_(tolerance),
      fastSingle_(std::chrono::seconds(10)) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            std::vector<ProxyProviderPtr> providers, uint16_t tolerance) {
  auto base = GroupBase::New(SettingsOf(option, constant::URLTest, std::move(emptyFallback), std::move(providers)));
  if (!base) return base.error();
  return std::make_shared<URLTestGroup>(std::move(*base), option, tolerance);
}

ProxyPtr URLTestGroup::compute(bool touch) {
  ProxyList members = base_->GetProxies(touch);
  const std::string sel = selected_.Load();
  std::lock_guard lk(fastMu_);
  // A forced member wins regardless of its delay, but only while alive. When it is dead or absent
  // the choice by delay takes over, and since selected_ is kept, it wins again once it recovers.
  if (!sel.empty()) {
    for (const auto& m : *members) {
      if (m->Name() == sel && m->AliveForTestUrl(testUrl_)) {
        fastNode_ = m;
        return m;
      }
    }
  }
  // The first member is the starting point without an alive test, so there is an answer even when
  // no member is alive.
  ProxyPtr fastest = members->front();
  uint16_t min = fastest->LastDelayForTestUrl(testUrl_);
  bool gone = true;
  const std::string current = fastNode_ ? fastNode_->Name() : std::string();
  for (size_t i = 1; i < members->size(); ++i) {
    const ProxyPtr& m = (*members)[i];
    if (fastNode_ && m->Name() == current) gone = false;
    if (!m->AliveForTestUrl(testUrl_)) continue;
    const uint16_t d = m->LastDelayForTestUrl(testUrl_);
    // Strictly less, so among equal delays the member listed earlier stays.
    if (d < min) {
      fastest = m;
      min = d;
    }
  }
  // The tolerance is added without wrapping: a sum past 65535 stays 65535.
  const uint32_t bound = std::min<uint32_t>(uint32_t{fastest->LastDelayForTestUrl(testUrl_)} + tolerance_, 65535);
  if (!fastNode_ || gone || !fastNode_->AliveForTestUrl(testUrl_) ||
      fastNode_->LastDelayForTestUrl(testUrl_) > bound) {
    fastNode_ = fastest;
  }
  return fastNode_;
}

ProxyPtr URLTestGroup::fast(bool touch) {
  auto job = [this, touch]() -> std::pair<ProxyPtr, Error> { return {compute(touch), Error()}; };
  auto [node, err, shared] = fastSingle_.Do(job);
  // A shared answer may have been computed for a caller that passed false, so this caller's use is
  // marked here.
  if (shared && touch) base_->Touch();
  return node;
}

HealthCheckAction URLTestGroup::Action() {
  // Holding the group weakly keeps a stored action from prolonging its life; once the group is
  // gone the action does nothing.
  std::weak_ptr<URLTestGroup> weak = std::static_pointer_cast<URLTestGroup>(weak_from_this().lock());
  return [weak]() -> runtime::awaitable<void> {
    if (auto g = weak.lock()) co_await g->healthCheck();
  };
}

runtime::awaitable<void> URLTestGroup::healthCheck() {
  auto self = shared_from_this();
  // Reset before the check so that callers do not get the old answer, and again after it, because
  // an answer computed meanwhile may rest on partly updated delays.
  fastSingle_.Reset();
  co_await base_->healthCheck();
  fastSingle_.Reset();
}

awaitable<Result<constant::ConnPtr>> URLTestGroup::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr chosen = fast(true);
  co_return co_await base_->countedDial(std::move(ctx), std::move(metadata), chosen, this, Action());
}

void URLTestGroup::packetDialFailed(const ProxyPtr& member, const Error& err) {
  base_->onDialFailed(member->Type(), err, Action());
}

awaitable<Error> URLTestGroup::Set(std::string name) {
  if (!memberNamed(name)) co_return ErrProxyNotExist;
  ForceSet(std::move(name));
  co_return Error();
}

void URLTestGroup::ForceSet(std::string name) {
  selected_.Store(std::move(name));
  // Must follow the store: a reset made first would let another caller compute with the old name
  // and share that answer.
  fastSingle_.Reset();
}

awaitable<Result<DelayMap>> URLTestGroup::URLTest(Context ctx, std::string, constant::ExpectedStatus expected) {
  // The URL passed in is ignored; members are measured against the group's own test URL, the one
  // compute reads.
  return base_->URLTest(std::move(ctx), testUrl_, std::move(expected));
}

Result<std::string> URLTestGroup::MarshalJSON() const { return marshalWithChoice(testUrl_, expectedStatus_); }

}  // namespace core::outboundgroup
