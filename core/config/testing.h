// Test doubles for the constructors the parse calls: proxies, groups, providers and
// inbounds that record what they were built from.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/config/builders.h"
#include "core/config/config.h"

namespace config_testing {

using namespace core;  // NOLINT

// A value that is not a map, a missing key and a non-string value all give an empty string, so the
// doubles treat a numeric type the same as a missing one.
inline std::string Text(const structure::Value& map, std::string_view key) {
  const structure::Value* v = map.IsMap() ? map.Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

// Elements that are not strings are dropped without an error, so the result can be shorter than
// the list in the config.
inline std::vector<std::string> Texts(const structure::Value& map, std::string_view key) {
  std::vector<std::string> out;
  const structure::Value* v = map.IsMap() ? map.Find(key) : nullptr;
  if (v == nullptr || !v->IsList()) return out;
  for (const auto& e : v->AsList()) {
    if (e.IsString()) out.push_back(e.AsString());
  }
  return out;
}

// An outbound that remembers its dialer-proxy and, for a group, its members.
class FakeAdapter final : public outbound::Base {
 public:
  // Members and uses default to empty, so the same double stands for a plain proxy and for a
  // group. They hold names only; the proxies themselves are not kept.
  FakeAdapter(std::string name, constant::AdapterType type, std::string dialerProxy,
              std::vector<std::string> members = {}, std::vector<std::string> uses = {})
      : Base(Option(std::move(name), type)),
        dialerProxy_(std::move(dialerProxy)),
        members_(std::move(members)),
        uses_(std::move(uses)) {}
  // Starts from the base class's info and changes only the dialer-proxy, so code that follows
  // dialer chains sees the configured name.
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = dialerProxy_;
    return info;
  }
  const std::vector<std::string>& Members() const { return members_; }
  // Static because it runs in the constructor's initializer list to prepare the base class, before
  // this object's own members exist.
  static outbound::BaseOption Option(std::string name, constant::AdapterType type) {
    outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    return o;
  }
  const std::vector<std::string>& Uses() const { return uses_; }

 private:
  std::string dialerProxy_;
  std::vector<std::string> members_;
  std::vector<std::string> uses_;
};

// Holds a fixed list of proxies. Updates and health checks finish at once with nothing done, so no
// network or timer is involved, and Count and Proxies stay as they were at construction.
class FakeProxyProvider final : public provider::ProxyProvider {
 public:
  // The url is optional: ParseProxyProvider passes the one from the mapping, while
  // NewCompatibleProvider leaves it empty.
  FakeProxyProvider(std::string name, std::vector<constant::ProxyPtr> proxies, std::string url = {})
      : name_(std::move(name)), proxies_(std::move(proxies)), url_(std::move(url)) {}
  provider::awaitable<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  provider::ProviderType Type() const override { return provider::ProviderType(0); }
  provider::awaitable<Error> Update() override { co_return Error(); }
  provider::VehicleType VehicleType() const override { return provider::VehicleType(0); }
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  provider::awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return url_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::string url_;
};

// Carries just a name and a behavior. It holds no rules, so its count is zero and Match is false
// for whatever metadata it gets.
class FakeRuleProvider final : public provider::RuleProvider {
 public:
  FakeRuleProvider(std::string name, provider::RuleBehavior behavior) : name_(std::move(name)), behavior_(behavior) {}
  provider::awaitable<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  provider::ProviderType Type() const override { return provider::ProviderType(1); }
  provider::awaitable<Error> Update() override { co_return Error(); }
  provider::VehicleType VehicleType() const override { return provider::VehicleType(0); }
  provider::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return 0; }
  provider::awaitable<bool> Match(constant::MetadataPtr, constant::RuleMatchHelper) override { co_return false; }
  std::shared_ptr<void> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  provider::RuleBehavior behavior_;
};

// Listen and Close report success without opening a socket, so tests can parse inbounds whose
// ports are taken or invalid.
class FakeListener final : public constant::InboundListener {
 public:
  FakeListener(std::string name, std::string type, std::string listen)
      : name_(std::move(name)), type_(std::move(type)), listen_(std::move(listen)) {}
  std::string Address() const override { return listen_; }
  Error Close() override { return Error(); }
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Error Listen(constant::InboundHandlerPtr) override { return Error(); }
  std::string Name() const override { return name_; }
  // Returns the same configured text as Address, since nothing is bound that could give a
  // different one.
  std::string RawAddress() const override { return listen_; }
  const std::string& Type() const { return type_; }

 private:
  std::string name_;
  std::string type_;
  std::string listen_;
};

// Fills the constructors with the doubles above; the destructor empties them again.
struct ScopedFakeBuilders {
  // Saves the builders first and then overwrites the hooks in the shared object, so parsing uses
  // the doubles for as long as this object lives. Hooks not assigned here keep their earlier
  // values.
  ScopedFakeBuilders() {
    config::Builders& b = config::GetBuilders();
    saved = b;
    // The adapter type is Direct whatever the mapping says. The type text matters only for errors:
    // empty counts as missing, and broken lets a test provoke a parser failure.
    b.ParseProxy = [](const structure::Value& m) -> Result<constant::ProxyAdapterPtr> {
      const std::string name = Text(m, "name");
      const std::string type = Text(m, "type");
      if (type.empty()) return Error::New("missing type");
      if (type == "broken") return Errorf("unsupport proxy type: %s", type);
      return constant::ProxyAdapterPtr(std::make_shared<FakeAdapter>(name, constant::Direct, Text(m, "dialer-proxy")));
    };
    // Requires a type but ignores its value, and starts with no proxies, so a parsed provider has
    // a count of zero.
    b.ParseProxyProvider = [](const std::string& name, const structure::Value& m)
        -> Result<provider::ProxyProviderPtr> {
      if (Text(m, "type").empty()) return Error::New("missing type");
      return provider::ProxyProviderPtr(std::make_shared<FakeProxyProvider>(name, std::vector<constant::ProxyPtr>{},
                                                                            Text(m, "url")));
    };
    // Reads names from the mapping and requires them to be in the tables already, so a group
    // depends on its members having been added before it. The two trailing name lists are ignored.
    b.ParseProxyGroup = [](const structure::Value& m, const config::ProxyTable& proxies, config::ProviderTable& providers,
                           const std::vector<std::string>&, const std::vector<std::string>&)
        -> Result<constant::ProxyAdapterPtr> {
      const std::vector<std::string> members = Texts(m, "proxies");
      const std::vector<std::string> uses = Texts(m, "use");
      // One of the two lists is enough. As Texts drops non-string elements, a list made up only of
      // numbers also ends here.
      if (members.empty() && uses.empty()) return Error::New("`use` or `proxies` missing");
      // Proxies are checked before providers, and the first unknown name ends the parse, so a
      // group with both kinds of mistake reports the proxy.
      for (const std::string& p : members) {
        if (proxies.find(p) == proxies.end()) return Errorf("'%s' not found", p);
      }
      for (const std::string& u : uses) {
        if (providers.find(u) == providers.end()) return Errorf("'%s' not found", u);
      }
      return constant::ProxyAdapterPtr(
          std::make_shared<FakeAdapter>(Text(m, "name"), constant::Selector, Text(m, "dialer-proxy"), members, uses));
    };
    // Unlike ParseProxyProvider, this one hands the given proxies over, so tests can read back
    // through Proxies() what was put into it.
    b.NewCompatibleProvider = [](const std::string& name, std::vector<constant::ProxyPtr> proxies)
        -> Result<provider::ProxyProviderPtr> {
      return provider::ProxyProviderPtr(std::make_shared<FakeProxyProvider>(name, std::move(proxies)));
    };
    // Drops the provider it is given and records no members, so GLOBAL can be checked for its name
    // and type but not for its contents.
    b.NewGlobalSelector = [](provider::ProxyProviderPtr, constant::ProxyPtr) -> Result<constant::ProxyAdapterPtr> {
      return constant::ProxyAdapterPtr(std::make_shared<FakeAdapter>("GLOBAL", constant::Selector, ""));
    };
    // The behavior is mandatory: without it the text is empty, matches none of the three words and
    // falls into the error branch, despite the Classical starting value.
    b.ParseRuleProvider = [](const std::string& name, const structure::Value& m) -> Result<provider::RuleProviderPtr> {
      const std::string behavior = Text(m, "behavior");
      provider::RuleBehavior rb = provider::Classical;
      if (behavior == "domain") {
        rb = provider::Domain;
      } else if (behavior == "ipcidr") {
        rb = provider::IPCIDR;
      } else if (behavior != "classical") {
        return Errorf("unsupported behavior type: %s", behavior);
      }
      return provider::RuleProviderPtr(std::make_shared<FakeRuleProvider>(name, rb));
    };
    // Only the type is required. A mapping without a name gives a listener with an empty one, so
    // two of those would count as duplicates in parseListeners.
    b.ParseListener = [](const structure::Value& m) -> Result<constant::InboundListenerPtr> {
      const std::string type = Text(m, "type");
      if (type.empty()) return Error::New("missing type");
      return constant::InboundListenerPtr(std::make_shared<FakeListener>(Text(m, "name"), type, Text(m, "listen")));
    };
    // Captures this and reads the members at call time, so a test can fill interfaces or set
    // interfaceError after construction. The hook must not be called once this object is gone.
    b.InterfaceAddrs = [this]() -> Result<std::vector<netip::Prefix>> {
      if (interfaceError) return Error::New("route ip+net: netlinkrib: permission denied");
      return interfaces;
    };
  }
  // Puts back the builders found at construction, not necessarily empty ones, so nested scopes
  // unwind correctly when destroyed in reverse order.
  ~ScopedFakeBuilders() { config::GetBuilders() = saved; }
  // Copying is ruled out because a copy would restore the builders a second time, and the
  // InterfaceAddrs hook points at this one object.
  ScopedFakeBuilders(const ScopedFakeBuilders&) = delete;
  ScopedFakeBuilders& operator=(const ScopedFakeBuilders&) = delete;

  config::Builders saved;
  std::vector<netip::Prefix> interfaces;
  bool interfaceError = false;
};

}  // namespace config_testing
