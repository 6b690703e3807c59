/*
 * Builds a proxy group from its configuration. ParseProxyGroup decodes the options, expands the
 * include-all switches into names, resolves those names against the proxy and provider tables, and
 * then hands the finished options to the constructor for the group's type. Directly listed proxies
 * are wrapped in a provider of their own, which is also stored in the provider table under the
 * group's name, so parsing one group changes what the next one sees. The steps run in a fixed
 * order because later ones rely on defaults filled in earlier.
 */
#include "core/adapter/outboundgroup/parser.h"

#include "core/adapter/provider/provider.h"
#include "core/constant/testurl.h"
#include "core/log/log.h"

namespace core::outboundgroup {

const Error ErrFormat = Error::New("format error");
const Error ErrMissProxy = Error::New("`use` or `proxies` missing");
const Error ErrDuplicateProvider = Error::New("duplicate provider name");
const Error ErrUnsupportedType = Error::New("unsupported type");

namespace {

// Returns a view into s, so s must outlive it; a text of blanks only gives an empty view. For "
// 200 " b is 1 and e is 3, which leaves "200".
std::string_view TrimBlank(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Keeps the order and any duplicates of names, and stops at the first unknown one.
Result<std::vector<ProxyPtr>> getProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Errorf("'%s' not found", n);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Errorf("'%s' not found", n);
    // The table also holds the providers ParseProxyGroup stores under group names; this kind is
    // refused, so `use` cannot name a group.
    if (it->second->VehicleType() == provider::Compatible) {
      return Errorf("proxy group %s can't contains in `use`", n);
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const constant::ExpectedStatus& expected, const std::string& filter, uint32_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

// The url-test tolerance: an integer as the reader produced it, 0 to 65535.
// Texts and fractions are ignored (0); a value out of range is refused.
Result<uint16_t> Tolerance(const structure::Value& config, const std::string& group) {
  const structure::Value* v = config.Find("tolerance");
  if (v == nullptr) return uint16_t{0};
  if (v->type() == structure::Value::Type::Int) {
    const int64_t t = v->AsInt();
    if (t < 0 || t > 65535) return Errorf("%s: tolerance %d out of range (0 to 65535)", group, t);
    return static_cast<uint16_t>(t);
  }
  if (v->type() == structure::Value::Type::Uint) {
    const uint64_t t = v->AsUint();
    // The range check has to come before the cast, which would turn 65536 into 0.
    if (t > 65535) return Errorf("%s: tolerance %d out of range (0 to 65535)", group, t);
    return static_cast<uint16_t>(t);
  }
  return uint16_t{0};
}

// Prefixes a constructor's error with the group name, keeping the cause wrapped so that Is still
// finds it, and converts a success to the common group pointer.
template <class G>
Result<ProxyGroupPtr> Named(Result<std::shared_ptr<G>> r, const std::string& name) {
  if (!r) return Errorf("%s: %w", name, r.error());
  return ProxyGroupPtr(std::move(*r));
}

}  // namespace

Result<ProxyGroupPtr> ParseProxyGroup(const structure::Value& config, const ProxyTable& proxyMap,
                                      ProviderTable& providersMap, const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders) {
  GroupCommonOption opt;
  // Whatever the decoder objects to is reported as the plain ErrFormat, without its detail or the
  // group name.
  if (Error err = structure::GroupDecoder().Decode(config, &opt); err) return ErrFormat;
  if (opt.Type.empty() || opt.Name.empty()) return ErrFormat;
  const std::string name = opt.Name;

  // These three keys are looked up in the raw configuration and only logged; the group is still
  // built.
  if (config.Find("routing-mark") != nullptr) {
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy "
                 "instead",
                 name);
  }
  if (config.Find("interface-name") != nullptr) {
    log::Errorln("The group [%s] with interface-name configuration was removed, please set it directly on the "
                 "proxy instead",
                 name);
  }
  if (config.Find("dialer-proxy") != nullptr) {
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the "
                 "proxy instead",
                 name);
  }

  if (opt.EmptyFallback.empty()) opt.EmptyFallback = "COMPATIBLE";
  auto fb = proxyMap.find(opt.EmptyFallback);
  // The fallback must exist even if the group turns out to have members, since the constructors
  // below take it in either case.
  if (fb == proxyMap.end()) return Errorf("%s: empty fallback proxy '%s' not found", name, opt.EmptyFallback);
  ProxyPtr emptyFallback = fb->second;

  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  // Replaces the configured `use` list, whereas the include-all proxies below are appended to the
  // listed ones.
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    // The filter narrows only the names taken from allProxies; proxies listed explicitly stay in.
    // The break adds a name once even if several expressions match it.
    if (!opt.Filter.empty()) {
      auto regs = CompileFilters(opt.Filter);
      if (!regs) return Errorf("%s: %w", name, regs.error());
      for (const auto& n : allProxies) {
        for (const auto& re : *regs) {
          if (re->MatchString(n)) {
            opt.Proxies.push_back(n);
            break;
          }
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // A filter that matches nothing leaves the group with the fallback as its one member instead
    // of failing with ErrMissProxy.
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {opt.EmptyFallback};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Errorf("%s: %w", name, ErrMissProxy);

  // The ranges are parsed from the text as configured. Only afterwards is the text trimmed and a
  // blank one replaced by "*", so that substitute does not reach the range parser.
  auto expected = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return Errorf("%s: %w", name, expected.error());
  opt.ExpectedStatus = std::string(TrimBlank(opt.ExpectedStatus));
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!opt.Use.empty()) {
    auto used = getProviders(providersMap, opt.Use);
    if (!used) return Errorf("%s: %w", name, used.error());
    // A URL of the group's own is registered with the used providers so that they test it too.
    // Without one, the group adopts the first non-empty URL among them, in `use` order, and has
    // nothing to register.
    if (!opt.URL.empty()) {
      addTestUrlToProviders(*used, opt.URL, *expected, opt.Filter, static_cast<uint32_t>(opt.Interval));
    } else {
      for (const auto& p : *used) {
        std::string u = p->HealthCheckURL();
        if (!u.empty()) {
          opt.URL = std::move(u);
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    }
    providers = std::move(*used);
  }

  if (!opt.Proxies.empty()) {
    auto listed = getProxies(proxyMap, opt.Proxies);
    if (!listed) return Errorf("%s: %w", name, listed.error());
    // The group's name becomes a key in providersMap below, so a provider already using it would
    // be overwritten without this check.
    if (providersMap.contains(name)) return Errorf("%s: %w", name, ErrDuplicateProvider);
    if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    // Runs after the used providers were registered, so they received the interval as configured;
    // the 300 applies to the group's own health check and to the options passed on.
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    adapter::provider::HealthCheckOption check;
    check.url = opt.URL;
    check.timeout = std::chrono::milliseconds(static_cast<uint32_t>(opt.TestTimeout));
    check.interval = static_cast<uint32_t>(opt.Interval);
    check.lazy = opt.Lazy;
    check.expectedStatus = *expected;
    auto hc = adapter::provider::NewHealthCheck(*listed, std::move(check));
    auto own = adapter::provider::NewCompatibleProvider(name, *listed, std::move(hc));
    if (!own) return Errorf("%s: %w", name, own.error());
    // The group's own provider goes ahead of the used ones.
    providers.insert(providers.begin(), *own);
    providersMap[name] = *own;
  }

  if (opt.Type == "select") return Named(NewSelector(opt, emptyFallback, std::move(providers)), name);
  if (opt.Type == "url-test") {
    auto tolerance = Tolerance(config, name);
    // Tolerance already puts the group name in its error, so no prefix is added.
    if (!tolerance) return tolerance.error();
    return Named(NewURLTest(opt, emptyFallback, std::move(providers), *tolerance), name);
  }
  if (opt.Type == "fallback") return Named(NewFallback(opt, emptyFallback, std::move(providers)), name);
  if (opt.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    // A strategy that is not a string is ignored and the default stays.
    if (const structure::Value* s = config.Find("strategy"); s != nullptr && s->IsString()) strategy = s->AsString();
    auto lb = NewLoadBalance(opt, emptyFallback, std::move(providers), strategy);
    if (!lb) {
      // An unsupported strategy is returned as it is, without the group name that other errors
      // get.
      if (Is(lb.error(), ErrUnsupportedStrategy)) return lb.error();
      return Errorf("%s: %w", name, lb.error());
    }
    return ProxyGroupPtr(std::move(*lb));
  }
  if (opt.Type == "relay") {
    return Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                  ErrUnsupportedType, name);
  }
  return Errorf("%w: %s", ErrUnsupportedType, opt.Type);
}

}  // namespace core::outboundgroup
