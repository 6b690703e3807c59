// The outbound table: built-ins, proxies, providers, groups in dependency order, the
// provider "default" and the group "GLOBAL", then the dialer-proxy check.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "core/adapter/adapter.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/structure/structure.h"
#include "core/config/builders.h"
#include "core/config/config.h"

namespace core::config {

namespace {

// What the sort needs of a group's common options.
struct groupSortOption {
  // This name is the node's key in the graph, so the sort refuses a second group that uses it.
  std::string Name;
  std::vector<std::string> Proxies;
  static constexpr std::string_view kTypeName = "outboundgroup.GroupCommonOption";
  static void DescribeFields(structure::FieldList<groupSortOption>& f) {
    f.Add("Name", R"(group:"name")", &groupSortOption::Name);
    f.Add("Proxies", R"(group:"proxies,omitempty")", &groupSortOption::Proxies);
  }
};

// One name in the graph: a group, or anything a group lists. Only a group has data and option set.
// The indegree counts how often groups list the name; outdegree and from are filled only after a
// cycle has been found.
struct graphNode {
  int indegree = 0;
  int topo = -1;
  const structure::Value* data = nullptr;
  int outdegree = 0;
  std::vector<std::string> from;
  std::optional<groupSortOption> option;
};

Error NotAvailable(std::string_view what) { return Errorf("%s is not available in this build", what); }

}  // namespace

// Reorders the groups so that each comes after the groups it lists. With A listing B and B listing
// DIRECT, A has indegree 0 and goes to index 1, then B drops to 0 and goes to index 0, giving B,
// A. On an error the caller's list is left as it was.
Error proxyGroupsDagSort(std::vector<structure::Value>& groups) {
  // Nodes in first-seen order, so that the walk below is the same on every run.
  std::vector<std::string> order;
  std::unordered_map<std::string, graphNode> graph;
  auto node = [&](const std::string& name) -> graphNode& {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return it->second;
  };

  for (const structure::Value& mapping : groups) {
    groupSortOption option;
    if (Error e = structure::GroupDecoder().Decode(mapping, &option)) {
      return Errorf("ProxyGroup %s: %s", option.Name, e.Text());
    }
    const std::string groupName = option.Name;
    auto it = graph.find(groupName);
    // A node may exist already because an earlier group listed the name, which is fine. Only a
    // node with data set means a second group of that name.
    if (it != graph.end() && it->second.data != nullptr) {
      return Errorf("ProxyGroup %s: duplicate group name", groupName);
    }
    graphNode& n = node(groupName);
    // Points into the caller's vector, which must not change until the sorted copy is complete.
    n.data = &mapping;
    n.option = option;
    // A name listed twice counts twice here, and the walk takes it off twice, so the count still
    // ends at 0. A group that lists itself never gets there and is reported as a cycle.
    for (const std::string& proxy : option.Proxies) node(proxy).indegree++;
  }

  // Kahn's walk, filling the result from its end.
  std::vector<structure::Value> sorted(groups.size());
  const size_t count = groups.size();
  std::deque<std::string> queue;
  for (const std::string& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  size_t k = 0;
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    graphNode& n = graph.at(name);
    // Names that are not groups have no option: they take no slot in the result and lead nowhere.
    if (n.option) {
      ++k;
      sorted[count - k] = *n.data;
      for (const std::string& proxy : n.option->Proxies) {
        graphNode& child = graph.at(proxy);
        if (--child.indegree == 0) queue.push_back(proxy);
      }
    }
    graph.erase(name);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }

  // A cycle: peel off the nodes that lead into no cycle; what stays is on or between cycles.
  std::vector<std::string> rest;
  for (const std::string& name : order) {
    if (graph.count(name) != 0) rest.push_back(name);
  }
  for (const std::string& name : rest) {
    graphNode& n = graph.at(name);
    if (!n.option || n.option->Proxies.empty()) continue;
    // The full list length is right: a node still in the graph keeps its children from reaching
    // indegree 0, so none of them has been erased, and each mention adds one entry to from.
    n.outdegree = static_cast<int>(n.option->Proxies.size());
    for (const std::string& proxy : n.option->Proxies) {
      auto child = graph.find(proxy);
      if (child != graph.end()) child->second.from.push_back(name);
    }
  }
  for (const std::string& name : rest) {
    if (graph.at(name).outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& parent : it->second.from) {
      auto p = graph.find(parent);
      // A parent goes only when all it lists has gone. With A listing B and DIRECT, and B listing
      // A, DIRECT is peeled and A drops from 2 to 1, so the error names [A B].
      if (p != graph.end() && --p->second.outdegree == 0) queue.push_back(parent);
    }
    graph.erase(it);
  }
  std::string names = "[";
  bool first = true;
  for (const std::string& name : rest) {
    if (graph.count(name) == 0) continue;
    if (!first) names += " ";
    names += name;
    first = false;
  }
  names += "]";
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s", names);
}

namespace {

// Follows the chain of dialer proxies from name until it ends or meets a name already on the path.
// For a to b to c to b the second b returns true, so a chain that only leads into a cycle counts
// too.
bool hasCycle(const std::string& name, const std::map<std::string, std::string>& deps, std::set<std::string>& visited,
              std::vector<std::string>& path) {
  std::string cur = name;
  for (;;) {
    if (std::find(path.begin(), path.end(), cur) != path.end()) return true;
    if (visited.count(cur) != 0) return false;
    visited.insert(cur);
    path.push_back(cur);
    auto it = deps.find(cur);
    if (it == deps.end()) return false;
    cur = it->second;
  }
}

}  // namespace

// Needs the finished table, since a dialer-proxy may name a proxy, a group or a built-in. Every
// target is looked up first, so the walk follows only names that exist.
Error validateDialerProxies(const ProxyTable& proxies) {
  std::map<std::string, std::string> deps;
  for (const auto& [name, proxy] : proxies) {
    const std::string dialerProxy = proxy->ProxyInfo().DialerProxy;
    if (dialerProxy.empty()) continue;
    if (proxies.find(dialerProxy) == proxies.end()) {
      return Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialerProxy);
    }
    deps[name] = dialerProxy;
  }
  for (const auto& [name, _] : deps) {
    // Fresh for each start. If the path were kept, a and b both dialing through c would look like
    // a cycle when b's chain reached c.
    std::set<std::string> visited;
    std::vector<std::string> path;
    if (hasCycle(name, deps, visited, path)) return Errorf("proxy [%s] has circular dialer-proxy dependency", name);
  }
  return {};
}

// The first error ends the parse, and SetProxyNameList is called only at the end, so a failure
// leaves the earlier list in place.
Result<std::pair<ProxyTable, ProviderTable>> parseProxies(const RawConfig& raw) {
  const Builders& b = GetBuilders();
  ProxyTable proxies;
  ProviderTable providers;
  std::vector<std::string> nameList;
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;

  // The built-ins go in first, so a proxy or group that takes one of their names is refused as a
  // duplicate.
  proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(outbound::NewReject());
  proxies["REJECT-DROP"] = adapter::NewProxy(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(outbound::NewPass());
  proxies["PASS-RULE"] = adapter::NewProxy(outbound::NewPassRule());
  nameList = {"DIRECT", "REJECT"};

  const std::vector<structure::Value> noMaps;
  const std::vector<structure::Value>& proxyMaps = raw.Proxy ? *raw.Proxy : noMaps;
  for (size_t idx = 0; idx < proxyMaps.size(); ++idx) {
    if (!b.ParseProxy) return Errorf("proxy %d: %w", idx, NotAvailable("the proxy parser"));
    auto proxy = b.ParseProxy(proxyMaps[idx]);
    if (!proxy) return Errorf("proxy %d: %w", idx, proxy.error());
    const std::string name = (*proxy)->Name();
    if (proxies.find(name) != proxies.end()) return Errorf("proxy %s is the duplicate name", name);
    proxies[name] = adapter::NewProxy(*proxy);
    nameList.push_back(name);
    allProxies.push_back(name);
  }

  // A copy, because the sort reorders it while raw stays unchanged.
  std::vector<structure::Value> groups = raw.ProxyGroup ? *raw.ProxyGroup : noMaps;
  bool globalDefined = false;
  for (size_t idx = 0; idx < groups.size(); ++idx) {
    const structure::Value* n = groups[idx].IsMap() ? groups[idx].Find("name") : nullptr;
    if (n == nullptr || !n->IsString()) return Errorf("proxy group %d: missing name", idx);
    // Taken before the sort, so the name list keeps the groups in document order.
    nameList.push_back(n->AsString());
    if (n->AsString() == "GLOBAL") globalDefined = true;
  }

  if (Error e = proxyGroupsDagSort(groups)) return e;

  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      // The name is reserved for the provider built below, which would overwrite this one.
      if (name == "default") return Errorf("can not defined a provider called `%s`", name);
      if (!b.ParseProxyProvider) {
        return Errorf("parse proxy provider %s error: %w", name, NotAvailable("the proxy provider parser"));
      }
      auto pd = b.ParseProxyProvider(name, mapping);
      if (!pd) return Errorf("parse proxy provider %s error: %w", name, pd.error());
      providers[name] = *pd;
      allProviders.push_back(name);
    }
  }

  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  for (size_t idx = 0; idx < groups.size(); ++idx) {
    if (!b.ParseProxyGroup) return Errorf("proxy group[%d]: %w", idx, NotAvailable("the proxy group parser"));
    // The sorted order matters here: proxies already holds the groups this one lists.
    auto group = b.ParseProxyGroup(groups[idx], proxies, providers, allProxies, allProviders);
    if (!group) return Errorf("proxy group[%d]: %w", idx, group.error());
    const std::string groupName = (*group)->Name();
    if (proxies.find(groupName) != proxies.end()) return Errorf("proxy group %s: the duplicate name", groupName);
    proxies[groupName] = adapter::NewProxy(*group);
  }

  std::vector<constant::ProxyPtr> defaultProxies;
  for (const std::string& name : nameList) {
    auto it = proxies.find(name);
    if (it == proxies.end()) continue;
    const constant::AdapterType t = it->second->Type();
    if (t == constant::Pass || t == constant::PassRule) continue;
    defaultProxies.push_back(it->second);
  }
  // Made after the groups so that it holds them as well. Without this hook there is neither a
  // default provider nor an automatic GLOBAL; a GLOBAL group from the configuration is kept either
  // way.
  if (b.NewCompatibleProvider) {
    auto pd = b.NewCompatibleProvider("default", defaultProxies);
    if (!pd) return pd.error();
    providers["default"] = *pd;
    if (!globalDefined && b.NewGlobalSelector) {
      auto global = b.NewGlobalSelector(*pd, proxies["COMPATIBLE"]);
      if (!global) return global.error();
      proxies["GLOBAL"] = adapter::NewProxy(*global);
    }
  }

  if (Error e = validateDialerProxies(proxies)) return e;
  SetProxyNameList(nameList);
  return std::make_pair(std::move(proxies), std::move(providers));
}

}  // namespace core::config
