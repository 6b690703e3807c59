// Local-user checks for inbound handshakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whether the user name and password are accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // The configured user names.
  virtual std::vector<std::string> Users() const = 0;
};

// Accepts every user name and password; has no users. One shared instance.
class AlwaysValid final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

const Authenticator& AlwaysValidAuthenticator();

// How handshakes hold an authenticator: a reload may replace the caller's
// while a slow client keeps a handshake open.
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where a listener takes its authenticator from, once per connection.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current authenticator; null: no authentication is asked.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

}  // namespace core::auth
