// The stores through which local proxy listeners find the authenticator of
// their users, and the start-up record of the HTTP, SOCKS and mixed listeners.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/component/auth/auth.h"

namespace core::listener::auth {

// Where a listener asks, per connection, which users it admits. No
// authenticator: clients are admitted without credentials.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual core::auth::AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(core::auth::AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// Holds one authenticator; readers see the old or the new one, never a mixture.
class authStore final : public AuthStore {  // NOLINT(readability-identifier-naming)
 public:
  explicit authStore(core::auth::AuthenticatorPtr a = nullptr) : authenticator_(std::move(a)) {}
  core::auth::AuthenticatorPtr Authenticator() const override { return authenticator_.Load(); }
  void SetAuthenticator(core::auth::AuthenticatorPtr a) override { authenticator_.Store(std::move(a)); }

 private:
  atomic::TypedValue<core::auth::AuthenticatorPtr> authenticator_;
};

// Never authenticates.
class nilAuthStore final : public AuthStore {  // NOLINT(readability-identifier-naming)
 public:
  core::auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(core::auth::AuthenticatorPtr) override {}
};

// The store of the classic ports; the control layer replaces its authenticator
// when the configured local users change.
const AuthStorePtr& GlobalAuthStore();
// The store without authenticator (skip-auth clients, named inbounds with an
// empty users list).
const AuthStorePtr& NoAuthStore();
// A store of a named inbound's own users.
AuthStorePtr NewAuthStore(core::auth::AuthenticatorPtr authenticator);

// The REALITY settings of a listener front; a private key switches it on.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::string Proxy;
};

// How the HTTP, SOCKS and mixed listeners open their port.
struct AuthServer {
  bool Enable = false;
  std::string Listen;  // host:port
  AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  auth::RealityConfig RealityConfig;
};

}  // namespace core::listener::auth
