// The stores through which local proxy listeners find the authenticator of
// their users, and the start-up record of the HTTP, SOCKS and mixed listeners
// with its REALITY part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/component/auth/auth.h"
#include "core/component/auth/authenticator.h"
#include "core/listener/config/auth_server.h"

namespace core::listener::auth {

// The store interface is the authenticator package's; this package holds the
// stores themselves. Its names are visible here too, so that `auth::` means
// the same inside the listener tree whichever of the two a file has in view.
using core::auth::AuthenticatorPtr;
using core::auth::AuthStore;
using core::auth::AuthStorePtr;
using core::auth::NewAuthenticator;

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

// The start-up record of the HTTP, SOCKS and mixed listeners.
using config::AuthServer;
using config::RealityConfig;

}  // namespace core::listener::auth
