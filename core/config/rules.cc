// Rule providers, sub-rules, the rule list, named inbounds and static hosts.
#include <set>

#include "core/config/builders.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"
#include "core/rules/wrapper/wrapper.h"

namespace core::config {

// Builds each provider through the ParseRuleProvider hook and stops at the first failure, so the
// caller gets a complete table or an error. A config without providers gives an empty table.
Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw) {
  const Builders& b = GetBuilders();
  RuleProviderTable table;
  // Runs before the early return below, so the hook is called even when the config lists no rule
  // providers.
  if (b.SetRuleProviderTunnel) b.SetRuleProviderTunnel();
  if (!raw.RuleProvider) return table;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    if (!b.ParseRuleProvider) return Errorf("rule provider %s: the rule provider parser is not available in this build", name);
    auto rp = b.ParseRuleProvider(name, mapping);
    if (!rp) return rp.error();
    table[name] = *rp;
  }
  return table;
}

// Turns rule lines into rules, in order, stopping at the first bad one. listName labels the
// errors, with a zero-based index such as rules[0], and also decides whether the rules are
// wrapped, so its text is not free to change.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& providers,
                                                  const std::shared_ptr<SubRuleTable>& subRules,
                                                  const std::string& listName) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  const std::vector<std::string> noParams;
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return Errorf("%s[%d] [%s] error: format invalid", listName, idx, line);
    // Proxies are looked up first. Only a target that is not a proxy may be a sub-rule, and only
    // with the SUB-RULE keyword.
    if (proxies.find(p.target) == proxies.end()) {
      if (p.keyword != "SUB-RULE") {
        return Errorf("%s[%d] [%s] error: proxy [%s] not found", listName, idx, line, p.target);
      }
      // Only the presence of the name counts here: parseSubRules enters the names before their
      // rules, so the list found may still be empty.
      if (subRules == nullptr || subRules->find(p.target) == subRules->end()) {
        return Errorf("%s[%d] [%s] error: sub-rule [%s] not found", listName, idx, line, p.target);
      }
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, subRules);
    if (!rule) return Errorf("%s[%d] [%s] error: %s", listName, idx, line, rule.error().Text());
    // The providers a rule needs are known only once it is built, so this check has to follow
    // ParseRule.
    for (const std::string& name : (*rule)->ProviderNames()) {
      if (providers.find(name) == providers.end()) {
        return Errorf("%s[%d] [%s] error: rule set [%s] not found", listName, idx, line, name);
      }
    }
    // Only the top-level list is wrapped. Sub-rule lists arrive with a label like sub-rules[x] and
    // keep the bare rules.
    if (listName == "rules") {
      out.push_back(std::make_shared<rules::wrapper::RuleWrapper>(*rule));
    } else {
      out.push_back(*rule);
    }
  }
  return out;
}

// Walks depth first through the SubRules rules reachable from name. The path is taken by value, so
// each branch extends its own copy: two rules that lead to the same sub-rule are not a cycle, only
// a return to a name on the current path is.
Error verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                      std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const constant::RulePtr& rule = it->second[i];
    if (rule->RuleType() != constant::SubRules) continue;
    const std::string target = rule->Adapter();
    // parseRules skips its sub-rule lookup when the target is also a proxy name, so a target
    // absent from the table can still get this far.
    if (table.find(target) == table.end()) {
      return Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
    }
    // With a leading to b and b back to a, the path is [a, b] when target a is found, and the
    // error shows a->b->a. Stopping here also bounds the recursion, since no name can occur twice
    // on a path.
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      std::string joined;
      for (size_t k = 0; k < path.size(); ++k) {
        if (k) joined += "->";
        joined += path[k];
      }
      return Errorf("sub-rule error: circular references [%s]", joined);
    }
    if (Error e = verifySubRuleCircularReferences(target, table, path)) return e;
  }
  return {};
}

// Works in three passes: enter the names, parse the lists, then look for cycles. The rules receive
// the same shared table that is still being filled.
Result<std::shared_ptr<SubRuleTable>> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                    const RuleProviderTable& providers) {
  auto table = std::make_shared<SubRuleTable>();
  if (!raw.SubRules) return table;
  // Entering the names with empty lists first lets a sub-rule refer to one that is parsed after
  // it; otherwise parseRules would report it as not found.
  for (const auto& [name, _] : *raw.SubRules) (*table)[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    auto parsed = parseRules(lines, proxies, providers, table, Sprintf("sub-rules[%s]", name));
    if (!parsed) return parsed.error();
    (*table)[name] = std::move(*parsed);
  }
  // Cycles can only be judged once the lists are filled. Starting from each name covers groups of
  // sub-rules that are not reachable from one another.
  for (const auto& [name, _] : *table) {
    if (Error e = verifySubRuleCircularReferences(name, *table, {})) return e;
  }
  return table;
}

Result<std::map<std::string, constant::InboundListenerPtr>> parseListeners(const RawConfig& raw) {
  std::map<std::string, constant::InboundListenerPtr> out;
  if (!raw.Listeners) return out;
  const Builders& b = GetBuilders();
  for (size_t idx = 0; idx < raw.Listeners->size(); ++idx) {
    if (!b.ParseListener) return Errorf("proxy %d: %s", idx, "the listener parser is not available in this build");
    auto l = b.ParseListener((*raw.Listeners)[idx]);
    if (!l) return Errorf("proxy %d: %w", idx, l.error());
    const std::string name = (*l)->Name();
    // Duplicates are judged by the name the built listener reports, not by the raw mapping, so the
    // check comes after construction.
    if (out.find(name) != out.end()) return Errorf("listener %s is the duplicate name", name);
    out[name] = *l;
  }
  return out;
}

namespace {

// A lone value must be a string, whereas list elements may be whatever scalars fields::ScalarText
// can render. An empty list gives an empty result, not an error.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  if (v.IsString()) return std::vector<std::string>{v.AsString()};
  if (v.IsList()) {
    std::vector<std::string> out;
    for (const structure::Value& e : v.AsList()) {
      auto text = fields::ScalarText(e);
      if (!text) return Error::New("value format error, must be string or array");
      out.push_back(std::move(*text));
    }
    return out;
  }
  return Error::New("value format error, must be string or array");
}

}  // namespace

// Builds the host tree, starting with localhost, so even a config without hosts gets that entry. A
// malformed value or an alias cycle fails the whole parse, while trouble with localhost or the
// interface list is only logged.
Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostsTrie>();
  {
    auto local = resolver::NewHostValue({"127.0.0.1"});
    Error e = local ? tree->Insert("localhost", *local) : local.error();
    if (e) log::Errorln("insert localhost to host error: %s", e.Text());
  }
  if (raw.Hosts) {
    for (const auto& [domain, value] : *raw.Hosts) {
      auto texts = ToStringSlice(value);
      if (!texts) return texts.error();
      std::vector<std::string> list = std::move(*texts);
      // The single word lan stands for this machine's own addresses. If the interface list cannot
      // be had, the word stays in the list and goes on to NewHostValue like other text.
      if (list.size() == 1 && list[0] == "lan") {
        const auto& addrsFn = GetBuilders().InterfaceAddrs;
        auto addrs = addrsFn ? addrsFn() : Result<std::vector<netip::Prefix>>(Error::New("no interface list"));
        if (!addrs) {
          log::Errorln("insert lan to host error: %s", addrs.error().Text());
        } else {
          list.clear();
          for (const netip::Prefix& p : *addrs) {
            const netip::Addr& a = p.GetAddr();
            // Loopback and link-local addresses are left out. From the remaining prefixes only the
            // address is kept, not the length.
            if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
            list.push_back(a.String());
          }
        }
      }
      auto hv = resolver::NewHostValue(list);
      if (!hv) return Errorf("%s is not a valid value", value.String());
      if (hv->IsDomain) {
        // Follow the alias chain; a chain that comes back to this domain is a cycle. The
        // wildcard entries can also loop among themselves without coming back: the
        // visited set ends such a walk too.
        std::set<std::string> seen;
        std::string next = hv->Domain;
        for (;;) {
          // The walk sees only entries inserted so far, so a loop shows when its closing link
          // arrives: with a -> b in the tree, adding b -> a starts at a, finds alias b, and b is
          // the domain being added.
          const auto* node = tree->Search(next);
          if (node == nullptr || !node->Data().IsDomain) break;
          const std::string& alias = node->Data().Domain;
          if (alias == domain || !seen.insert(alias).second) {
            return Errorf("%s, there is a cycle in domain name mapping", domain);
          }
          next = alias;
        }
      }
      (void)tree->Insert(domain, *hv);
    }
  }
  // Comes after the last insertion, when the tree has its final content.
  tree->Optimize();
  return tree;
}

}  // namespace core::config
