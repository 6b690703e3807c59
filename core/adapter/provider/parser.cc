/*
 * Turns the configuration of a proxy provider into a provider object, and raw provider content
 * into a list of proxies. ParseProxyProvider decodes the mapping, builds the health check and the
 * content parser, then picks the source by type. The parser is a function over a fixed state
 * prepared once by NewProxiesParser, so bad patterns and keys are reported at configuration time.
 * Each call decrypts the content, reads it as YAML or through the share link converter, selects
 * entries by type and name, applies the overrides and builds the proxies. The converter is
 * process-wide and guarded by a mutex.
 */
#include "core/adapter/provider/parser.h"

#include <unordered_set>

#include "core/adapter/parser.h"
#include "core/component/age/age.h"
#include "core/constant/path.h"

namespace core::adapter::provider {

// The previous pattern is replaced only if the new text compiles; on an error re keeps what it
// had.
Error compiledRegexp::UnmarshalText(std::string_view text) {
  auto r = rules::common::Regexp::Compile(text, false);
  if (!r) return r.error();
  re = *r;
  return Error();
}

void overrideProxyNameSchema::DescribeFields(structure::FieldList<overrideProxyNameSchema>& f) {
  f.Add("Pattern", R"(provider:"pattern")", &overrideProxyNameSchema::Pattern);
  f.Add("Target", R"(provider:"target")", &overrideProxyNameSchema::Target);
}

// Each of these fields may be absent, and Apply acts on presence, so "tfo: false" is written into
// the entries while a missing tfo leaves them alone.
void overrideSchema::DescribeFields(structure::FieldList<overrideSchema>& f) {
  f.Add("TFO", R"(provider:"tfo,omitempty")", &overrideSchema::TFO);
  f.Add("MPTCP", R"(provider:"mptcp,omitempty")", &overrideSchema::MPTCP);
  f.Add("UDP", R"(provider:"udp,omitempty")", &overrideSchema::UDP);
  f.Add("UDPOverTCP", R"(provider:"udp-over-tcp,omitempty")", &overrideSchema::UDPOverTCP);
  f.Add("Up", R"(provider:"up,omitempty")", &overrideSchema::Up);
  f.Add("Down", R"(provider:"down,omitempty")", &overrideSchema::Down);
  f.Add("DialerProxy", R"(provider:"dialer-proxy,omitempty")", &overrideSchema::DialerProxy);
  f.Add("SkipCertVerify", R"(provider:"skip-cert-verify,omitempty")", &overrideSchema::SkipCertVerify);
  f.Add("Interface", R"(provider:"interface-name,omitempty")", &overrideSchema::Interface);
  f.Add("RoutingMark", R"(provider:"routing-mark,omitempty")", &overrideSchema::RoutingMark);
  f.Add("IPVersion", R"(provider:"ip-version,omitempty")", &overrideSchema::IPVersion);
  f.Add("ProxyName", R"(provider:"proxy-name,omitempty")", &overrideSchema::ProxyName);
  f.Add("AdditionalPrefix", R"(provider:"additional-prefix,omitempty")", &overrideSchema::AdditionalPrefix);
  f.Add("AdditionalSuffix", R"(provider:"additional-suffix,omitempty")", &overrideSchema::AdditionalSuffix);
}

namespace {

// The health check part of the configuration. Interval and TestTimeout are signed so that a
// negative number still decodes; ParseProxyProvider then brings them into range.
struct healthCheckSchema {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "provider.healthCheckSchema";
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static void DescribeFields(structure::FieldList<healthCheckSchema>& f) {
    f.Add("Enable", R"(provider:"enable,omitempty")", &healthCheckSchema::Enable);
    f.Add("URL", R"(provider:"url,omitempty")", &healthCheckSchema::URL);
    f.Add("Interval", R"(provider:"interval,omitempty")", &healthCheckSchema::Interval);
    f.Add("TestTimeout", R"(provider:"timeout,omitempty")", &healthCheckSchema::TestTimeout);
    f.Add("Lazy", R"(provider:"lazy,omitempty")", &healthCheckSchema::Lazy);
    f.Add("ExpectedStatus", R"(provider:"expected-status,omitempty")", &healthCheckSchema::ExpectedStatus);
  }
};

// One schema serves all source types. Path is used by "file" and "http", while URL, Proxy, Header
// and SizeLimit go only to the http vehicle; a key that does not suit the type causes no error
// here.
struct proxyProviderSchema {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "provider.proxyProviderSchema";
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<structure::Value> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  overrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  static void DescribeFields(structure::FieldList<proxyProviderSchema>& f) {
    f.Add("Type", R"(provider:"type")", &proxyProviderSchema::Type);
    f.Add("Path", R"(provider:"path,omitempty")", &proxyProviderSchema::Path);
    f.Add("URL", R"(provider:"url,omitempty")", &proxyProviderSchema::URL);
    f.Add("Proxy", R"(provider:"proxy,omitempty")", &proxyProviderSchema::Proxy);
    f.Add("Interval", R"(provider:"interval,omitempty")", &proxyProviderSchema::Interval);
    f.Add("Filter", R"(provider:"filter,omitempty")", &proxyProviderSchema::Filter);
    f.Add("ExcludeFilter", R"(provider:"exclude-filter,omitempty")", &proxyProviderSchema::ExcludeFilter);
    f.Add("ExcludeType", R"(provider:"exclude-type,omitempty")", &proxyProviderSchema::ExcludeType);
    f.Add("DialerProxy", R"(provider:"dialer-proxy,omitempty")", &proxyProviderSchema::DialerProxy);
    f.Add("SizeLimit", R"(provider:"size-limit,omitempty")", &proxyProviderSchema::SizeLimit);
    f.Add("Payload", R"(provider:"payload,omitempty")", &proxyProviderSchema::Payload);
    f.Add("AgeSecretKey", R"(provider:"age-secret-key,omitempty")", &proxyProviderSchema::AgeSecretKey);
    f.Add("HealthCheck", R"(provider:"health-check,omitempty")", &proxyProviderSchema::HealthCheck);
    f.Add("Override", R"(provider:"override,omitempty")", &proxyProviderSchema::Override);
    f.Add("Header", R"(provider:"header,omitempty")", &proxyProviderSchema::Header);
  }
};

// Keeps empty parts: "a||b" with '|' gives "a", "" and "b". Empty text gives one empty part, never
// an empty list, and NewProxiesParser relies on that.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Compares byte by byte, so "SS" equals "ss". The cast is needed because tolower is undefined for
// negative char values, which bytes of non-ASCII text can have.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Replaces the value in place if the key exists, which keeps the order of the mapping, and
// otherwise appends it. Keys that are not text are passed over.
void Set(structure::Map& m, std::string_view key, structure::Value v) {
  for (auto& [k, e] : m) {
    if (k.IsString() && k.AsString() == key) {
      e = std::move(v);
      return;
    }
  }
  m.emplace_back(structure::Value(std::string(key)), std::move(v));
}

// Points into m, so the result is valid only until m changes. A missing key and a value that is
// not text both give null.
const std::string* TextOf(const structure::Map& m, std::string_view key) {
  for (const auto& [k, e] : m) {
    if (k.IsString() && k.AsString() == key) return e.IsString() ? &e.AsString() : nullptr;
  }
  return nullptr;
}

std::mutex converterMu;
// Created at first use, so it can be set during static initialisation. Callers must hold
// converterMu while they use the reference.
ShareLinkConverter& Converter() {
  static ShareLinkConverter c;
  return c;
}

// The YAML tag of a node's kind, for the decoding errors below.
const char* TagOf(const structure::Value& v) {
  // Without a default branch the compiler can warn when a new kind is added and not handled here.
  switch (v.type()) {
    case structure::Value::Type::Null: return "null";
    case structure::Value::Type::Bool: return "bool";
    case structure::Value::Type::Int:
    case structure::Value::Type::Uint: return "int";
    case structure::Value::Type::Float: return "float";
    case structure::Value::Type::String: return "str";
    case structure::Value::Type::List: return "seq";
    case structure::Value::Type::Map: return "map";
  }
  return "str";
}

// Whether a parsed document decodes as provider content: empty, or a mapping whose
// "proxies" is absent, empty or a list.
Error NotProxySchema(const structure::Value& doc) {
  if (doc.IsNull()) return Error();
  // A document of plain text gives "!!str" here, and a top-level list gives "!!seq".
  if (!doc.IsMap()) return Errorf("yaml: unmarshal errors:\n  cannot unmarshal !!%s into provider.ProxySchema", TagOf(doc));
  const structure::Value* list = doc.Find("proxies");
  // A null "proxies" passes this check, but Parse does not count it as a list and refuses the
  // document later.
  if (list == nullptr || list->IsNull() || list->IsList()) return Error();
  return Errorf("yaml: unmarshal errors:\n  cannot unmarshal !!%s into []map[string]interface {}", TagOf(*list));
}

using RegexList = std::vector<std::shared_ptr<const rules::common::Regexp>>;

// Filled once by NewProxiesParser and only read afterwards, so one state can serve repeated
// parses.
struct parserState {  // NOLINT: the system's name
  std::string name;
  constant::InboundHandlerPtr tunnel;
  // Needed because filters is never empty: with no filter given it holds one empty pattern, which
  // Parse then does not consult.
  bool filterGiven = false;
  RegexList filters;
  RegexList excludeFilters;
  std::vector<std::string> excludeTypes;
  std::string dialerProxy;
  overrideSchema override;
  std::string ageSecretKey;
};

// Gives a complete list or an error, never part of a list: one entry that cannot be overridden or
// built fails the whole content, so a caller can keep what it had.
Result<ProxyList> Parse(const parserState& st, std::span<const uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string content;
  {
    // Decryption is called without a key too, with an empty key list, so plain and encrypted
    // content take the same path.
    std::vector<std::string> keys;
    if (!st.ageSecretKey.empty()) keys.push_back(st.ageSecretKey);
    auto plain = age::DecryptBytes(raw, keys);
    if (!plain) return Errorf("decrypt config error: %w", plain.error());
    content = std::move(*plain);
  }

  structure::List entries;
  bool haveList = false;
  Result<structure::Value> doc = structure::ParseYAML(content);
  if (doc) {
    // YAML that is no proxy document (a list of share links reads as one plain text) is
    // handed to the converter like text that is no YAML at all. The error names only the
    // kind: the content may hold passwords.
    if (Error e = NotProxySchema(*doc)) doc = e;
  }
  if (doc) {
    // An empty document, or one without a "proxies" list, is refused below.
    if (doc->IsMap()) {
      if (const structure::Value* list = doc->Find("proxies"); list != nullptr && list->IsList()) {
        entries = list->AsList();
        haveList = true;
      }
    }
  } else {
    ShareLinkConverter convert;
    {
      // Only the copy is made under the lock; the conversion runs outside it, so it cannot hold up
      // SetShareLinkConverter or another parse.
      std::lock_guard lock(converterMu);
      convert = Converter();
    }
    Result<structure::List> converted =
        convert ? convert(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()))
                : Result<structure::List>(Error::New(std::string("share links are not supported in this build")));
    // Reports both errors, because it is not known whether the content was meant as YAML or as
    // share links.
    if (!converted) return Errorf("%w, %w", doc.error(), converted.error());
    entries = std::move(*converted);
    haveList = true;
  }
  // An empty list gets past this point and ends in the "doesn't have any proxy" error below; only
  // a missing or null list stops here.
  if (!haveList) return Error::New(std::string("file must have a `proxies` field"));

  ProxyList proxies;
  std::unordered_set<std::string> taken;
  // The filters form the outer loop, so they also set the order: with the filter "b`a", the
  // entries a1 and b1 come out as b1, a1.
  for (const auto& filter : st.filters) {
    for (size_t k = 0; k < entries.size(); ++k) {
      const structure::Value& entry = entries[k];
      if (!entry.IsMap()) continue;
      const structure::Map& m = entry.AsMap();
      if (!st.excludeTypes.empty()) {
        const std::string* type = TextOf(m, "type");
        // Once types are excluded, an entry without a readable type is dropped silently; with no
        // exclusions it goes on and is left to ParseProxy.
        if (type == nullptr) continue;
        bool excluded = false;
        for (const auto& t : st.excludeTypes) excluded = excluded || EqualFold(t, *type);
        if (excluded) continue;
      }
      const std::string* name = TextOf(m, "name");
      // An entry without a text name is skipped, not reported, since no pattern could be applied
      // to it.
      if (name == nullptr) continue;
      bool excluded = false;
      for (const auto& ex : st.excludeFilters) excluded = excluded || ex->MatchString(*name);
      if (excluded) continue;
      if (st.filterGiven && !filter->MatchString(*name)) continue;
      // An entry that matches two filters is built once, at the first of them. Of two entries with
      // the same name, only the first that gets built is kept. The names compared are those in the
      // document, before any override.
      if (taken.count(*name) != 0) continue;

      // Works on a copy, so the overrides do not touch the entry that later filters look at.
      structure::Map copy = m;
      // Set before the override, so a dialer-proxy in the override wins over this one.
      if (!st.dialerProxy.empty()) Set(copy, "dialer-proxy", st.dialerProxy);
      // The number is the zero-based position in the document, not among the selected entries.
      if (Error e = st.override.Apply(copy)) return Errorf("proxy %d override error: %w", static_cast<int64_t>(k), e);
      auto proxy = ParseProxy(structure::Value(std::move(copy)),
                              {WithTunnelForAPI(st.tunnel), WithProviderName(st.name)});
      if (!proxy) return Errorf("proxy %d error: %w", static_cast<int64_t>(k), proxy.error());
      taken.insert(*name);
      proxies.push_back(*proxy);
    }
  }
  if (proxies.empty()) {
    // Tells a filter that matches nothing from content that holds nothing usable; entries dropped
    // by the exclusions also lead here.
    if (st.filterGiven) return Error::New(std::string("doesn't match any proxy, please check your filter"));
    return Error::New(std::string("file doesn't have any proxy"));
  }
  return proxies;
}

// The provider's local file: resolved against the home folder and refused
// outside the home folder and the safe paths.
Result<std::string> SafePath(const std::string& path) {
  const std::string resolved = constant::Path().Resolve(path);
  // The check is made on the resolved path, because a relative one says nothing yet about the
  // folder it ends in.
  if (!constant::Path().IsSafePath(resolved)) return constant::Path().ErrNotSafePath(resolved);
  return resolved;
}

}  // namespace

// Writes the fields that are set over those of the entry. The name changes in a fixed order,
// replacements, prefix, suffix: "hk-1" with "hk" replaced by "HK", the prefix "p-" and the suffix
// "-s" becomes "p-HK-1-s".
Error overrideSchema::Apply(structure::Map& m) const {
  if (TFO) Set(m, "tfo", *TFO);
  if (MPTCP) Set(m, "mptcp", *MPTCP);
  if (UDP) Set(m, "udp", *UDP);
  if (UDPOverTCP) Set(m, "udp-over-tcp", *UDPOverTCP);
  if (Up) Set(m, "up", *Up);
  if (Down) Set(m, "down", *Down);
  if (DialerProxy) Set(m, "dialer-proxy", *DialerProxy);
  if (SkipCertVerify) Set(m, "skip-cert-verify", *SkipCertVerify);
  if (Interface) Set(m, "interface-name", *Interface);
  if (RoutingMark) Set(m, "routing-mark", *RoutingMark);
  if (IPVersion) Set(m, "ip-version", *IPVersion);
  // Reads the name afresh each time, since every step builds on the one before. It returns a copy
  // because Set may move the text it came from; a missing name counts as empty.
  auto nameOf = [&m]() -> std::string {
    const std::string* n = TextOf(m, "name");
    return n ? *n : std::string();
  };
  if (ProxyName) {
    for (const auto& item : *ProxyName) {
      if (!item.Pattern) continue;
      // The replacements run in the order of the list, so a later pattern sees the result of the
      // earlier ones and not the original name.
      auto replaced = item.Pattern->ReplaceAllString(nameOf(), item.Target);
      if (!replaced) return Errorf("proxy name replace error: %w", replaced.error());
      Set(m, "name", *replaced);
    }
  }
  if (AdditionalPrefix) Set(m, "name", *AdditionalPrefix + nameOf());
  if (AdditionalSuffix) Set(m, "name", nameOf() + *AdditionalSuffix);
  return Error();
}

// Applies to parses that reach the converter after this call, including those of existing
// providers. A conversion already running keeps the copy it took.
void SetShareLinkConverter(ShareLinkConverter converter) {
  std::lock_guard lock(converterMu);
  Converter() = std::move(converter);
}

// Compiles the patterns and checks the key up front, so a mistake in them is reported here and not
// at each load.
Result<ProxiesParser> NewProxiesParser(std::string name, constant::InboundHandlerPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       overrideSchema override, std::string ageSecretKey) {
  auto st = std::make_shared<parserState>();
  st->name = std::move(name);
  st->tunnel = std::move(tunnel);
  st->override = std::move(override);
  st->dialerProxy = std::move(dialerProxy);
  // Types are separated by '|', but patterns by a backtick, because '|' already has a meaning
  // within a regular expression.
  if (!excludeType.empty()) st->excludeTypes = Split(excludeType, '|');
  // The test for empty text matters: Split would give one empty pattern, which matches each name
  // and would exclude all proxies.
  if (!excludeFilter.empty()) {
    for (const auto& part : Split(excludeFilter, '`')) {
      auto re = rules::common::Regexp::Compile(part, false);
      if (!re) return Errorf("invalid excludeFilter regex: %w", re.error());
      st->excludeFilters.push_back(*re);
    }
  }
  st->filterGiven = !filter.empty();
  // Runs at least once even without a filter, which gives Parse the single pass over the entries
  // that it needs.
  for (const auto& part : Split(filter, '`')) {
    auto re = rules::common::Regexp::Compile(part, false);
    if (!re) return Errorf("invalid filter regex: %w", re.error());
    st->filters.push_back(*re);
  }
  if (!ageSecretKey.empty()) {
    std::vector<std::string> keys{ageSecretKey};
    if (Error e = age::VeritySecretKeys(keys)) return Errorf("invalid age-secret-key: %w", e);
    st->ageSecretKey = std::move(ageSecretKey);
  }
  // The function shares ownership of the state, so it can be copied and can outlive this call.
  return ProxiesParser([st](std::span<const uint8_t> bytes) { return Parse(*st, bytes); });
}

// The order decides which error a faulty mapping gives: decoding first, then the expected
// statuses, the patterns and key, and last the source type.
Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Value& mapping,
                                                constant::InboundHandlerPtr tunnel) {
  proxyProviderSchema schema;
  schema.HealthCheck.Lazy = true;
  if (Error e = structure::ProviderDecoder().Decode(mapping, &schema)) return e;

  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return expected.error();
  uint32_t hcInterval = 0;
  if (schema.HealthCheck.Enable) {
    // An enabled check without a positive interval runs every 300 s: 0 and -5 both give 300, while
    // 60 stays 60. A disabled one keeps 0 but is still built, so it can run on demand or adopt an
    // interval from a group.
    hcInterval = schema.HealthCheck.Interval > 0 ? static_cast<uint32_t>(schema.HealthCheck.Interval) : 300;
  }
  HealthCheckOption hco;
  hco.url = schema.HealthCheck.URL;
  // A negative timeout becomes zero, which NewHealthCheck in turn makes 5 s.
  hco.timeout = std::chrono::milliseconds(std::max(0, schema.HealthCheck.TestTimeout));
  hco.interval = hcInterval;
  hco.lazy = schema.HealthCheck.Lazy;
  hco.expectedStatus = *expected;
  // Starts without proxies, since none have been parsed yet; until setProxies is called, a check
  // returns at once.
  HealthCheckPtr hc = NewHealthCheck({}, std::move(hco));

  // Override is moved out of the schema here and must not be read afterwards.
  auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, std::move(schema.Override), schema.AgeSecretKey);
  if (!parser) return parser.error();

  // A negative interval counts as zero; without the clamp it would reach the provider as a
  // negative duration.
  const clock::Duration interval = std::chrono::seconds(std::max(0, schema.Interval));
  cp::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return path.error();
    vehicle = resource::NewFileVehicle(*path);
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return safe.error();
      path = *safe;
    } else {
      // With no path given, the file name is derived from the URL, so the same URL leads to the
      // same file after a restart.
      path = constant::Path().GetPathByHash("proxies", schema.URL);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, path, schema.Proxy, schema.Header, std::chrono::seconds(20),
                                       schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns from within the branch because inline content comes from the configuration itself:
    // there is no vehicle and no update interval.
    auto p = NewInlineProvider(name, schema.Payload, *parser, hc);
    if (!p) return p.error();
    return cp::ProxyProviderPtr(*p);
  } else {
    // Static, so each error returned here wraps the same base error, with the type that was given
    // added to the text.
    static const Error unsupported = Error::New(std::string("unsupport vehicle type"));
    return Errorf("%w: %s", unsupported, schema.Type);
  }
  auto p = NewProxySetProvider(name, interval, schema.Payload, *parser, vehicle, hc);
  if (!p) return p.error();
  return cp::ProxyProviderPtr(*p);
}

}  // namespace core::adapter::provider
