// The one reader of share-link and server URLs: scheme://userinfo@host:port/path?query#fragment.
// It follows the usual URL rules (percent-escapes, bracketed IPv6 hosts, a port of digits
// only) but accepts any scheme text before "://".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::convert {

// Query parameters in the order given; a key may repeat.
class Values {
 public:
  // The first value of the key, "" when absent.
  std::string Get(std::string_view key) const;
  // Every value of the key, in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void Del(std::string_view key);
  bool Empty() const { return pairs_.empty(); }
  // "a=1&b=2" with the keys in ascending order (values of one key in their order),
  // every key and value query-escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads "k=v&k2=v2": "+" is a space, percent-escapes are decoded. A pair with a bad
// escape or a ";" in its key is left out and the first such problem is returned as the
// error beside what did parse.
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view text);

// Escapes a text for a query key or value ("+" for a space).
std::string QueryEscape(std::string_view s);

struct Link {
  std::string scheme;    // as written (not lower-cased)
  bool hasUser = false;  // an "@" in the authority
  bool hasPassword = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string rawHost;   // the authority's host and port as written ("[::1]:443")
  std::string host;      // decoded, without IPv6 brackets and without the port
  std::string port;      // the digits after the last ":" of the authority ("" without)
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded

  // The user information in its percent-encoded text form ("user" or "user:password"),
  // "" without user information.
  std::string UserInfo() const;
  // The first query value of the key ("" when absent) and the parsed query.
  Values Query() const { return ParseQuery(rawQuery).values; }
};

// Parses a URL. With "://" the text after it is the authority, path, query and fragment;
// without it the text is a reference: a path with optional query and fragment. Errors
// never quote the text (callers that may quote it add it themselves).
Result<Link> ParseLink(std::string_view text);

// The path, query and fragment as a reference text: the path escaped where it must be.
std::string ReferenceString(const Link& link);

}  // namespace core::convert
