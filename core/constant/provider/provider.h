// Providers: remote or local sources of proxy lists and rule sets, the sources
// they read from (vehicles), and what they need of the tunnel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/utils/callback.h"
#include "core/common/utils/hash.h"
#include "core/constant/adapters.h"
#include "core/constant/enum_value.h"
#include "core/constant/rule.h"

namespace core::provider {

using constant::awaitable;

class ProviderType : public constant::EnumValue<ProviderType> {
 public:
  static constexpr std::string_view kTypeName = "provider.ProviderType";
  using EnumValue::EnumValue;
  // "Proxy", "Rule"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr ProviderType Proxy{0};
inline constexpr ProviderType Rule{1};

class VehicleType : public constant::EnumValue<VehicleType> {
 public:
  static constexpr std::string_view kTypeName = "provider.VehicleType";
  using EnumValue::EnumValue;
  // "File", "HTTP", "Compatible", "Inline"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr VehicleType File{0};
inline constexpr VehicleType HTTP{1};
inline constexpr VehicleType Compatible{2};
inline constexpr VehicleType Inline{3};

class RuleBehavior : public constant::EnumValue<RuleBehavior> {
 public:
  static constexpr std::string_view kTypeName = "provider.RuleBehavior";
  using EnumValue::EnumValue;
  // "Domain", "IPCIDR", "Classical"; "Unknown" for other values.
  std::string_view String() const;
  // The behaviour byte of binary rule-set headers: 0, 1, 2; 255 for others.
  uint8_t Byte() const;
};
inline constexpr RuleBehavior Domain{0};
inline constexpr RuleBehavior IPCIDR{1};
inline constexpr RuleBehavior Classical{2};

class RuleFormat : public constant::EnumValue<RuleFormat> {
 public:
  static constexpr std::string_view kTypeName = "provider.RuleFormat";
  using EnumValue::EnumValue;
  // "YamlRule", "TextRule", "KvxRule"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr RuleFormat YamlRule{0};
inline constexpr RuleFormat TextRule{1};
inline constexpr RuleFormat KvxRule{2};

// "domain", "ipcidr", "classical" exactly; others fail with
// "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "" and "yaml", "text", "kvx" exactly; others fail with
// "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// Content read by a vehicle with its MD5.
struct VehicleContent {
  std::vector<uint8_t> bytes;
  utils::HashType hash;
};

// The content source of a provider.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file path.
  virtual std::string Path() const = 0;
  // The proxy used for downloading; "" for none.
  virtual std::string Proxy() const = 0;
  // Fetches the content; oldHash is the hash of what the provider holds now,
  // which a download source uses to revalidate.
  virtual awaitable<Result<VehicleContent>> Read(Context ctx, utils::HashType oldHash) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores the content at Path.
  virtual awaitable<Error> Write(std::vector<uint8_t> bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

class Provider {
 public:
  virtual ~Provider() = default;
  // The first load.
  virtual awaitable<Error> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches again now.
  virtual awaitable<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

// Canonical order: Count, HealthCheck, HealthCheckURL, Initial, Name, Proxies,
// RegisterHealthCheckTask, Touch, Type, Update, VehicleType, Version.
class ProxyProvider : public Provider {
 public:
  virtual int64_t Count() const = 0;
  // Tests every proxy now.
  virtual awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<constant::ProxyPtr> Proxies() const = 0;
  // The last proxy of that name in the list, or null. Providers with a long
  // list answer without copying it.
  virtual constant::ProxyPtr Proxy(std::string_view name) const {
    constant::ProxyPtr found;
    for (const auto& p : Proxies())
      if (p && p->Name() == name) found = p;
    return found;
  }
  // Adds the test URL of a group that uses the provider.
  virtual void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                                       uint32_t interval) = 0;
  // Marks the provider used, which starts lazy health checking.
  virtual void Touch() = 0;
  // Raised by one each time the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// Canonical order: Behavior, Count, Initial, Match, Name, Strategy, Type,
// Update, VehicleType.
class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual awaitable<bool> Match(constant::MetadataPtr metadata, constant::RuleMatchHelper helper) = 0;
  // The provider's match structure, of a type only the rule engine knows.
  virtual std::shared_ptr<void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The provider tables of the tunnel, as providers and the control side read them.
class ProviderTable {
 public:
  virtual ~ProviderTable() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One rule provider by name, or null; tables that can should answer without
  // copying the whole table (every RULE-SET match asks).
  virtual RuleProviderPtr RuleProvider(const std::string& name) const {
    auto all = RuleProviders();
    auto it = all.find(name);
    return it == all.end() ? nullptr : it->second;
  }
  // Emitted by a rule provider after each successful update.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

// The tunnel's tables as the RULE-SET rules and the rule providers reach them; set
// once the tunnel exists (null before and in tests that install none).
void SetTunnel(std::shared_ptr<ProviderTable> tunnel);
std::shared_ptr<ProviderTable> Tunnel();

}  // namespace core::provider
