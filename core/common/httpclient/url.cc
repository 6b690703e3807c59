/*
 * Parses http and https URLs, resolves redirect references against them and writes them back in
 * the forms a request needs. ParseURL cuts the text from the outside in: scheme, fragment,
 * authority, then user information, host and port, and last path and query. The host is kept in
 * lower case and without brackets, so the methods that write it put brackets round a host that
 * holds a colon. Resolve passes absolute and "//" references back to ParseURL and merges other
 * paths itself.
 */
#include "core/common/httpclient/url.h"

#include <algorithm>

namespace core::httpclient {

namespace {

// Whether the text may stand in a URL as written (no spaces or control bytes).
bool CleanText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control bytes; the
    // cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the sign: "%40" gives 4 * 16 + 0 = 64, an '@'. A sign without
    // them, as in "%4" at the end or "%zz", is kept as written.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Changes A to Z only, whatever the locale, and leaves other bytes alone.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The part of a text that is safe to quote in an error: up to the authority, without
// user information, and without the query.
std::string SafeForErrors(std::string_view text) {
  std::string_view s = text.substr(0, text.find_first_of("?#"));
  const size_t scheme = s.find("://");
  if (scheme != std::string_view::npos) {
    const size_t authStart = scheme + 3;
    const size_t authEnd = s.find('/', authStart);
    const std::string_view auth = s.substr(authStart, authEnd == std::string_view::npos ? authEnd : authEnd - authStart);
    const size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      return std::string(s.substr(0, authStart)) + std::string(auth.substr(at + 1)) +
             std::string(authEnd == std::string_view::npos ? "" : s.substr(authEnd));
    }
  } else if (s.find('@') != std::string_view::npos) {
    // Without "://" there is no telling where user information begins, so a text with an '@' is
    // not quoted at all.
    return "";
  }
  return std::string(s);
}

}  // namespace

// What goes in the request line: an empty query also loses its '?', so "/a?" is sent as "/a".
std::string URL::Target() const { return query.empty() ? path : path + "?" + query; }

std::string URL::HostPort() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Leaves out the scheme's default port even if the URL spelled it out: https on 443 gives "h", on
// 8443 "h:8443".
std::string URL::HostHeader() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const uint16_t def = scheme == "https" ? 443 : 80;
  return port == def ? h : h + ":" + std::to_string(port);
}

// Leaves out user information and the query, and shows the port only if it was written.
std::string URL::Redacted() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (explicitPort ? ":" + std::to_string(port) : "") + path;
}

std::string URL::String() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = scheme + "://";
  if (hasUser) out += user + (password.empty() ? "" : ":" + password) + "@";
  return out + h + (explicitPort ? ":" + std::to_string(port) : "") + Target();
}

Result<URL> ParseURL(std::string_view text) {
  // Made before the first check, so that the errors below can quote the text without its user
  // information or query.
  const std::string safe = SafeForErrors(text);
  if (!CleanText(text)) return Errorf("parse %q: invalid character in URL", safe);
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return Errorf("parse %q: missing protocol scheme", safe);
  URL u;
  u.scheme = LowerAscii(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return Errorf("unsupported protocol scheme %q", u.scheme);
  std::string_view rest = text.substr(colon + 3);
  // The fragment goes first: in "h#/x" the '/' would otherwise end the authority, and the host
  // would be "h#".
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  // A query may follow the host directly: "h?x=1" splits into "h" and "?x=1", and the path becomes
  // "/" at the end.
  const size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view pathAndQuery = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // The first ':' ends the user name, so a password may hold more of them: "u:p:q@h" gives user
    // "u" and password "p:q".
    const size_t sep = info.find(':');
    u.hasUser = true;
    u.user = PercentDecode(info.substr(0, sep));
    if (sep != std::string_view::npos) u.password = PercentDecode(info.substr(sep + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (!authority.empty() && authority.front() == '[') {
    // In "[::1]:8080" the bracket closes at 4, so the host is "::1" and what follows is ":8080".
    // Colons inside the brackets are not taken for a port.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("parse %q: missing ']' in host", safe);
    hostPart = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("parse %q: invalid port after host", safe);
      portPart = after.substr(1);
      u.explicitPort = true;
    }
  } else {
    const size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      portPart = authority.substr(c + 1);
      u.explicitPort = true;
    }
  }
  if (hostPart.empty()) return Errorf("parse %q: missing host", safe);
  u.host = LowerAscii(hostPart);
  if (u.explicitPort) {
    // The length and digit checks must come before stoul, which throws on text that is no number;
    // five digits always fit. 0 and 65536 are refused, and so is a colon with nothing after it.
    if (portPart.empty() || portPart.size() > 5 ||
        !std::all_of(portPart.begin(), portPart.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(portPart)) > 65535 || std::stoul(std::string(portPart)) == 0) {
      return Errorf("parse %q: invalid port", safe);
    }
    u.port = static_cast<uint16_t>(std::stoul(std::string(portPart)));
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  const size_t q = pathAndQuery.find('?');
  u.path = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(pathAndQuery.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  return u;
}

Result<URL> URL::Resolve(std::string_view ref) const {
  if (ref.find("://") != std::string_view::npos) return ParseURL(ref);
  if (!CleanText(ref)) return Error::New("invalid character in redirect location");
  // Starts as a copy, so a relative reference keeps the scheme, user information, host and port.
  URL out = *this;
  out.query.clear();
  if (ref.substr(0, 2) == "//") return ParseURL(scheme + ":" + std::string(ref));
  const size_t fragment = ref.find('#');
  if (fragment != std::string_view::npos) ref = ref.substr(0, fragment);
  const size_t q = ref.find('?');
  std::string_view path = ref.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(ref.substr(q + 1));
  if (path.empty()) {
    // An empty path keeps the base path. "?a=1" replaces the query, while an empty reference or a
    // bare "#f" keeps the old one.
    if (q == std::string_view::npos) out.query = query;
    return out;
  }
  std::string merged;
  if (path.front() == '/') {
    merged = std::string(path);
  } else {
    // Replaces what follows the last '/' of the base path: "/a/b" with "c" gives "/a/c".
    merged = this->path.substr(0, this->path.rfind('/') + 1) + std::string(path);
  }
  // Remove dot segments.
  std::vector<std::string> segments;
  size_t i = 0;
  // The bound includes the end, so that "/a/" yields a last empty segment and keeps its closing
  // slash.
  while (i <= merged.size()) {
    const size_t j = merged.find('/', i);
    const std::string seg = merged.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (seg == "..") {
      // The first segment is the empty one before the leading '/', and it stays: "/a/../../x"
      // gives "/x" and cannot climb above the root.
      if (segments.size() > 1) segments.pop_back();
    } else if (seg != ".") {
      segments.push_back(seg);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string result;
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) result += '/';
    result += segments[k];
  }
  // "/.." leaves just the empty first segment, which joins to nothing; the path still has to be
  // "/".
  if (result.empty() || result.front() != '/') result = "/" + result;
  // A dot segment at the end names a directory: "/a/b/.." joins to "/a" and becomes "/a/", so that
  // a later relative reference resolves inside it.
  if ((path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..") && result.back() != '/') {
    result += '/';
  }
  out.path = result;
  return out;
}

}  // namespace core::httpclient
