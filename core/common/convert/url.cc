/*
 * Takes URLs apart into decoded pieces and writes pieces back with the escapes each place needs.
 * ParseLink cuts the text in a fixed order, fragment, scheme, query, authority and path, and
 * leaves host and port to ParseHost. Escape and Unescape both ask ShouldEscape, whose answer
 * depends on the Mode of the part at hand. The query stays undecoded in the link until ParseQuery
 * splits it into Values, so a bad pair there does not fail the link.
 */
#include "core/common/convert/url.h"

#include <algorithm>
#include <map>

namespace core::convert {

namespace {

// Gives 0 to 15, or -1 for any other byte, which is what Unescape tests before it joins two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The part of a URL a text belongs to. It decides which bytes need an escape, whether "+" stands
// for a space, and whether Unescape refuses raw bytes, which it does only for kHost.
enum class Mode { kPath, kUserPassword, kQueryComponent, kFragment, kHost };

// Whether a byte must be escaped in the given part of a URL.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // This has to come before the general switch, which would answer true for ":" or "$" in a host.
  // For hosts the answer serves Unescape as the test for raw characters it must refuse.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Each part escapes just the delimiters that would end it early: a raw "?" in a path would
      // start the query, and a raw ":" in a user name would start the password.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // What is left gets escaped, including "%", "#", the space and all bytes outside ASCII.
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      // Plain char may be signed, and shifting a negative value would give a negative index into
      // the digit table. The byte 0xE9 becomes "%E9": 0xE9 >> 4 is 14 and 0xE9 & 15 is 9.
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so a cut-off "%4" is refused. The error quotes at
      // most three bytes, starting at the "%".
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("invalid URL escape %q", std::string(bad));
      }
      // For example "%40" gives 4 * 16 + 0 = 64, the "@".
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass, so a host name may be written in raw UTF-8. Escaped bytes were
    // handled above and do not reach this test.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return Errorf("invalid character %q in host name", std::string(1, c));
    }
    out.push_back(mode == Mode::kQueryComponent && c == '+' ? ' ' : c);
  }
  return out;
}

// Takes the port with its colon. A lone ":" passes as an empty port, because all_of is true for an
// empty range. Only the digits are checked, not the size of the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs on the text before decoding, so "%" has to be allowed for escapes and "@" because only the
// last one ends the user part. Spaces and raw non-ASCII bytes are refused.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || kAllowed.find(c) != std::string_view::npos; });
}

// Fills host and port from the authority's host part.
Error ParseHost(std::string_view text, Link& link) {
  link.rawHost = std::string(text);
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last "]". What follows must be empty or ":" with digits; "[::1]x:1" fails on "x:1".
    const size_t close = text.rfind(']');
    if (close == std::string_view::npos) return Error::New(std::string("missing ']' in host"));
    std::string_view colonPort = text.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", std::string(colonPort));
    host = text.substr(1, close - 1);
    if (!colonPort.empty()) port = colonPort.substr(1);
    // An IPv6 zone may hold escapes; the address itself takes none.
    auto decoded = Unescape(host, Mode::kPath);
    if (!decoded) return decoded.error();
    link.host = std::move(*decoded);
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view colonPort = text.substr(colon);
      if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", std::string(colonPort));
      host = text.substr(0, colon);
      port = colonPort.substr(1);
    }
    auto decoded = Unescape(host, Mode::kHost);
    if (!decoded) return decoded.error();
    link.host = std::move(*decoded);
  }
  link.port = std::string(port);
  return Error();
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::string();
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [key](const auto& p) { return p.first == key; });
}

// Removes every pair of the key, not just the first, and keeps the order of the others.
void Values::Del(std::string_view key) {
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [key](const auto& p) { return p.first == key; }),
               pairs_.end());
}

std::string Values::Encode() const {
  // The map puts the keys in ascending order, and the vectors keep the values of one key as given.
  // The pointers refer into pairs_, which stays untouched while they are in use.
  std::map<std::string, std::vector<const std::string*>> sorted;
  for (const auto& [k, v] : pairs_) sorted[k].push_back(&v);
  std::string out;
  for (const auto& [k, vs] : sorted) {
    const std::string key = QueryEscape(k);
    for (const std::string* v : vs) {
      // Even a pair with empty key and value writes its "=", so a non-empty output reliably means
      // that a pair came before.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(*v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view text) {
  ParsedQuery out;
  while (!text.empty()) {
    std::string_view pair = text.substr(0, text.find('&'));
    // The last pair has no "&" behind it, so pair.size() + 1 would run past the end; the minimum
    // keeps remove_prefix within the text.
    text.remove_prefix(std::min(text.size(), pair.size() + 1));
    // The search covers the whole pair, value included. Here and below only the first problem is
    // recorded, and reading goes on with the next pair.
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = Error::New(std::string("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=" the position is npos and substr returns the whole pair, so "empty" becomes a key
    // with an empty value.
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(rawKey, Mode::kQueryComponent);
    if (!key) {
      if (!out.err) out.err = key.error();
      continue;
    }
    auto value = Unescape(rawValue, Mode::kQueryComponent);
    if (!value) {
      if (!out.err) out.err = value.error();
      continue;
    }
    out.values.Add(std::move(*key), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string Link::UserInfo() const {
  if (!hasUser) return std::string();
  std::string out = Escape(user, Mode::kUserPassword);
  // The flag, not the text, decides about the colon, so "a:" with an empty password does not turn
  // into "a".
  if (hasPassword) {
    out.push_back(':');
    out += Escape(password, Mode::kUserPassword);
  }
  return out;
}

Result<Link> ParseLink(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New(std::string("net/url: invalid control character in URL"));
    }
  }
  Link link;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?", "/", "@" or "://", which would
  // mislead the searches below.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!fragment) return fragment.error();
    link.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  const size_t scheme = rest.find("://");
  const size_t question = rest.find('?');
  const bool absolute = scheme != std::string_view::npos && (question == std::string_view::npos || scheme < question);
  if (absolute) {
    link.scheme = std::string(rest.substr(0, scheme));
    rest = rest.substr(scheme + 3);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    link.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (absolute) {
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates the user part from the host, while the first ":" inside it separates
    // user and password. Both cuts are made before decoding, so an escaped "%3A" in a password
    // stays part of it.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return Error::New(std::string("net/url: invalid userinfo"));
      link.hasUser = true;
      const size_t colon = info.find(':');
      auto user = Unescape(info.substr(0, colon), Mode::kUserPassword);
      if (!user) return user.error();
      link.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto password = Unescape(info.substr(colon + 1), Mode::kUserPassword);
        if (!password) return password.error();
        link.password = std::move(*password);
        link.hasPassword = true;
      }
      authority = authority.substr(at + 1);
    }
    if (Error e = ParseHost(authority, link)) return e;
  }
  link.rawPath = std::string(rest);
  // A bad escape in the path fails the whole link, unlike one in the query, which is stored as
  // written.
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  link.path = std::move(*path);
  return link;
}

std::string ReferenceString(const Link& link) {
  // This is the fallback for when rawPath no longer matches, as after a caller has changed path
  // alone. The query is copied as it stands, and the fragment is escaped anew because only its
  // decoded form is kept.
  std::string out = Escape(link.path, Mode::kPath);
  // The written form when it decodes to the same path (it may escape more than needed).
  if (auto again = Unescape(link.rawPath, Mode::kPath); again && *again == link.path) out = link.rawPath;
  if (!link.rawQuery.empty()) {
    out.push_back('?');
    out += link.rawQuery;
  }
  if (!link.fragment.empty()) {
    out.push_back('#');
    out += Escape(link.fragment, Mode::kFragment);
  }
  return out;
}

}  // namespace core::convert
