/*
 * Describes the configuration keys of a group, the forwarding shared by groups whose member can be
 * chosen, and the selector, which uses the member picked by name. A dial or packet call asks for
 * the current member, goes out through it and, on success, adds the group to the connection's
 * chain. The choice is stored as a name in selected_, so it outlives a replaced member list; while
 * no member bears the name, the selector answers with the first one.
 */
#include "core/adapter/outboundgroup/groups.h"
#include "core/constant/testurl.h"

namespace core::outboundgroup {

const Error ErrProxyNotExist = Error::New("proxy not exist");
const Error ErrUnsupportedStrategy = Error::New("unsupported strategy");

// Ties the keys of a group entry, such as max-failed-times, to the members of the record. A new
// option needs a line here as well as its member.
void GroupCommonOption::DescribeFields(structure::FieldList<GroupCommonOption>& f) {
  f.Add("Name", R"(group:"name")", &GroupCommonOption::Name);
  f.Add("Type", R"(group:"type")", &GroupCommonOption::Type);
  f.Add("Proxies", R"(group:"proxies,omitempty")", &GroupCommonOption::Proxies);
  f.Add("Use", R"(group:"use,omitempty")", &GroupCommonOption::Use);
  f.Add("URL", R"(group:"url,omitempty")", &GroupCommonOption::URL);
  f.Add("Interval", R"(group:"interval,omitempty")", &GroupCommonOption::Interval);
  f.Add("TestTimeout", R"(group:"timeout,omitempty")", &GroupCommonOption::TestTimeout);
  f.Add("MaxFailedTimes", R"(group:"max-failed-times,omitempty")", &GroupCommonOption::MaxFailedTimes);
  f.Add("EmptyFallback", R"(group:"empty-fallback,omitempty")", &GroupCommonOption::EmptyFallback);
  f.Add("Lazy", R"(group:"lazy,omitempty")", &GroupCommonOption::Lazy);
  f.Add("DisableUDP", R"(group:"disable-udp,omitempty")", &GroupCommonOption::DisableUDP);
  f.Add("Filter", R"(group:"filter,omitempty")", &GroupCommonOption::Filter);
  f.Add("ExcludeFilter", R"(group:"exclude-filter,omitempty")", &GroupCommonOption::ExcludeFilter);
  f.Add("ExcludeType", R"(group:"exclude-type,omitempty")", &GroupCommonOption::ExcludeType);
  f.Add("ExpectedStatus", R"(group:"expected-status,omitempty")", &GroupCommonOption::ExpectedStatus);
  f.Add("IncludeAll", R"(group:"include-all,omitempty")", &GroupCommonOption::IncludeAll);
  f.Add("IncludeAllProxies", R"(group:"include-all-proxies,omitempty")", &GroupCommonOption::IncludeAllProxies);
  f.Add("IncludeAllProviders", R"(group:"include-all-providers,omitempty")",
        &GroupCommonOption::IncludeAllProviders);
  f.Add("Hidden", R"(group:"hidden,omitempty")", &GroupCommonOption::Hidden);
  f.Add("Icon", R"(group:"icon,omitempty")", &GroupCommonOption::Icon);
}

// The kind comes from the calling constructor function, not from the Type text of the option. URL,
// expected status and DisableUDP are not carried over; groups that need them read them from the
// option themselves.
GroupBaseSettings SettingsOf(const GroupCommonOption& o, constant::AdapterType kind, ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers) {
  GroupBaseSettings s;
  s.Name = o.Name;
  s.Type = kind;
  s.Hidden = o.Hidden;
  s.Icon = o.Icon;
  s.Filter = o.Filter;
  s.ExcludeFilter = o.ExcludeFilter;
  s.ExcludeType = o.ExcludeType;
  s.TestTimeout = o.TestTimeout;
  s.MaxFailedTimes = o.MaxFailedTimes;
  s.EmptyFallback = std::move(emptyFallback);
  s.Providers = std::move(providers);
  return s;
}

// Looks without touching the providers. Of several members with the same name the first wins, and
// null means that there is none, which Set turns into an error.
ProxyPtr SelectAbleGroup::memberNamed(const std::string& name) const {
  ProxyList members = base_->GetProxies(false);
  for (const auto& m : *members) {
    if (m->Name() == name) return m;
  }
  return nullptr;
}

bool SelectAbleGroup::SupportUDP() const {
  if (disableUDP_) return false;
  // Finding the current member may update cached choices, hence the cast. Passing false keeps a
  // mere question from counting as use of the group.
  return const_cast<SelectAbleGroup*>(this)->current(false)->SupportUDP();
}

bool SelectAbleGroup::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<SelectAbleGroup*>(this)->current(false)->IsL3Protocol(metadata);
}

awaitable<Result<constant::PacketConnPtr>> SelectAbleGroup::ListenPacketContext(Context ctx,
                                                                                constant::MetadataPtr metadata) {
  // The coroutine frame holds only a raw this, so this copy keeps the group alive while the dial
  // is suspended.
  auto self = shared_from_this();
  ProxyPtr chosen = current(true);
  auto r = co_await chosen->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (r) {
    (*r)->AppendToChains(*this);
  } else {
    // Lets the kind of group react to the failure, as the url-test group does by counting it. The
    // caller gets the error either way.
    packetDialFailed(chosen, r.error());
  }
  co_return r;
}

std::string SelectAbleGroup::marshalWithChoice(const std::string& testUrl, const std::string& expectedStatus) const {
  GroupBase::JSONFields f;
  // The fields take pointers to these strings, so the copies must live until MarshalGroup has
  // returned.
  const std::string now = const_cast<SelectAbleGroup*>(this)->current(false)->Name();
  const std::string fixed = selected_.Load();
  f.now = &now;
  f.fixed = &fixed;
  f.expectedStatus = &expectedStatus;
  f.testUrl = testUrl;
  return base_->MarshalGroup(f);
}

// Starts with the name of the empty fallback. Unless a member bears that name, selectedProxy
// answers with the first member until something is chosen.
Selector::Selector(std::shared_ptr<GroupBase> base, const GroupCommonOption& option)
    : SelectAbleGroup(std::move(base), option.DisableUDP), testUrl_(option.URL) {
  const ProxyPtr& fb = base_->EmptyFallback();
  selected_.Store(fb ? fb->Name() : std::string());
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers) {
  auto base = GroupBase::New(SettingsOf(option, constant::Selector, std::move(emptyFallback), std::move(providers)));
  if (!base) return base.error();
  // The group calls shared_from_this when it dials, so it has to be owned by a shared pointer from
  // the start.
  return std::make_shared<Selector>(std::move(*base), option);
}

// Caches the last lookup together with the list and the name it was made for. The lock covers the
// cache only; the list is walked outside it, so two callers may both search and store, which costs
// time but not correctness.
ProxyPtr Selector::selectedProxy(bool touch) const {
  ProxyList members = base_->GetProxies(touch);
  std::string sel = selected_.Load();
  {
    std::lock_guard lock(pickMu_);
    // The same control block: an expired one is never reused while this holds it.
    const bool same = !pick_.members.owner_before(members) && !members.owner_before(pick_.members);
    // The name is compared too, because Set changes selected_ without clearing the cache: after a
    // switch from A to B the list is the same, but the cached A must not be returned.
    if (same && !pick_.members.expired() && pick_.name == sel) return pick_.proxy;
  }
  // Needs a list with at least one member. It is also the answer when no member bears the chosen
  // name.
  ProxyPtr found = members->front();
  for (const auto& m : *members) {
    if (m->Name() == sel) {
      found = m;
      break;
    }
  }
  std::lock_guard lock(pickMu_);
  // List, name and member are replaced as one record under the lock, so a reader cannot pair one
  // lookup's list with another's member. The list is held weakly, so the cache does not keep a
  // replaced one alive.
  pick_ = Pick{members, std::move(sel), found};
  return found;
}

awaitable<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto self = shared_from_this();
  // Passing true marks the group's providers as in use. A failed dial is returned as it is: the
  // selector neither counts it nor moves to another member.
  ProxyPtr chosen = selectedProxy(true);
  auto r = co_await chosen->DialContext(std::move(ctx), std::move(metadata));
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

awaitable<Error> Selector::Set(std::string name) {
  // The name has to belong to a member now. If it disappears later the choice stays stored and
  // takes effect again once the name is back.
  if (!memberNamed(name)) co_return ErrProxyNotExist;
  selected_.Store(std::move(name));
  co_return Error();
}

Result<std::string> Selector::MarshalJSON() const {
  GroupBase::JSONFields f;
  const std::string now = selectedProxy(false)->Name();
  f.now = &now;
  // Only a test URL that differs from the default is handed on.
  f.testUrl = testUrl_ == constant::DefaultTestURL() ? std::string() : testUrl_;
  return base_->MarshalGroup(f);
}

}  // namespace core::outboundgroup
