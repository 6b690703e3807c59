// Building a group from one "proxy-groups" entry of the configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/groups.h"
#include "core/common/structure/value.h"

namespace core::outboundgroup {

extern const Error ErrFormat;              // "format error"
extern const Error ErrMissProxy;           // "`use` or `proxies` missing"
extern const Error ErrDuplicateProvider;   // "duplicate provider name"
extern const Error ErrUnsupportedType;     // "unsupported type"

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

// Builds the group; adds its own provider (for the proxies it lists) to
// providers. allProxies and allProviders are the configured names, sorted.
Result<ProxyGroupPtr> ParseProxyGroup(const structure::Value& config, const ProxyTable& proxies,
                                      ProviderTable& providers, const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders);

}  // namespace core::outboundgroup
