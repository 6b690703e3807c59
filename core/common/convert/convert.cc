// The line loop and the scheme handlers of the share-link converter (VLESS and VMess
// are in vshare.cc).
#include "core/common/convert/convert.h"

#include "core/common/format/format.h"

namespace core::convert {

using internal::Get;
using internal::NameRegistry;
using internal::Put;
using internal::uniqueName;
using structure::List;
using structure::Map;
using structure::Value;

namespace {

// Changes only the ASCII letters A to Z, so the result does not depend on the locale and the bytes
// of UTF-8 text pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exact spellings only: other mixes of case such as "tRUE", and the empty text of a parameter that
// is not set, count as false.
bool BoolRule(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Gives one more element than there are separators, empty pieces included: "h2,,h3" becomes "h2",
// "" and "h3", and an empty text becomes a list with one empty string.
Value SplitList(std::string_view text, char sep) {
  List out;
  for (;;) {
    const size_t at = text.find(sep);
    out.emplace_back(std::string(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    // Drops the separator along with the piece. After a trailing separator the text is empty, and
    // the next round adds that last empty piece before it stops.
    text.remove_prefix(at + 1);
  }
  return Value(std::move(out));
}

// Leaves the key out for an empty value, where a plain Put would store an empty string. The
// handlers use the two forms to tell optional keys from those they write regardless.
void PutIfSet(Map& m, std::string_view key, const std::string& v) {
  if (!v.empty()) Put(m, key, Value(v));
}

// The check is needed because SplitList turns an empty text into a list holding one empty string,
// not into an empty list.
void PutAlpnIfSet(Map& m, const std::string& v) {
  if (!v.empty()) Put(m, "alpn", SplitList(v, ','));
}

// "method:password" from the user name of an ss link: raw URL-safe, else padded
// standard base64. Raw standard base64 (standard digits, no fill) is read whole before
// falling back to the complete groups that decoded: those would cut the password short.
std::string DecodeSSUser(std::string_view user) {
  internal::Decoded d = internal::DecodeForm(user, true, false);
  if (d.ok) return d.out;
  internal::Decoded padded = internal::DecodeForm(user, false, true);
  if (padded.ok) return padded.out;
  internal::Decoded raw = internal::DecodeForm(user, false, false);
  if (raw.ok) return raw.out;
  // No form decoded completely, so the groups the padded attempt did decode are handed back. The
  // caller's search for a colon then decides whether the link is usable.
  return padded.out;
}

// Reads both ss forms into one Link, then gets cipher and password either as plain text or out of
// the base64 user name. The proxy map is first written after the last check that can refuse the
// link.
bool ConvertSS(NameRegistry& names, const std::string& line, Map& proxy) {
  auto parsed = ParseLink(line);
  if (!parsed) return false;
  Link link = std::move(*parsed);
  // Taken from the outer link now, because the legacy form replaces `link` below and the name must
  // still come from the original fragment.
  const std::string name = uniqueName(names, link.fragment);
  if (link.port.empty()) {
    // The legacy form: the whole authority is base64 of method:password@host:port.
    internal::Decoded d = internal::DecodeForm(link.host, false, false);
    if (!d.ok) return false;
    auto again = ParseLink("ss://" + d.out);
    if (!again) return false;
    // From here on host, port, user, password and query all come from the decoded text.
    link = std::move(*again);
  }
  std::string cipher;
  std::string password;
  // A password in the link means that method and password stand there in plain text, as they do
  // after unpacking a legacy link, so no base64 step follows.
  if (link.hasPassword) {
    cipher = link.user;
    password = link.password;
  } else {
    std::string decoded = DecodeSSUser(link.user);
    // Split at the first colon only, so a password may itself contain colons: "m:k1:k2" gives
    // cipher "m" and password "k1:k2".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    cipher = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    // A pair that VerifyMethod turns down is read once more as unpadded standard base64. That
    // second reading is taken without another check.
    if (!VerifyMethod(cipher, password)) {
      decoded = internal::DecodeForm(link.user, false, false).out;
      const size_t c2 = decoded.find(':');
      cipher = decoded.substr(0, c2);
      // Without a colon, c2 + 1 would wrap around to 0 and the whole text would become the
      // password, hence the explicit empty string.
      password = c2 == std::string::npos ? std::string() : decoded.substr(c2 + 1);
    }
  }
  const Values q = link.Query();
  Put(proxy, "name", Value(name));
  Put(proxy, "type", Value("ss"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "cipher", Value(cipher));
  Put(proxy, "password", Value(password));
  Put(proxy, "udp", Value(true));
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") Put(proxy, "udp-over-tcp", Value(true));
  const std::string plugin = q.Get("plugin");
  // The plugin and its options are parted by semicolons. Naming the first part and turning each
  // ';' into '&' lets the query parser do the splitting: "obfs-local;obfs=http" becomes
  // "pluginName=obfs-local&obfs=http". A value without a semicolon adds no plugin keys.
  if (plugin.find(';') != std::string::npos) {
    std::string text = "pluginName=" + plugin;
    for (char& c : text) {
      if (c == ';') c = '&';
    }
    const Values opts = ParseQuery(text).values;  // what parsed is used
    const std::string pluginName = opts.Get("pluginName");
    // Matched as a part of the name, so "obfs-local" and "simple-obfs" both land here. A name that
    // fits neither branch leaves the proxy without a plugin.
    if (pluginName.find("obfs") != std::string::npos) {
      Put(proxy, "plugin", Value("obfs"));
      Map po;
      Put(po, "mode", Value(opts.Get("obfs")));
      Put(po, "host", Value(opts.Get("obfs-host")));
      Put(proxy, "plugin-opts", Value(std::move(po)));
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      Put(proxy, "plugin", Value("v2ray-plugin"));
      Map po;
      std::string mode = opts.Get("mode");
      // The option names of the obfs plugin serve as a second choice when the plugin's own ones
      // are empty.
      if (mode.empty()) mode = opts.Get("obfs");
      std::string host = opts.Get("host");
      if (host.empty()) host = opts.Get("obfs-host");
      Put(po, "mode", Value(mode));
      Put(po, "host", Value(host));
      Put(po, "path", Value(opts.Get("path")));
      Put(po, "tls", Value(plugin.find("tls") != std::string::npos));
      Put(proxy, "plugin-opts", Value(std::move(po)));
    }
  }
  return true;
}

// The body is base64 of server:port:protocol:cipher:obfs:password, then "/?" and a query whose
// text values are base64 again. A missing "/?" refuses the link even if there are no parameters.
bool ConvertSSR(NameRegistry& names, std::string_view body, Map& proxy) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return false;
  const size_t cut = decoded->find("/?");
  if (cut == std::string::npos) return false;
  std::string_view front = std::string_view(*decoded).substr(0, cut);
  std::vector<std::string> pieces;
  for (;;) {
    const size_t c = front.find(':');
    pieces.emplace_back(front.substr(0, c));
    if (c == std::string_view::npos) break;
    front.remove_prefix(c + 1);
  }
  // The pieces are used by position below, so there must be exactly six; one colon more or less
  // refuses the link.
  if (pieces.size() != 6) return false;
  ParsedQuery parsed = ParseQuery(internal::urlSafe(std::string_view(*decoded).substr(cut + 2)));
  // Stricter than the plugin options of an ss link: a query error refuses the whole link, even if
  // some values were parsed.
  if (parsed.err) return false;
  const Values& q = parsed.values;
  const std::string remarks = internal::decodeUrlSafe(q.Get("remarks"));
  const std::string obfsParam = internal::decodeUrlSafe(q.Get("obfsparam"));
  const std::string protoParam = internal::decodeUrlSafe(q.Get("protoparam"));
  // The name is registered only after the last check, so a refused ssr link does not use one up.
  Put(proxy, "name", Value(uniqueName(names, remarks)));
  Put(proxy, "type", Value("ssr"));
  Put(proxy, "server", Value(pieces[0]));
  Put(proxy, "port", Value(pieces[1]));
  Put(proxy, "cipher", Value(pieces[3]));
  Put(proxy, "password", Value(internal::decodeUrlSafe(internal::urlSafe(pieces[5]))));
  Put(proxy, "obfs", Value(pieces[4]));
  Put(proxy, "protocol", Value(pieces[2]));
  Put(proxy, "udp", Value(true));
  PutIfSet(proxy, "obfs-param", obfsParam);
  PutIfSet(proxy, "protocol-param", protoParam);
  return true;
}

bool ConvertTUIC(NameRegistry& names, const Link& link, Map& proxy) {
  const Values q = link.Query();
  Put(proxy, "name", Value(uniqueName(names, link.fragment)));
  Put(proxy, "type", Value("tuic"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "udp", Value(true));
  // The password decides which login is written: with one, the user is the uuid; without one, the
  // user is a token and neither uuid nor password is set.
  if (link.hasPassword) {
    Put(proxy, "uuid", Value(link.user));
    Put(proxy, "password", Value(link.password));
  } else {
    Put(proxy, "token", Value(link.user));
  }
  PutIfSet(proxy, "congestion-controller", q.Get("congestion_control"));
  PutAlpnIfSet(proxy, q.Get("alpn"));
  PutIfSet(proxy, "sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") Put(proxy, "disable-sni", Value(true));
  PutIfSet(proxy, "udp-relay-mode", q.Get("udp_relay_mode"));
  return true;
}

// The password stands in the user part of the link. Transport options are added only for ws and
// grpc; another non-empty type is still recorded as the network, in lower case.
bool ConvertTrojan(NameRegistry& names, const Link& link, Map& proxy) {
  const Values q = link.Query();
  Put(proxy, "name", Value(uniqueName(names, link.fragment)));
  Put(proxy, "type", Value("trojan"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "password", Value(link.user));
  Put(proxy, "udp", Value(true));
  Put(proxy, "skip-cert-verify", Value(BoolRule(q.Get("allowInsecure"))));
  PutIfSet(proxy, "sni", q.Get("sni"));
  PutAlpnIfSet(proxy, q.Get("alpn"));
  const std::string network = Lower(q.Get("type"));
  if (!network.empty()) {
    Put(proxy, "network", Value(network));
    if (network == "ws") {
      Map headers;
      Put(headers, "User-Agent", Value(RandUserAgent()));
      Map ws;
      Put(ws, "path", Value(q.Get("path")));
      Put(ws, "headers", Value(std::move(headers)));
      Put(proxy, "ws-opts", Value(std::move(ws)));
    } else if (network == "grpc") {
      Map grpc;
      Put(grpc, "grpc-service-name", Value(q.Get("serviceName")));
      Put(proxy, "grpc-opts", Value(std::move(grpc)));
    }
  }
  const std::string fp = q.Get("fp");
  // Written in every case, with "chrome" when the link names none, unlike the "fingerprint" key
  // below, which is left out when "pcs" is empty.
  Put(proxy, "client-fingerprint", Value(fp.empty() ? std::string("chrome") : fp));
  PutIfSet(proxy, "fingerprint", q.Get("pcs"));
  return true;
}

// Most keys are written even when the link does not set them, with an empty string as value; only
// alpn is left out.
bool ConvertHysteria(NameRegistry& names, const Link& link, Map& proxy) {
  const Values q = link.Query();
  Put(proxy, "name", Value(uniqueName(names, link.fragment)));
  Put(proxy, "type", Value("hysteria"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "sni", Value(q.Get("peer")));
  Put(proxy, "obfs", Value(q.Get("obfs")));
  PutAlpnIfSet(proxy, q.Get("alpn"));
  Put(proxy, "auth_str", Value(q.Get("auth")));
  Put(proxy, "protocol", Value(q.Get("protocol")));
  std::string up = q.Get("up");
  // Either spelling of the rate is accepted, and "up" wins over "upmbps" when both are set. The
  // text is passed on as it stands, without a unit being added; "down" works the same way.
  if (up.empty()) up = q.Get("upmbps");
  std::string down = q.Get("down");
  if (down.empty()) down = q.Get("downmbps");
  Put(proxy, "up", Value(up));
  Put(proxy, "down", Value(down));
  Put(proxy, "skip-cert-verify", Value(BoolRule(q.Get("insecure"))));
  return true;
}

bool ConvertHysteria2(NameRegistry& names, const Link& link, Map& proxy) {
  const Values q = link.Query();
  Put(proxy, "name", Value(uniqueName(names, link.fragment)));
  Put(proxy, "type", Value("hysteria2"));
  Put(proxy, "server", Value(link.host));
  // The one handler here that fills in a missing port; the others pass it on empty or refuse the
  // link.
  Put(proxy, "port", Value(link.port.empty() ? std::string("443") : link.port));
  Put(proxy, "obfs", Value(q.Get("obfs")));
  Put(proxy, "obfs-password", Value(q.Get("obfs-password")));
  Put(proxy, "sni", Value(q.Get("sni")));
  Put(proxy, "skip-cert-verify", Value(BoolRule(q.Get("insecure"))));
  PutAlpnIfSet(proxy, q.Get("alpn"));
  PutIfSet(proxy, "password", link.UserInfo());
  Put(proxy, "fingerprint", Value(q.Get("pinSHA256")));
  Put(proxy, "down", Value(q.Get("down")));
  Put(proxy, "up", Value(q.Get("up")));
  return true;
}

bool ConvertSocksOrHTTP(NameRegistry& names, const Link& link, const std::string& scheme, Map& proxy) {
  // Checked before a name is registered, and needed for the fallback name, which is built from
  // host and port.
  if (link.host.empty() || link.port.empty()) return false;
  std::string name = link.fragment;
  if (name.empty()) name = Sprintf("%s:%s", link.host, link.port);
  name = uniqueName(names, name);
  std::string username;
  std::string password;
  const std::string info = link.UserInfo();
  if (!info.empty()) {
    const std::string decoded = DecodeBase64(info);
    std::vector<std::string> parts;
    std::string_view rest = decoded;
    for (;;) {
      const size_t c = rest.find(':');
      parts.emplace_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    // The loop above adds a piece before it can stop, so parts[0] exists even if the decoded text
    // is empty.
    username = parts[0];
    // Only a text with exactly one colon yields a password: "u:p" gives user "u" and password "p",
    // while "u" alone leaves the password empty.
    if (parts.size() == 2) password = parts[1];
  }
  const bool socks = scheme == "socks" || scheme == "socks5" || scheme == "socks5h";
  Put(proxy, "name", Value(name));
  // The three socks spellings become one type. Both http and https become "http", and https is
  // told apart by the tls key below.
  Put(proxy, "type", Value(socks ? "socks5" : "http"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "username", Value(username));
  Put(proxy, "password", Value(password));
  Put(proxy, "skip-cert-verify", Value(true));
  if (scheme == "https") Put(proxy, "tls", Value(true));
  return true;
}

bool ConvertAnyTLS(NameRegistry& names, const Link& link, Map& proxy) {
  if (link.host.empty() || link.port.empty()) return false;
  const Values q = link.Query();
  std::string name = link.fragment;
  if (name.empty()) name = Sprintf("%s:%s", link.host, link.port);
  Put(proxy, "name", Value(uniqueName(names, name)));
  Put(proxy, "type", Value("anytls"));
  Put(proxy, "server", Value(link.host));
  Put(proxy, "port", Value(link.port));
  Put(proxy, "username", Value(link.user));
  // A link with a single credential uses it twice: "pw@h:443" gives both username and password
  // "pw".
  Put(proxy, "password", Value(link.hasPassword ? link.password : link.user));
  Put(proxy, "sni", Value(q.Get("sni")));
  Put(proxy, "fingerprint", Value(q.Get("hpkp")));
  Put(proxy, "skip-cert-verify", Value(q.Get("insecure") == "1"));
  Put(proxy, "udp", Value(true));
  return true;
}

// One link can describe several proxies, one for each port, so this handler appends to the output
// list itself and reports no result.
void ConvertMierus(NameRegistry& names, const Link& link, List& out) {
  if (link.host.empty()) return;
  const Values q = link.Query();
  std::string base = link.fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = link.host;
  const std::vector<std::string> ports = q.All("port");
  const std::vector<std::string> protocols = q.All("protocol");
  // The i-th port belongs to the i-th protocol, so the two repeated parameters must occur equally
  // often; otherwise the whole link is dropped.
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); ++i) {
    Map proxy;
    // Port and protocol keep the names of one link apart: base "n" with ports 6666 and 7000-7010
    // and protocols TCP and UDP gives "n:6666/TCP" and "n:7000-7010/UDP".
    Put(proxy, "name", Value(uniqueName(names, Sprintf("%s:%s/%s", base, ports[i], protocols[i]))));
    Put(proxy, "type", Value("mieru"));
    Put(proxy, "server", Value(link.host));
    Put(proxy, "transport", Value(protocols[i]));
    Put(proxy, "udp", Value(true));
    Put(proxy, "username", Value(link.user));
    Put(proxy, "password", Value(link.password));
    const std::string& port = ports[i];
    // A dash marks a range, kept as text under its own key. A single port must parse as a number
    // and is stored as one, while the other handlers in this file store the port as text.
    if (port.find('-') != std::string::npos) {
      Put(proxy, "port-range", Value(port));
    } else {
      auto n = internal::Atoi(port);
      // Skips this pair only; the other ports of the link are still converted.
      if (!n) continue;
      Put(proxy, "port", Value(static_cast<long long>(*n)));
    }
    PutIfSet(proxy, "multiplexing", q.Get("multiplexing"));
    PutIfSet(proxy, "handshake-mode", q.Get("handshake-mode"));
    PutIfSet(proxy, "traffic-pattern", q.Get("traffic-pattern"));
    out.emplace_back(std::move(proxy));
  }
}

}  // namespace

// Decodes the whole input, then hands each line to the handler of its scheme. One name registry
// serves all lines, so names are kept apart across the whole list. A line that cannot be converted
// is skipped without an error.
Result<List> ConvertsV2Ray(std::span<const uint8_t> bytes) {
  const std::string text = DecodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  NameRegistry names;
  List out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    const size_t sep = raw.find("://");
    if (sep == std::string_view::npos) continue;
    const std::string line(raw);
    // Only this copy is in lower case, for the comparisons below. The handlers get the line as
    // written, because user names, passwords and base64 depend on case.
    const std::string scheme = Lower(raw.substr(0, sep));
    const std::string_view body = raw.substr(sep + 3);
    // Fresh for each line, so keys that a handler wrote before refusing a link cannot leak into
    // the next proxy.
    Map proxy;
    bool ok = false;
    if (scheme == "ss") {
      ok = ConvertSS(names, line, proxy);
    } else if (scheme == "ssr") {
      ok = ConvertSSR(names, body, proxy);
    } else if (scheme == "vless") {
      ok = internal::ConvertVLESS(names, line, proxy);
    } else if (scheme == "vmess") {
      ok = internal::ConvertVMess(names, line, body, proxy);
    } else if (scheme == "mierus") {
      if (auto link = ParseLink(line)) ConvertMierus(names, *link, out);
      // ConvertMierus has already appended its proxies, so the shared append at the end of the
      // loop is passed over.
      continue;
    } else if (scheme == "tuic" || scheme == "trojan" || scheme == "hysteria" || scheme == "hysteria2" ||
               scheme == "hy2" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h" ||
               scheme == "http" || scheme == "https" || scheme == "anytls") {
      // These schemes share one parse here. The ss, ssr, vless and vmess handlers take the raw
      // text instead; for ss and ssr, part or all of it may be base64 that must be decoded first.
      auto link = ParseLink(line);
      if (!link) continue;
      if (scheme == "tuic") ok = ConvertTUIC(names, *link, proxy);
      else if (scheme == "trojan") ok = ConvertTrojan(names, *link, proxy);
      else if (scheme == "hysteria") ok = ConvertHysteria(names, *link, proxy);
      else if (scheme == "hysteria2" || scheme == "hy2") ok = ConvertHysteria2(names, *link, proxy);
      else if (scheme == "anytls") ok = ConvertAnyTLS(names, *link, proxy);
      else ok = ConvertSocksOrHTTP(names, *link, scheme, proxy);
    }
    // An unknown scheme matches no branch and leaves ok false, so its line is dropped like a
    // refused one.
    if (ok) out.emplace_back(std::move(proxy));
  }
  // An empty input ends here too: the caller gets either at least one proxy or an error, never an
  // empty list.
  if (out.empty()) return Error::New(std::string("convert v2ray subscribe error: format invalid"));
  return out;
}

}  // namespace core::convert
