// Absolute http and https URLs as the core's HTTP client uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::httpclient {

struct URL {
  std::string scheme;  // "http" or "https", lower case
  std::string user;
  std::string password;
  bool hasUser = false;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  bool explicitPort = false;
  std::string path;   // starts with "/"; percent-encoding kept as written
  std::string query;  // without "?"

  // The request target: path and query.
  std::string Target() const;
  // "host:port", IPv6 literals in brackets.
  std::string HostPort() const;
  // The Host header: host, with the port when it is not the scheme's default.
  std::string HostHeader() const;
  // The text form without user information and without the query, for errors and logs.
  std::string Redacted() const;
  // The full text form (with user information and query).
  std::string String() const;
  // Resolves a Location value against this URL.
  Result<URL> Resolve(std::string_view ref) const;
};

// Parses an absolute URL of scheme http or https. Error texts never carry the user
// information or the query of the given text.
Result<URL> ParseURL(std::string_view text);

}  // namespace core::httpclient
