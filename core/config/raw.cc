/*
 * Lays a YAML document over built-in defaults and writes the result as JSON. Input bytes are
 * decrypted, parsed into a value tree and read into a record that starts as the defaults, so keys
 * the document leaves out keep their default values. Type mismatches are collected while reading
 * and reported together at the end. The geodata mode is a default taken from process-wide state,
 * so it must be set before the defaults are made.
 */
#include "core/config/raw.h"

#include <atomic>

#include "core/component/age/age.h"

namespace core::config {

namespace fields {

std::string YAMLTag(const structure::Value& v) {
  using T = structure::Value::Type;
  switch (v.type()) {
    case T::Null: return "!!null";
    case T::Bool: return "!!bool";
    case T::Int:
    case T::Uint: return "!!int";
    case T::Float: return "!!float";
    case T::String: return "!!str";
    case T::List: return "!!seq";
    case T::Map: return "!!map";
  }
  return "!!str";
}

// Gives nothing for null, lists and maps, so an error message shows only their tag.
std::optional<std::string> ScalarText(const structure::Value& v) {
  using T = structure::Value::Type;
  switch (v.type()) {
    case T::String: return v.AsString();
    case T::Bool:
    case T::Int:
    case T::Uint:
    case T::Float: return v.String();
    default: return std::nullopt;
  }
}

// Records the error and lets reading go on, so one pass can report several.
void Reader::mismatch(const structure::Value& in, const std::string& into) {
  std::string shown;
  if (auto text = ScalarText(in)) {
    shown = " `" + *text + "`";
  }
  errs_.push_back(Sprintf("cannot unmarshal %s%s into %s", YAMLTag(in), shown, into));
}

Error Reader::Result() const {
  if (errs_.empty()) return {};
  // Enumeration and port-forward errors are the reader's own texts, given alone.
  if (errs_.size() == 1 && errs_[0].rfind("cannot unmarshal", 0) != 0) return Error::New(errs_[0]);
  // Reached by a lone mismatch and by two or more errors of any kind, each put on its own indented
  // line.
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& e : errs_) text += "\n  " + e;
  return Error::New(text);
}

void WriteValue(json::Writer& w, const structure::Value& v) {
  using T = structure::Value::Type;
  switch (v.type()) {
    case T::Null: w.Null(); return;
    case T::Bool: w.Bool(v.AsBool()); return;
    case T::Int: w.Int(v.AsInt()); return;
    case T::Uint: w.Uint(v.AsUint()); return;
    case T::Float: w.Double(v.AsFloat()); return;
    case T::String: w.String(v.AsString()); return;
    case T::List:
      w.BeginArray();
      for (const auto& e : v.AsList()) WriteValue(w, e);
      w.EndArray();
      return;
    case T::Map: {
      // Sorting by key text makes the JSON independent of the map's own order. Keys that are not
      // strings are turned into text, and if two keys give the same text the later one wins.
      std::map<std::string, const structure::Value*> sorted;
      for (const auto& [k, e] : v.AsMap()) sorted[k.IsString() ? k.AsString() : k.String()] = &e;
      w.BeginObject();
      for (const auto& [k, e] : sorted) {
        w.Key(k);
        WriteValue(w, *e);
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace fields

namespace {

std::string TrimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// Keeps empty parts: "a,,b" gives three items, and an empty text gives one empty item, so the
// result is never an empty list.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::atomic<bool> gDefaultGeodataMode{false};

}  // namespace

// Fills a local record and assigns it only at the end, so a failed read leaves this one unchanged.
Error PortForward::UnmarshalText(std::string_view text) {
  std::vector<std::string> items = Split(text, ',');
  if (items.size() != 3 && items.size() != 4) return Errorf("invalid tunnel config %s", text);
  for (std::string& i : items) i = TrimSpace(i);
  PortForward t;
  // The parts are not trimmed again: "tcp/udp" gives both networks, but with spaces around the
  // slash neither part matches and the text is refused. An empty network is refused too.
  t.Network = Split(items[0], '/');
  for (const std::string& n : t.Network) {
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", n);
  }
  // The listen address, then the target: each must split into host and port.
  for (const std::string* part : {&items[1], &items[2]}) {
    if (!netip::SplitHostPort(*part)) return Errorf("invalid tunnel target or address %s", *part);
  }
  t.Address = items[1];
  t.Target = items[2];
  if (items.size() == 4) t.Proxy = items[3];
  *this = std::move(t);
  return {};
}

// Accepts both forms. In a map, unknown keys are skipped, and type errors in the known keys are
// collected and checked once at the end.
Error PortForward::ReadValue(const structure::Value& v) {
  if (v.IsString()) return UnmarshalText(v.AsString());
  if (!v.IsMap()) return Errorf("invalid tunnel config %s", v.String());
  PortForward t;
  fields::Reader r;
  for (const auto& [k, e] : v.AsMap()) {
    if (!k.IsString()) continue;
    const std::string& key = k.AsString();
    if (key == "network") {
      r.Read(e, t.Network);
    } else if (key == "address") {
      r.Read(e, t.Address);
    } else if (key == "target") {
      r.Read(e, t.Target);
    } else if (key == "proxy") {
      r.Read(e, t.Proxy);
    }
  }
  if (Error e = r.Result()) return e;
  // The map form is taken as written; the forward checks what it needs when it starts.
  *this = std::move(t);
  return {};
}

// The keys are the field names, not the lower-case keys ReadValue looks for.
void PortForward::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("Network").Value(Network);
  w.Key("Address").String(Address);
  w.Key("Target").String(Target);
  w.Key("Proxy").String(Proxy);
  w.EndObject();
}

void SetDefaultGeodataMode(bool on) { gDefaultGeodataMode.store(on); }
bool DefaultGeodataMode() { return gDefaultGeodataMode.load(); }

void RawConfig::WriteJSON(json::Writer& w) const {
  fields::JSONWriter jw(w);
  w.BeginObject();
  // Takes the same arguments as the calls in the Visit methods: document key, field, JSON key if
  // it differs, and whether an empty field is left out.
  auto visit = [&](const char* key, const auto& field, const char* jsonKey = nullptr, bool omit = false) {
    if (omit && fields::IsZero(field)) return;
    w.Key(jsonKey != nullptr ? jsonKey : key);
    jw.Write(field);
  };
  // Visit is not const, but the lambda takes each field as const, so nothing is changed here.
  const_cast<RawConfig*>(this)->Visit(visit);
  w.EndObject();
}

std::string RawConfig::JSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

RawConfig DefaultRawConfig() {
  RawConfig c;
  // An emplaced list is present and empty, so the JSON shows [] where an untouched one shows null.
  c.Authentication.emplace();
  c.LanAllowedIPs.emplace();
  // One prefix per address family; together they cover every address. The literals are valid, so
  // the results are used without a check.
  c.LanAllowedIPs->push_back(*netip::ParsePrefix("0.0.0.0/0"));
  c.LanAllowedIPs->push_back(*netip::ParsePrefix("::/0"));
  c.ExternalControllerCors.AllowOrigins = std::vector<std::string>{"*"};
  c.GeodataMode = DefaultGeodataMode();
  c.GlobalUA = "gorsel.quorl/" + std::string(kCoreVersion);
  c.Proxy.emplace();
  c.ProxyGroup.emplace();
  c.Rule.emplace();
  c.Hosts.emplace();

  c.DNS.NameServer = std::vector<std::string>{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.DNS.FallbackFilter.IPCIDR.emplace();
  c.DNS.FallbackFilter.GeoSite.emplace();
  c.DNS.FakeIPFilter =
      std::vector<std::string>{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  c.DNS.DefaultNameserver = std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  c.Tun.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
  c.Tun.Inet6Address = std::vector<netip::Prefix>{*netip::ParsePrefix("fdfe:dcba:9876::1/126")};

  c.TuicServer.ALPN = std::vector<std::string>{"h3"};
  c.IPTables.Bypass.emplace();

  c.Sniffer.ForceDomain.emplace();
  c.Sniffer.SkipDomain.emplace();
  c.Sniffer.Ports.emplace();
  c.Sniffer.Sniff.emplace();
  return c;
}

// Decryption has to come before parsing. A null document, such as an empty one, gives the plain
// defaults; on an error no partly filled record is returned.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  RawConfig raw = DefaultRawConfig();
  auto plain = age::DecryptBytes(bytes, {});
  if (!plain) return Errorf("decrypt config error: %w", plain.error());
  auto tree = structure::ParseYAML(*plain);
  if (!tree) return tree.error();
  if (tree->IsNull()) return raw;
  if (!tree->IsMap()) {
    return Errorf("yaml: unmarshal errors:\n  cannot unmarshal %s into config.RawConfig", fields::YAMLTag(*tree));
  }
  if (Error e = fields::ReadInto(*tree, raw)) return e;
  return raw;
}

}  // namespace core::config
