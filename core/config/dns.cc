// The "dns" section: name-server URLs, policies, fake-IP pools and filters, the
// fallback filter.
#include <algorithm>

#include "core/config/builders.h"
#include "core/config/config.h"
#include "core/config/matchers.h"
#include "core/log/log.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"

namespace core::config {

namespace {

// Changes ASCII letters only, whatever the locale, and keeps the length. Offsets found in the
// lowered copy therefore hold for the original, which parseNameServerPolicy relies on when it cuts
// a prefix off the key.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts of a name-server URL.
struct ServerURL {
  std::string scheme;  // lower case
  std::string user;    // user information as written, without "@"
  // Tells "@host", with empty user information, from "host" with none, so that the "@" can be put
  // back when an address is rebuilt.
  bool hasUser = false;
  std::string host;  // host and port as written (brackets kept)
  // Starts with its "/", and is empty when the URL has no slash after the host.
  std::string path;
  std::string query;
  std::string fragment;
};

Result<ServerURL> ParseServerURL(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Errorf("parse %q: missing protocol scheme", text);
  ServerURL u;
  u.scheme = Lower(text.substr(0, sep));
  for (size_t i = 0; i < u.scheme.size(); ++i) {
    const char c = u.scheme[i];
    // A scheme starts with a letter; digits, "+", "-" and "." are accepted from the second
    // character on.
    const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Errorf("parse %q: first path segment in URL cannot contain colon", text);
  }
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Errorf("parse %q: net/url: invalid control character in URL", text);
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment has to go first, then the query, then the path. A "?", "/" or "@" inside a
  // fragment would otherwise be taken for a delimiter of the URL, and a proxy name may hold such
  // characters.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  // Searching for the last "@" lets the user information hold one itself.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = std::string(authority.substr(0, at));
    u.hasUser = true;
    authority = authority.substr(at + 1);
  }
  u.host = std::string(authority);
  // A port, when given, must be digits.
  if (!u.host.empty()) {
    // Position of the colon before the port, or npos when there is no port to check.
    size_t colon = std::string::npos;
    if (u.host.front() == '[') {
      const size_t close = u.host.find(']');
      if (close == std::string::npos) return Errorf("parse %q: missing ']' in host", text);
      // After the closing bracket nothing but a colon and a port may follow: "[::1]:53" passes and
      // "[::1]53" is refused.
      if (close + 1 < u.host.size()) {
        if (u.host[close + 1] != ':') return Errorf("parse %q: invalid port %q after host", text, u.host.substr(close + 1));
        colon = close + 1;
      }
    } else {
      colon = u.host.rfind(':');
      if (colon != std::string::npos && u.host.find(':') != colon) colon = std::string::npos;  // a bare IPv6 literal
    }
    if (colon != std::string::npos) {
      // The loop starts behind the colon, so an empty port as in "host:" passes this check.
      for (size_t i = colon + 1; i < u.host.size(); ++i) {
        if (u.host[i] < '0' || u.host[i] > '9') {
          return Errorf("parse %q: invalid port %q after host", text, u.host.substr(colon));
        }
      }
    }
  }
  return u;
}

// The host without port and brackets.
std::string Hostname(const std::string& hostport) {
  // The split fails for a host without a port; such a text goes on to the bracket removal below,
  // which turns "[::1]" into "::1".
  auto hp = netip::SplitHostPort(hostport);
  if (hp) return hp->host;
  std::string h = hostport;
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool IsIPLiteral(std::string_view s) { return static_cast<bool>(netip::ParseAddr(s)); }

// The host of a text read as a URL by the general URL grammar, or nullopt when the text
// is no valid URL: "1.2.3.4:53" is none (a colon in the first path segment), while
// "dns.example:53" is one with the scheme "dns.example" and no host.
std::optional<std::string> GenericURLHost(std::string_view s) {
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    // No scheme: a path, whose first segment must not hold a colon.
    const std::string_view first = s.substr(0, s.find('/'));
    // An empty string and nullopt mean different things to parseDNS: nullopt ends its check of a
    // default server, while an empty host goes on and is refused as no IP.
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    return std::string();
  }
  std::string_view rest = s.substr(colon + 1);
  // When nothing is found the position is npos, and substr then keeps the whole text. The cuts at
  // "/" here and above rely on the same.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.rfind("//", 0) != 0) return std::string();  // opaque: no host
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(authority);
}

bool SameServer(const dns::NameServer& a, const dns::NameServer& b) { return a.Equal(b); }

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::ParseAddr(server)) {
    if (ip->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

// Returns host and port joined, adding defPort when the host has none: with "853", "dns.example"
// becomes "dns.example:853" and "[2001:db8::1]" becomes "[2001:db8::1]:853". A port already
// present is kept.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto hp = netip::SplitHostPort(host);
  if (!hp) {
    // The error text decides between a missing port, which is repaired, and a malformed host,
    // which is returned. A change to that wording in SplitHostPort would make hosts without a port
    // fail.
    if (hp.error().Text().find("missing port in address") == std::string::npos) return hp.error();
    std::string joined = std::string(host) + ":" + std::string(defPort);
    hp = netip::SplitHostPort(joined);
    if (!hp) return hp.error();
  }
  // A colon in the host marks an IPv6 address, which needs its brackets back before the port is
  // joined on.
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]:" + hp->port;
  return hp->host + ":" + hp->port;
}

// Turns texts into servers in their given order. The first bad text fails the whole list with its
// index, counted from 0; an empty list gives an empty result. With respectRules, servers that name
// no proxy get "RULES" as ProxyName.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string server = parsePureDNSServer(servers[idx]);
    auto u = ParseServerURL(server);
    if (!u) return Errorf("DNS NameServer[%d] format error: %s", idx, u.error().Text());

    std::string proxyName;
    dns::Params params;
    // The fragment is a list split at "&". "Proxy&h3=true" sets proxyName to "Proxy" and
    // params["h3"] to "true". Among several bare names the last one wins, and empty items are
    // skipped.
    if (!u->fragment.empty()) {
      size_t start = 0;
      for (;;) {
        const size_t amp = u->fragment.find('&', start);
        const std::string item = u->fragment.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Split at the first "=", so a value may hold further ones.
        if (const size_t eq = item.find('='); eq != std::string::npos) {
          params[item.substr(0, eq)] = item.substr(eq + 1);
        } else if (!item.empty()) {
          proxyName = item;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }

    std::string net;
    std::string addr;
    // Set by the branches below and checked once after them, because the lambda cannot return from
    // the enclosing function and the message needs the index.
    Error err;
    auto withPort = [&](std::string_view port) {
      auto a = hostWithDefaultPort(u->host, port);
      if (!a) {
        err = a.error();
      } else {
        addr = *a;
      }
    };
    const std::string& scheme = u->scheme;
    // Plain UDP is recorded as an empty net.
    if (scheme == "udp") {
      withPort("53");
    } else if (scheme == "tcp") {
      net = "tcp";
      withPort("53");
    } else if (scheme == "tls") {
      net = "tls";
      withPort("853");
    } else if (scheme == "https" || scheme == "http") {
      net = "https";
      auto host = hostWithDefaultPort(u->host, scheme == "https" ? "443" : "80");
      if (!host) {
        err = host.error();
      } else {
        addr = scheme + "://" + (u->hasUser ? u->user + "@" : "") + *host + u->path;
      }
    } else if (scheme == "quic") {
      net = "quic";
      withPort("853");
    } else if (scheme == "dhcp") {
      if (server.substr(7) == "system") {
        net = "system";
      } else {
        net = "dhcp";
        addr = server.substr(7);
      }
    } else if (scheme == "system") {
      net = "system";
    } else if (scheme == "rcode") {
      net = "rcode";
      addr = Hostname(u->host);
      static const char* const kCodes[] = {"success",         "format_error", "server_failure",
                                           "name_error",      "not_implemented", "refused"};
      // The lambda compares the characters of the string; a plain std::find would do the same
      // here, but comparing two char pointers would not.
      if (std::find_if(std::begin(kCodes), std::end(kCodes), [&](const char* c) { return addr == c; }) ==
          std::end(kCodes)) {
        err = Errorf("unsupported RCode type: %s", addr);
      }
    } else if (scheme == "tailscale" || scheme == "ts") {
      net = "tailscale";
      addr = Hostname(u->host);
      // The host part carries the proxy name, so it cannot be empty for this scheme.
      if (addr.empty()) err = Error::New("missing Tailscale proxy name");
    } else {
      return Errorf("DNS NameServer[%d] unsupport scheme: %s", idx, scheme);
    }
    if (err) return Errorf("DNS NameServer[%d] format error: %s", idx, err.Text());

    // Runs after the fragment is read, so a proxy named there takes precedence over the rules.
    if (respectRules && proxyName.empty()) proxyName = "RULES";
    dns::NameServer ns;
    ns.Net = net;
    ns.Addr = addr;
    ns.ProxyName = proxyName;
    ns.Params = params;
    ns.PreferH3 = preferH3;
    if (std::none_of(out.begin(), out.end(), [&](const dns::NameServer& o) { return SameServer(o, ns); })) {
      out.push_back(std::move(ns));
    }
  }
  return out;
}

// Both switches are off in the returned function, so its servers get no "RULES" proxy and no
// HTTP/3 preference.
NameServerParserFunc NameServerParser() {
  return [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); };
}

// Works in two passes. The first turns a key into one or more policies that share its servers and
// carry a tagged text in Domain; the second replaces a tag by a matcher or checks the plain
// domain. Policies follow the order of the keys. An unset map gives an empty list.
Result<std::vector<Policy>> parseNameServerPolicy(const std::optional<OrderedMap<structure::Value>>& policies,
                                                  const RuleProviderTable& providers, bool respectRules,
                                                  bool preferH3) {
  std::vector<Policy> out;
  if (!policies) return out;
  for (const auto& [key, value] : policies->entries) {
    std::vector<std::string> texts;
    if (value.IsString()) {
      texts.push_back(value.AsString());
    } else if (value.IsList()) {
      for (const structure::Value& e : value.AsList()) {
        // List elements may be other scalars that have a text form, whereas a value standing alone
        // has to be a string.
        auto t = fields::ScalarText(e);
        if (!t) return Error::New("value format error, must be string or array");
        texts.push_back(std::move(*t));
      }
    } else {
      return Error::New("value format error, must be string or array");
    }
    auto servers = parseNameServer(texts, respectRules, preferH3);
    if (!servers) return servers.error();
    // Used to recognise the prefixes in any letter case; the rest of the key is taken from the
    // original and keeps its case.
    const std::string lower = Lower(key);
    // Splits at commas without trimming, so blanks and empty parts stay: "a,,b" gives "a", "" and
    // "b".
    auto items = [&](std::string_view text) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        const size_t at = text.find(',', start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
      }
      return parts;
    };
    if (key.find(',') != std::string::npos) {
      std::string prefix;
      if (lower.rfind("geosite:", 0) == 0) prefix = "geosite:";
      if (lower.rfind("rule-set:", 0) == 0) prefix = "rule-set:";
      if (!prefix.empty()) {
        // Keeps what lies between the first colon and a possible second one. "geosite:cn,private"
        // yields "cn,private" and so the policies "geosite:cn" and "geosite:private", the prefix
        // being put back before each code.
        std::string_view codes = std::string_view(key).substr(key.find(':') + 1);
        codes = codes.substr(0, codes.find(':'));
        for (const std::string& item : items(codes)) out.push_back(Policy{prefix + item, nullptr, *servers});
      } else {
        // Items of a list without a leading prefix are passed on as written; one that itself
        // starts with "geosite:" or "rule-set:" in lower case is still resolved in the second
        // pass.
        for (const std::string& item : items(key)) out.push_back(Policy{item, nullptr, *servers});
      }
    } else if (lower.rfind("geosite:", 0) == 0) {
      // Writes the prefix in lower case because the second pass compares it exactly: "GeoSite:CN"
      // becomes "geosite:CN".
      out.push_back(Policy{"geosite:" + key.substr(8), nullptr, *servers});
    } else if (lower.rfind("rule-set:", 0) == 0) {
      out.push_back(Policy{"rule-set:" + key.substr(9), nullptr, *servers});
    } else {
      out.push_back(Policy{key, nullptr, *servers});
    }
  }
  for (Policy& p : out) {
    if (p.Domain.rfind("rule-set:", 0) == 0) {
      auto m = parseDomainRuleSet(p.Domain.substr(9), "dns.nameserver-policy", providers);
      if (!m) return m.error();
      p.Matcher = *m;
      // With Domain cleared, a policy is matched either by its Matcher or by its Domain, not by
      // both.
      p.Domain.clear();
    } else if (p.Domain.rfind("geosite:", 0) == 0) {
      const auto& geo = GetBuilders().GeoSiteMatcher;
      // The builder may be unset; a geosite key is then an error and is not dropped silently.
      if (!geo) return Errorf("GeoSite matcher %s: geo data is not available in this build", p.Domain.substr(8));
      auto m = geo(p.Domain.substr(8), "dns.nameserver-policy");
      if (!m) return m.error();
      p.Matcher = *m;
      p.Domain.clear();
    } else if (!trie::ValidAndSplitDomain(p.Domain)) {
      // The split labels are not needed here; the call serves as a validity test for what is left
      // after the tagged kinds.
      return Errorf("DNS ResoverRule invalid domain: %s", p.Domain);
    }
  }
  return out;
}

namespace {

// RuleSet is accepted by type alone because parseFakeIPRules checks the provider's behavior
// itself, and MATCH so that a list can end with a default action.
bool isDomainRule(constant::RuleType t) {
  return t == constant::Domain || t == constant::DomainSuffix || t == constant::DomainKeyword ||
         t == constant::DomainRegex || t == constant::DomainWildcard || t == constant::GEOSITE ||
         t == constant::RuleSet || t == constant::MATCH;
}

}  // namespace

// Each line is a rule whose target is the action, "fake-ip" or "real-ip" in any letter case. The
// order of the lines is kept, and the first bad line fails the whole list.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& providers) {
  std::vector<constant::RulePtr> out;
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    const std::string action = Lower(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", idx, line,
                    action);
    }
    // The provider is looked up before the rule is built, so that a missing or unsuitable set is
    // reported with the line it came from. An IPCIDR set is refused; a classical one is let
    // through with a warning, as it may hold domain rules.
    if (p.keyword == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end()) {
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", idx, line, p.payload);
      }
      const provider::RuleBehavior behavior = it->second->Behavior();
      if (behavior == provider::IPCIDR) {
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical", idx,
                      line, behavior);
      }
      if (behavior == provider::Classical) {
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload, behavior);
      }
    }
    // The lower-case action takes the place of an outbound name, so the rule's Adapter() later
    // tells which action applies.
    auto rule = rules::ParseRule(p.keyword, p.payload, action, p.params, nullptr);
    if (!rule) return Errorf("dns.fake-ip-filter[%d] [%s] error: %w", idx, line, rule.error());
    // The check uses the type of the built rule, not the keyword as written.
    if (!isDomainRule((*rule)->RuleType())) {
      return Errorf("dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed",
                    idx, line, p.keyword);
    }
    out.push_back(*rule);
  }
  return out;
}

// Copies the plain settings, parses the server lists, then builds the fake-ip filter and pools and
// last the fallback filter. Fallback has to be parsed before the last two steps, since both read
// d->Fallback. The first error ends the work and the partly filled object is dropped.
Result<std::shared_ptr<config::DNS>> parseDNS(const RawConfig& rawCfg, const RuleProviderTable& providers) {
  const RawDNS& cfg = rawCfg.DNS;
  // A named local, because list() hands out references to it that must stay valid until the
  // function ends.
  const std::vector<std::string> none;
  // Makes an absent list look like an empty one. The explicit return type keeps this a reference;
  // without it the lambda would copy the vector on each call.
  auto list = [&](const StringList& l) -> const std::vector<std::string>& { return l ? *l : none; };

  if (cfg.Enable && list(cfg.NameServer).empty()) {
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  }
  if (cfg.RespectRules && list(cfg.ProxyServerNameserver).empty()) {
    return Error::New("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }

  auto d = std::make_shared<config::DNS>();
  d->Enable = cfg.Enable;
  d->Listen = cfg.Listen;
  d->PreferH3 = cfg.PreferH3;
  d->IPv6Timeout = cfg.IPv6Timeout;
  d->IPv6 = cfg.IPv6;
  d->UseHosts = cfg.UseHosts;
  d->UseSystemHosts = cfg.UseSystemHosts;
  d->EnhancedMode = cfg.EnhancedMode;
  d->CacheAlgorithm = cfg.CacheAlgorithm;
  d->CacheMaxSize = cfg.CacheMaxSize;

  // NameServer, Fallback and NameServerPolicy follow RespectRules. The proxy-server, direct and
  // default servers below are parsed with false, so "RULES" is not filled in for them.
  auto ns = parseNameServer(list(cfg.NameServer), cfg.RespectRules, cfg.PreferH3);
  if (!ns) return ns.error();
  d->NameServer = std::move(*ns);
  auto fb = parseNameServer(list(cfg.Fallback), cfg.RespectRules, cfg.PreferH3);
  if (!fb) return fb.error();
  d->Fallback = std::move(*fb);
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, providers, cfg.RespectRules, cfg.PreferH3);
  if (!policy) return policy.error();
  d->NameServerPolicy = std::move(*policy);

  auto psn = parseNameServer(list(cfg.ProxyServerNameserver), false, cfg.PreferH3);
  if (!psn) return psn.error();
  d->ProxyServerNameserver = std::move(*psn);
  auto psp = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, providers, false, cfg.PreferH3);
  if (!psp) return psp.error();
  d->ProxyServerPolicy = std::move(*psp);
  // Tests the parsed policies, so a policy map that is present but empty does not require a server
  // list.
  if (!d->ProxyServerPolicy.empty() && list(cfg.ProxyServerNameserver).empty()) {
    return Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }

  auto direct = parseNameServer(list(cfg.DirectNameServer), false, cfg.PreferH3);
  if (!direct) return direct.error();
  d->DirectNameServer = std::move(*direct);
  d->DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  // Unlike the check on NameServer, this one does not depend on Enable: a disabled section needs
  // default servers too.
  if (list(cfg.DefaultNameserver).empty()) return Error::New("default nameserver should have at least one nameserver");
  auto def = parseNameServer(list(cfg.DefaultNameserver), false, cfg.PreferH3);
  if (!def) return def.error();
  d->DefaultNameserver = std::move(*def);
  for (const dns::NameServer& s : d->DefaultNameserver) {
    if (s.Net == "system") continue;
    if (auto hp = netip::SplitHostPort(s.Addr); hp && IsIPLiteral(hp->host)) continue;
    const std::optional<std::string> host = GenericURLHost(s.Addr);
    if (!host) continue;
    if (IsIPLiteral(*host)) continue;
    if (auto hp = netip::SplitHostPort(*host); hp && IsIPLiteral(hp->host)) continue;
    return Error::New("default nameserver should be pure IP");
  }

  // The ranges are checked in every mode, so a bad prefix is an error even where no pool is built
  // from it.
  if (!cfg.FakeIPRange.empty()) {
    auto p = netip::ParsePrefix(cfg.FakeIPRange);
    if (!p) return p.error();
    if (!p->GetAddr().Is4()) return Error::New("dns.fake-ip-range must be a IPv4 prefix");
    d->FakeIPRange = *p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto p = netip::ParsePrefix(cfg.FakeIPRange6);
    if (!p) return p.error();
    if (!p->GetAddr().Is6()) return Error::New("dns.fake-ip-range6 must be a IPv6 prefix");
    d->FakeIPRange6 = *p;
  }

  if (cfg.EnhancedMode == constant::DNSFakeIP) {
    // Collects the host names of the fallback servers, to be handed to parseDomain together with
    // the configured filter. It stays null without fallback servers.
    std::shared_ptr<trie::DomainTrie<bool>> host;
    if (!d->Fallback.empty()) {
      host = std::make_shared<trie::DomainTrie<bool>>();
      for (const dns::NameServer& s : d->Fallback) {
        std::string name;
        if (auto hp = netip::SplitHostPort(s.Addr)) {
          name = hp->host;
        }
        if (s.Net == "https") {
          if (auto u = ParseServerURL(s.Addr)) name = Hostname(u->host);
        }
        // Servers given by IP have no name to enter, and a system server has no address at all.
        if (name.empty() || IsIPLiteral(name)) continue;
        (void)host->Insert(name, true);
      }
    }
    d->FakeIPSkipper.Mode = cfg.FakeIPFilterMode;
    // Mode tells which half of FakeIPSkipper is filled: Rules here, or Host in the other branch.
    if (cfg.FakeIPFilterMode == constant::FilterRule) {
      auto r = parseFakeIPRules(list(cfg.FakeIPFilter), providers);
      if (!r) return r.error();
      d->FakeIPSkipper.Rules = std::move(*r);
    } else {
      auto m = parseDomain(list(cfg.FakeIPFilter), host, "dns.fake-ip-filter", providers);
      if (!m) return m.error();
      d->FakeIPSkipper.Host = std::move(*m);
    }
    d->FakeIPTTL = cfg.FakeIPTTL;
    // The raw string shows whether a range was given; d->FakeIPRange is not assigned when it is
    // empty.
    if (!cfg.FakeIPRange.empty()) {
      auto pool = fakeip::Pool::New(d->FakeIPRange, 1000, rawCfg.Profile.StoreFakeIP);
      if (!pool) return pool.error();
      d->FakeIPPool = *pool;
    }
    if (!cfg.FakeIPRange6.empty()) {
      auto pool = fakeip::Pool::New(d->FakeIPRange6, 1000, rawCfg.Profile.StoreFakeIP);
      if (!pool) return pool.error();
      d->FakeIPPool6 = *pool;
    }
    // One address family is enough, but fake-ip mode without a pool would have no addresses to
    // hand out.
    if (!d->FakeIPPool && !d->FakeIPPool6) {
      return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // The filter is built only when there are fallback servers. Without them its entries are not
  // parsed, so mistakes in them go unreported.
  if (!d->Fallback.empty()) {
    const RawFallbackFilter& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      const auto& geo = GetBuilders().GeoIPMatcher;
      const auto& filter = GetBuilders().GeoIPFallbackFilter;
      // GeoIPFallbackFilter is preferred, then the general matcher; with neither set the result is
      // an error. The last branch names its Result type so that the conditional has one common
      // type.
      Result<IpMatcherPtr> m = filter ? filter(ff.GeoIPCode)
                               : geo  ? geo(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true)
                                      : Result<IpMatcherPtr>(Error::New("geo data is not available in this build"));
      if (!m) return Errorf("load GeoIP dns fallback filter error, %w", m.error());
      d->FallbackIPFilter.push_back(*m);
    }
    if (!list(ff.IPCIDR).empty()) {
      cidr::IpCidrSet set;
      const auto& entries = list(ff.IPCIDR);
      for (size_t idx = 0; idx < entries.size(); ++idx) {
        if (Error e = set.AddIpCidrForString(entries[idx])) return Errorf("DNS FallbackIP[%d] format error: %w", idx, e);
      }
      // Merge runs once after the last entry and before the set is moved into its matcher; the
      // moved set is not used again.
      if (Error e = set.Merge()) return e;
      d->FallbackIPFilter.push_back(std::make_shared<IpCidrMatcher>(std::move(set), "dns.fallback-filter.ipcidr"));
    }
    if (!list(ff.Domain).empty()) {
      // The trie serves to collect and check the entries; the matcher gets the set made from it,
      // so the whole list becomes a single filter.
      trie::DomainTrie<bool> t;
      const auto& entries = list(ff.Domain);
      for (size_t idx = 0; idx < entries.size(); ++idx) {
        if (Error e = t.Insert(entries[idx], true)) return Errorf("DNS FallbackDomain[%d] format error: %w", idx, e);
      }
      d->FallbackDomainFilter.push_back(std::make_shared<DomainSetMatcher>(trie::NewDomainSet(t), "dns.fallback-filter.domain"));
    }
    if (!list(ff.GeoSite).empty()) {
      // The option still takes effect after the warning. Here each code becomes a matcher of its
      // own, placed after the one for the domain list.
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      const auto& entries = list(ff.GeoSite);
      const auto& geo = GetBuilders().GeoSiteMatcher;
      for (size_t idx = 0; idx < entries.size(); ++idx) {
        Result<DomainMatcherPtr> m = geo ? geo(entries[idx], "dns.fallback-filter.geosite")
                                         : Result<DomainMatcherPtr>(Error::New("geo data is not available in this build"));
        if (!m) return Errorf("DNS FallbackGeosite[%d] format error: %w", idx, m.error());
        d->FallbackDomainFilter.push_back(*m);
      }
    }
  }
  return d;
}

}  // namespace core::config
