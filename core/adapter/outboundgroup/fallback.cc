/*
 * Dials through the first member, in list order, that is alive for the group's test URL, unless
 * Set has fixed one by name. DialContext picks the member and leaves the dial, the chain entry and
 * the failure count to countedDial in the shared base_.
 */
#include "core/adapter/outboundgroup/groups.h"
#include "core/common/utils/ranges.h"

namespace core::outboundgroup {

Fallback::Fallback(std::shared_ptr<GroupBase> base, const GroupCommonOption& option)
    : SelectAbleGroup(std::move(base), option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers) {
  auto base = GroupBase::New(SettingsOf(option, constant::Fallback, std::move(emptyFallback), std::move(providers)));
  if (!base) return base.error();
  return std::make_shared<Fallback>(std::move(*base), option);
}

// After a dead fixed member is dropped, the walk goes on from the member behind it. If none
// qualifies the front is returned, alive or not; GetProxies puts the empty fallback in place of an
// empty list, so front() exists.
ProxyPtr Fallback::findAliveProxy(bool touch) {
  ProxyList members = base_->GetProxies(touch);
  std::string sel = selected_.Load();
  for (const auto& m : *members) {
    if (!sel.empty()) {
      if (m->Name() != sel) continue;
      if (m->AliveForTestUrl(testUrl_)) return m;
      // The fixed member is dead: the choice is dropped for good.
      selected_.ClearIf(sel);
      sel.clear();
      continue;
    }
    if (m->AliveForTestUrl(testUrl_)) return m;
  }
  return members->front();
}

awaitable<Result<constant::ConnPtr>> Fallback::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // The raw this is used by countedDial after a suspension, so the group has to be held until the
  // dial ends.
  auto self = shared_from_this();
  ProxyPtr chosen = findAliveProxy(true);
  co_return co_await base_->countedDial(std::move(ctx), std::move(metadata), chosen, this,
                                        base_->DefaultHealthCheckAction());
}

awaitable<Error> Fallback::Set(std::string name) {
  auto self = shared_from_this();
  ProxyPtr chosen = memberNamed(name);
  if (!chosen) co_return ErrProxyNotExist;
  // Stored before the test, so a failed test doesn't undo the choice here; the next findAliveProxy
  // drops it if the member is still dead.
  selected_.Store(name);
  if (!chosen->AliveForTestUrl(testUrl_)) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto expected = utils::NewUnsignedRanges<uint16_t>(expectedStatus_);
    constant::ExpectedStatus statuses = expected ? *expected : constant::ExpectedStatus();
    auto r = co_await chosen->URLTest(ctx, testUrl_, statuses);
    (void)r;  // the test updates the member's health, which the next choice reads
    cancel();
  }
  co_return Error();
}

Result<std::string> Fallback::MarshalJSON() const { return marshalWithChoice(testUrl_, expectedStatus_); }

}  // namespace core::outboundgroup
