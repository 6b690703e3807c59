// Provider configuration and content: one entry of "proxy-providers" becomes a
// provider, and provider content (optionally age-encrypted YAML with a
// "proxies" list, or share links) becomes proxies through the name and type
// filters and the per-provider overrides.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/provider/provider.h"
#include "core/common/structure/structure.h"
#include "core/constant/listener.h"
#include "core/rules/common/regex.h"

namespace core::adapter::provider {

// A regular expression read from a text; a pattern that does not compile fails
// the decoding.
struct compiledRegexp {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "*regexp2.Regexp";
  compiledRegexp() = default;
  compiledRegexp(std::shared_ptr<const rules::common::Regexp> r) : re(std::move(r)) {}  // NOLINT: implicit on purpose
  Error UnmarshalText(std::string_view text);
  explicit operator bool() const { return re != nullptr; }
  const rules::common::Regexp* operator->() const { return re.get(); }
  std::shared_ptr<const rules::common::Regexp> re;
};

// One "proxy-name" rewrite: every match of Pattern in the name becomes Target.
struct overrideProxyNameSchema {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "provider.overrideProxyNameSchema";
  compiledRegexp Pattern;
  std::string Target;
  static void DescribeFields(structure::FieldList<overrideProxyNameSchema>& f);
};

// Values forced into every proxy mapping of a provider; only given keys apply.
struct overrideSchema {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "provider.overrideSchema";
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  static void DescribeFields(structure::FieldList<overrideSchema>& f);

  // Changes the mapping in place.
  Error Apply(structure::Map& mapping) const;
};

// Turns share links (plain or base64) into proxy mappings; the share-link
// converter, once built, is installed here by the composition root (core/main).
// Without one, content that is not YAML is refused.
using ShareLinkConverter = std::function<Result<structure::List>(std::span<const uint8_t>)>;
void SetShareLinkConverter(ShareLinkConverter converter);

// The parser of a provider's content, or the error of a bad setting.
Result<ProxiesParser> NewProxiesParser(std::string name, constant::InboundHandlerPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       overrideSchema override, std::string ageSecretKey);

// The provider of one "proxy-providers" entry.
Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Value& mapping,
                                                constant::InboundHandlerPtr tunnel);

}  // namespace core::adapter::provider
