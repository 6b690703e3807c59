// VLESS and VMess share links: the URL form of both, the VMess base64 JSON form and
// the xhttp "extra" settings.
#include <charconv>
#include <cmath>

#include "core/common/convert/convert.h"
#include "core/common/format/format.h"
#include "core/common/structure/value.h"
#include "core/log/log.h"

namespace core::convert::internal {

using structure::List;
using structure::Map;
using structure::Value;

namespace {

// Changes ASCII letters only, so the bytes of UTF-8 text pass through and the locale plays no
// part.
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a shorter text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Builds a list of one, for the options that hold several paths or hosts where a link gives one.
Value OneEntry(std::string v) { return Value(List{Value(std::move(v))}); }

// Keeps empty pieces, so "h2,http/1.1" gives two entries and "a,,b" three. The result has at least
// one entry.
Value SplitComma(std::string_view text) {
  List out;
  for (;;) {
    const size_t at = text.find(',');
    out.emplace_back(std::string(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return Value(std::move(out));
}

// Null covers both a missing key and a value that is not text, while an empty text still gives a
// pointer. Callers that must tell absent from empty use this and not NonEmptyText. The pointer
// leads into the map.
const std::string* TextAt(const Map& m, std::string_view key) {
  const Value* v = Get(m, key);
  return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
}

// Gives an empty string for a missing key, a value of another type and an empty text alike, so
// callers need a single empty() test.
std::string NonEmptyText(const Map& m, std::string_view key) {
  const std::string* t = TextAt(m, key);
  return t != nullptr ? *t : std::string();
}

bool IsNumber(const Value& v) {
  const auto t = v.type();
  return t == Value::Type::Float || t == Value::Type::Int || t == Value::Type::Uint;
}

// The default branch reads a Float, so IsNumber must have accepted the value first. Integers
// beyond 2^53 may be rounded on the way to double.
double NumberOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int: return static_cast<double>(v.AsInt());
    case Value::Type::Uint: return static_cast<double>(v.AsUint());
    default: return v.AsFloat();
  }
}

// Truncated towards zero, clamped to the 64-bit range (NaN gives 0).
int64_t Truncated(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, since INT64_MAX itself has no exact double. Casting a double outside the
  // range would be undefined behaviour.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

const Map* ObjectAt(const Map& m, std::string_view key) {
  const Value* v = Get(m, key);
  return v != nullptr && v->IsMap() ? &v->AsMap() : nullptr;
}

// Translates the "xmux" object. Absent, empty or wrongly typed entries are left out, so the result
// can be empty and both callers then drop it.
Map ReuseSettings(const Map& xmux) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"maxConnections", "max-connections"},     {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},   {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"}};
  Map out;
  for (const auto& [from, to] : kTexts) {
    const Value* v = Get(xmux, from);
    if (v == nullptr) continue;
    // These options are text on the output side, so a number is written out in decimal: 16 and
    // 16.9 both become "16". A text such as "16-32" is copied as it stands.
    if (IsNumber(*v)) {
      Put(out, to, Value(Sprintf("%d", Truncated(NumberOf(*v)))));
    } else if (v->IsString() && !v->AsString().empty()) {
      Put(out, to, *v);
    }
  }
  // Unlike the entries above, this one must be a number and stays one.
  if (const Value* v = Get(xmux, "hKeepAlivePeriod"); v != nullptr && IsNumber(*v)) {
    Put(out, "h-keep-alive-period", Value(static_cast<long long>(Truncated(NumberOf(*v)))));
  }
  return out;
}

// Translates "downloadSettings" into the option names used here and writes only what the source
// gives, so the caller can skip an empty result.
Map DownloadSettings(const Map& ds) {
  Map out;
  if (std::string a = NonEmptyText(ds, "address"); !a.empty()) Put(out, "server", Value(a));
  if (const Value* p = Get(ds, "port"); p != nullptr && IsNumber(*p)) {
    Put(out, "port", Value(static_cast<long long>(Truncated(NumberOf(*p)))));
  }
  const std::string* sec = TextAt(ds, "security");
  const std::string security = sec != nullptr ? LowerText(*sec) : std::string();
  // Reality takes the TLS settings too; its own keys follow in a separate step below.
  if (security == "tls" || security == "reality") {
    Put(out, "tls", Value(true));
    if (const Map* tls = ObjectAt(ds, "tlsSettings")) {
      if (std::string s = NonEmptyText(*tls, "serverName"); !s.empty()) Put(out, "servername", Value(s));
      if (std::string s = NonEmptyText(*tls, "fingerprint"); !s.empty()) Put(out, "client-fingerprint", Value(s));
      if (const Value* alpn = Get(*tls, "alpn"); alpn != nullptr && alpn->IsList()) {
        List texts;
        // Entries that are not text are dropped, and a list with none left is not written.
        for (const Value& e : alpn->AsList()) {
          if (e.IsString()) texts.push_back(e);
        }
        if (!texts.empty()) Put(out, "alpn", Value(std::move(texts)));
      }
      if (const Value* ai = Get(*tls, "allowInsecure");
          ai != nullptr && ai->type() == Value::Type::Bool && ai->AsBool()) {
        Put(out, "skip-cert-verify", Value(true));
      }
    }
  }
  if (security == "reality") {
    if (const Map* reality = ObjectAt(ds, "realitySettings")) {
      Map ro;
      if (std::string s = NonEmptyText(*reality, "publicKey"); !s.empty()) Put(ro, "public-key", Value(s));
      if (std::string s = NonEmptyText(*reality, "shortId"); !s.empty()) Put(ro, "short-id", Value(s));
      if (!ro.empty()) Put(out, "reality-opts", Value(std::move(ro)));
    }
  }
  if (const Map* xs = ObjectAt(ds, "xhttpSettings")) {
    if (std::string s = NonEmptyText(*xs, "path"); !s.empty()) Put(out, "path", Value(s));
    if (std::string s = NonEmptyText(*xs, "host"); !s.empty()) Put(out, "host", Value(s));
    if (const Map* h = ObjectAt(*xs, "headers"); h != nullptr && !h->empty()) Put(out, "headers", Value(*h));
    // Here "xmux" sits inside the "extra" of the xhttp settings, while parseXHTTPExtra finds it
    // directly in its own object.
    if (const Map* extra = ObjectAt(*xs, "extra")) {
      if (const Map* xmux = ObjectAt(*extra, "xmux"); xmux != nullptr && !xmux->empty()) {
        Map reuse = ReuseSettings(*xmux);
        if (!reuse.empty()) Put(out, "reuse-settings", Value(std::move(reuse)));
      }
    }
  }
  return out;
}

void WarnSkipped(const Error& e, const std::string& line) {
  // The user part of a link carries the user's ID, so it is cut out before the line reaches the
  // log.
  log::Warnln("error:%s line:%s", std::string(e.Text()), WithoutUserInfo(line));
}

// Raw standard, then padded standard base64.
std::optional<std::string> DecodeVMessBody(std::string_view body) {
  Decoded d = tryDecodeBase64(body);
  // An empty result sends ConvertVMess on to the URL form.
  if (!d.ok) return std::nullopt;
  return std::move(d.out);
}

// Reads the JSON form. Both reasons to refuse, no object and no text under "ps", are checked
// before uniqueName, so a refused entry uses up no name and leaves proxy untouched.
bool ConvertVMessJSON(NameRegistry& names, const std::string& decoded, Map& proxy) {
  std::optional<Map> parsed = FirstJSONObject(decoded);
  if (!parsed) return false;
  const Map& values = *parsed;
  const std::string* ps = TextAt(values, "ps");
  if (ps == nullptr) return false;
  // Hands a value over with its JSON type, so a port may arrive as 443 or "443". A missing key
  // gives a default Value, and the option is written all the same.
  auto copy = [&values](std::string_view key) {
    const Value* v = Get(values, key);
    return v != nullptr ? *v : Value();
  };
  Put(proxy, "name", Value(uniqueName(names, *ps)));
  Put(proxy, "type", Value("vmess"));
  Put(proxy, "server", copy("add"));
  Put(proxy, "port", copy("port"));
  Put(proxy, "uuid", copy("id"));
  if (const Value* aid = Get(values, "aid")) {
    Put(proxy, "alterId", *aid);
  } else {
    Put(proxy, "alterId", Value(0));
  }
  Put(proxy, "udp", Value(true));
  Put(proxy, "xudp", Value(true));
  // Only a default; the TLS step below replaces it through Put.
  Put(proxy, "tls", Value(false));
  Put(proxy, "skip-cert-verify", Value(false));
  std::string cipher = NonEmptyText(values, "scy");
  Put(proxy, "cipher", Value(cipher.empty() ? std::string("auto") : cipher));
  if (std::string sni = NonEmptyText(values, "sni"); !sni.empty()) Put(proxy, "servername", Value(sni));

  std::string network;
  const std::string* net = TextAt(values, "net");
  if (net != nullptr) {
    network = LowerText(*net);
    const std::string* type = TextAt(values, "type");
    // The header type decides first: "net" of "tcp" with "type" of "http" becomes "http". A "net"
    // of "http" without that type means HTTP/2 and becomes "h2". The order keeps the first result
    // from being turned into "h2".
    if (type != nullptr && *type == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    Put(proxy, "network", Value(network));
  }
  if (const std::string* tls = TextAt(values, "tls")) {
    // The suffix test accepts "xtls" as well as "tls".
    if (EndsWith(LowerText(*tls), "tls")) Put(proxy, "tls", Value(true));
    if (const std::string* alpn = TextAt(values, "alpn")) Put(proxy, "alpn", SplitComma(*alpn));
  }
  // Without a network there are no transport options to fill.
  if (net == nullptr) return true;

  const std::string path = NonEmptyText(values, "path");
  const std::string host = NonEmptyText(values, "host");
  if (network == "h2") {
    Map h2;
    Put(h2, "path", Value(path.empty() ? std::string("/") : path));
    if (!host.empty()) Put(h2, "host", OneEntry(host));
    Put(proxy, "h2-opts", Value(std::move(h2)));
  } else if (network == "ws" || network == "httpupgrade") {
    Map ws;
    Map headers;
    if (!host.empty()) Put(headers, "Host", Value(host));
    Put(ws, "headers", Value(std::move(headers)));
    // The path is used as given unless a valid "ed" is found in its query below.
    std::string wsPath = path.empty() ? std::string("/") : path;
    if (!path.empty()) {
      if (auto ref = ParseLink(path)) {
        Values query = ref->Query();
        // Early data is hidden in the path's query: "/chat?ed=2048&x=1" sets max-early-data to
        // 2048 and leaves x=1 as the query. If "ed" is not an integer, the path stays whole and
        // the entry is still accepted.
        if (const std::string ed = query.Get("ed"); !ed.empty()) {
          if (auto n = Atoi(ed)) {
            if (network == "ws") {
              Put(ws, "max-early-data", Value(static_cast<long long>(*n)));
              Put(ws, "early-data-header-name", Value("Sec-WebSocket-Protocol"));
            } else {
              Put(ws, "v2ray-http-upgrade-fast-open", Value(true));
            }
            query.Del("ed");
            // Works on a copy of the parsed link, with the query encoded again after "ed" was
            // removed.
            Link rebuilt = *ref;
            rebuilt.rawQuery = query.Encode();
            wsPath = ReferenceString(rebuilt);
          }
        }
        // Comes after the "ed" step so that an explicit header name replaces the default one.
        if (const std::string eh = query.Get("eh"); !eh.empty()) Put(ws, "early-data-header-name", Value(eh));
      }
    }
    Put(ws, "path", Value(wsPath));
    Put(proxy, "ws-opts", Value(std::move(ws)));
  } else if (network == "grpc") {
    Map grpc;
    // For gRPC the JSON form carries the service name under "path".
    Put(grpc, "grpc-service-name", copy("path"));
    Put(proxy, "grpc-opts", Value(std::move(grpc)));
  } else if (network == "http") {
    Map http;
    Put(http, "path", OneEntry(path.empty() ? std::string("/") : path));
    Map headers;
    if (!host.empty()) Put(headers, "Host", OneEntry(host));
    Put(http, "headers", Value(std::move(headers)));
    Put(proxy, "http-opts", Value(std::move(http)));
  }
  return true;
}

}  // namespace

// A decimal integer as strconv.Atoi reads it (an optional sign, digits only).
Result<int64_t> Atoi(std::string_view s) {  // NOLINT: keeps its caller's name
  int64_t n = 0;
  std::string_view digits = s;
  // std::from_chars accepts a leading "-" but not a "+", so the plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Requires digits that fill the whole text, so "12a" fails. The last test catches "+-5", which
  // would pass as -5 once the plus is gone. The empty check stands first because front() on an
  // empty view is undefined.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && s.front() == '+')) {
    // Overflow gets its own message; "9223372036854775808", one above the limit, ends here.
    if (ec == std::errc::result_out_of_range) return Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s));
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s));
  }
  return n;
}

// Finds where the first object ends and parses just that part, so {"a":1} followed by other text
// still gives the object. Anything but white space before the "{" is refused.
std::optional<Map> FirstJSONObject(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  // The end of the first value: its braces balanced outside strings.
  size_t depth = 0;
  bool inString = false;
  size_t end = std::string_view::npos;
  for (size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string and braces inside
      // it stay uncounted.
      if (c == '\\') ++k;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Both bracket kinds share one counter; whether they pair up correctly is left to ParseJSON.
      ++depth;
    } else if (c == '}' || c == ']') {
      // The scan starts on a "{", so depth is at least 1 here and cannot wrap below zero.
      if (--depth == 0) {
        end = k + 1;
        break;
      }
    }
  }
  // The text ran out before the object was closed.
  if (end == std::string_view::npos) return std::nullopt;
  auto value = structure::ParseJSON(text.substr(i, end - i));  // refuses deep nesting
  if (!value || !value->IsMap()) return std::nullopt;
  return value->AsMap();
}

std::string WithoutUserInfo(std::string_view line) {
  const size_t sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line);
  const size_t start = sep + 3;
  // Up to the last "@" before the fragment: a user part with an unescaped "/" or "?"
  // ends the authority early, yet is a secret all the same.
  const size_t fragment = line.find('#', start);
  // When there is no fragment, npos as the length takes the rest of the line.
  const std::string_view head = line.substr(start, fragment == std::string_view::npos ? fragment : fragment - start);
  const size_t at = head.rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, start));
  out += line.substr(start + at + 1);
  return out;
}

// Fills proxy from the URL form shared by VLESS and VMess. An Error that tests false means
// success. After a failure proxy may be partly filled, so both callers report false and it must
// not be used.
Error handleVShareLink(NameRegistry& names, const Link& link, const std::string& scheme, Map& proxy) {
  const Values q = link.Query();
  // The name is registered before the checks below, so a link refused afterwards still counts: the
  // next one with the same name gets "-01".
  Put(proxy, "name", Value(uniqueName(names, link.fragment)));
  if (link.host.empty()) return Error::New(std::string("url.Hostname() is empty"));
  if (link.port.empty()) return Error::New(std::string("url.Port() is empty"));
  Put(proxy, "type", Value(scheme));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "uuid", Value(link.user));
  Put(proxy, "udp", Value(true));
  const std::string security = LowerText(q.Get("security"));
  // Matches "tls", "xtls" and "reality" in any letter case.
  if (EndsWith(security, "tls") || security == "reality") {
    Put(proxy, "tls", Value(true));
    const std::string fp = q.Get("fp");
    Put(proxy, "client-fingerprint", Value(fp.empty() ? std::string("chrome") : fp));
    if (std::string alpn = q.Get("alpn"); !alpn.empty()) Put(proxy, "alpn", SplitComma(alpn));
    // The names cross over: "pcs" becomes "fingerprint", while "fp" became "client-fingerprint"
    // above.
    if (std::string pcs = q.Get("pcs"); !pcs.empty()) Put(proxy, "fingerprint", Value(pcs));
  }
  if (std::string sni = q.Get("sni"); !sni.empty()) Put(proxy, "servername", Value(sni));
  // The public key alone decides whether reality options are written, whatever "security" says; a
  // missing "sid" gives an empty short-id.
  if (std::string pbk = q.Get("pbk"); !pbk.empty()) {
    Map reality;
    Put(reality, "public-key", Value(pbk));
    Put(reality, "short-id", Value(q.Get("sid")));
    Put(proxy, "reality-opts", Value(std::move(reality)));
  }
  const std::string encoding = q.Get("packetEncoding");
  // "packet" selects packet-addr and "none" selects neither. Any other value, a missing one
  // included, turns on xudp.
  if (encoding == "packet") {
    Put(proxy, "packet-addr", Value(true));
  } else if (encoding != "none") {
    Put(proxy, "xudp", Value(true));
  }
  std::string network = LowerText(q.Get("type"));
  if (network.empty()) network = "tcp";
  // TCP with an HTTP header becomes "http", while a plain "http" means HTTP/2. The "else" keeps
  // the first result from being changed again: type=tcp&headerType=http ends as "http", type=http
  // as "h2".
  if (network == "tcp" && LowerText(q.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  Put(proxy, "network", Value(network));
  const std::string path = q.Get("path");
  const std::string host = q.Get("host");
  if (network == "http") {
    Map http;
    Put(http, "path", OneEntry(path.empty() ? std::string("/") : path));
    if (std::string method = q.Get("method"); !method.empty()) Put(http, "method", Value(method));
    Map headers;
    if (!host.empty()) Put(headers, "Host", OneEntry(host));
    Put(http, "headers", Value(std::move(headers)));
    Put(proxy, "http-opts", Value(std::move(http)));
  } else if (network == "h2") {
    Map h2;
    Put(h2, "path", Value(path.empty() ? std::string("/") : path));
    if (!host.empty()) Put(h2, "host", OneEntry(host));
    Put(proxy, "h2-opts", Value(std::move(h2)));
  } else if (network == "ws" || network == "httpupgrade") {
    Map ws;
    // The path is passed on unparsed, since here "ed" and "eh" are parameters of the link itself.
    Put(ws, "path", Value(path));
    Map headers;
    Put(headers, "User-Agent", Value(RandUserAgent()));
    Put(headers, "Host", Value(host));
    Put(ws, "headers", Value(std::move(headers)));
    if (const std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      // A bad number refuses the whole link, whereas the JSON form merely leaves it in the path.
      if (!n) return Errorf("bad WebSocket max early data size: %v", n.error());
      if (network == "ws") {
        Put(ws, "max-early-data", Value(static_cast<long long>(*n)));
        Put(ws, "early-data-header-name", Value("Sec-WebSocket-Protocol"));
      } else {
        // Here the number only has to be valid; its value is not kept.
        Put(ws, "v2ray-http-upgrade-fast-open", Value(true));
      }
    }
    // Follows the "ed" step so that it replaces the default header name.
    if (std::string eh = q.Get("eh"); !eh.empty()) Put(ws, "early-data-header-name", Value(eh));
    Put(proxy, "ws-opts", Value(std::move(ws)));
  } else if (network == "grpc") {
    Map grpc;
    Put(grpc, "grpc-service-name", Value(q.Get("serviceName")));
    Put(proxy, "grpc-opts", Value(std::move(grpc)));
  } else if (network == "xhttp") {
    Map xhttp;
    if (!path.empty()) Put(xhttp, "path", Value(path));
    if (!host.empty()) Put(xhttp, "host", Value(host));
    if (std::string mode = q.Get("mode"); !mode.empty()) Put(xhttp, "mode", Value(mode));
    if (std::string extra = q.Get("extra"); !extra.empty()) {
      // An "extra" that is not a JSON object is ignored and the link stays valid.
      if (auto object = FirstJSONObject(extra)) parseXHTTPExtra(*object, xhttp);
    }
    Put(proxy, "xhttp-opts", Value(std::move(xhttp)));
  }
  return Error();
}

// Adds the settings of the "extra" object to options that may already hold path, host and mode;
// the keys written here do not touch those. Entries of the wrong type are skipped without an
// error.
void parseXHTTPExtra(const Map& extra, Map& opts) {
  if (const Value* v = Get(extra, "noGRPCHeader"); v != nullptr && v->type() == Value::Type::Bool && v->AsBool()) {
    Put(opts, "no-grpc-header", Value(true));
  }
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"xPaddingBytes", "x-padding-bytes"},         {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},       {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},       {"uplinkHttpMethod", "uplink-http-method"},
      {"sessionPlacement", "session-placement"},    {"sessionKey", "session-key"},
      {"seqPlacement", "seq-placement"},            {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"}, {"uplinkDataKey", "uplink-data-key"}};
  for (const auto& [from, to] : kTexts) {
    if (std::string s = NonEmptyText(extra, from); !s.empty()) Put(opts, to, Value(s));
  }
  // Written for false as well as true, unlike noGRPCHeader, which is passed on only when true.
  if (const Value* v = Get(extra, "xPaddingObfsMode"); v != nullptr && v->type() == Value::Type::Bool) {
    Put(opts, "x-padding-obfs-mode", *v);
  }
  static constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"}};
  for (const auto& [from, to] : kNumbers) {
    if (const Value* v = Get(extra, from); v != nullptr && IsNumber(*v)) {
      // Fractions are cut off, so 1000.7 is written as 1000.
      Put(opts, to, Value(static_cast<long long>(Truncated(NumberOf(*v)))));
    }
  }
  if (const Map* xmux = ObjectAt(extra, "xmux"); xmux != nullptr && !xmux->empty()) {
    Map reuse = ReuseSettings(*xmux);
    if (!reuse.empty()) Put(opts, "reuse-settings", Value(std::move(reuse)));
  }
  if (const Map* ds = ObjectAt(extra, "downloadSettings")) {
    Map download = DownloadSettings(*ds);
    if (!download.empty()) Put(opts, "download-settings", Value(std::move(download)));
  }
}

bool ConvertVLESS(NameRegistry& names, const std::string& line, Map& proxy) {
  auto parsed = ParseLink(line);
  if (!parsed) return false;
  Link link = std::move(*parsed);
  // Some links carry the host in base64. A "." is no base64 digit, so a dotted host name fails to
  // decode and stays as it is. This must come before handleVShareLink, which copies the host into
  // proxy.
  Decoded host = tryDecodeBase64(link.host);
  if (host.ok) link.host = std::move(host.out);
  if (Error e = handleVShareLink(names, link, "vless", proxy)) {
    WarnSkipped(e, line);
    return false;
  }
  const Values q = link.Query();
  // The flow is lowered, but the encryption text is kept as written; either key is left out when
  // empty.
  if (std::string flow = q.Get("flow"); !flow.empty()) Put(proxy, "flow", Value(LowerText(flow)));
  if (std::string enc = q.Get("encryption"); !enc.empty()) Put(proxy, "encryption", Value(enc));
  return true;
}

// Picks the form by whether the body decodes as base64. Once it does, the JSON reader's answer is
// final and the URL form is not tried.
bool ConvertVMess(NameRegistry& names, const std::string& line, std::string_view body, Map& proxy) {
  if (std::optional<std::string> decoded = DecodeVMessBody(body)) return ConvertVMessJSON(names, *decoded, proxy);
  auto link = ParseLink(line);
  if (!link) return false;
  if (Error e = handleVShareLink(names, *link, "vmess", proxy)) {
    WarnSkipped(e, line);
    return false;
  }
  // The URL form has no alterId, so 0 is written, as for a JSON entry without "aid". A missing
  // encryption becomes "auto", also as in the JSON form.
  Put(proxy, "alterId", Value(0));
  const std::string enc = link->Query().Get("encryption");
  Put(proxy, "cipher", Value(enc.empty() ? std::string("auto") : enc));
  return true;
}

}  // namespace core::convert::internal
