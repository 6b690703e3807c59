// The providers of the applied configuration as the application's actions see them:
// their first loads, the external-provider summaries, updates and side loads, and
// the group choices the application hands over at set-up.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/hub/actions.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

// Starts the first load of every proxy and rule provider of the configuration, each
// in a task of its own, and returns at once; `loaded` is called after each success.
void LoadProviders(const config::Config& cfg, std::function<void(const std::string&)> loaded);

// Forces each choice on the selectable group of that name among all proxies,
// configured and from providers; the member is not checked against the group's.
void PatchSelectGroup(const tunnel::Tunnel& t, const std::map<std::string, std::string>& selected);

// The names of the tunnel's proxy and rule providers whose content is not a group's
// own list.
std::vector<std::string> ExternalProviderNames(const tunnel::Tunnel& t);
// The summary of a provider with a file or HTTP source; "not external provider"
// for any other.
Result<hub::ExternalProvider> SummarizeProvider(const tunnel::Tunnel& t, const std::string& name);
// Fetches the provider's content again now.
Error UpdateExternalProvider(const tunnel::Tunnel& t, const std::string& name);
// Parses, stores and installs the content as the provider's.
Error SideLoadExternalProvider(const tunnel::Tunnel& t, const std::string& name, std::string content);

}  // namespace core::main
