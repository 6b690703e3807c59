/*
 * Builds the stores that hand out an authenticator: two shared by the whole process, created on
 * first use, and a fresh one per NewAuthStore call.
 */
#include "core/listener/auth/auth.h"

namespace core::listener::auth {

const AuthStorePtr& GlobalAuthStore() {
  static const AuthStorePtr store = std::make_shared<authStore>();
  return store;
}

const AuthStorePtr& NoAuthStore() {
  static const AuthStorePtr store = std::make_shared<nilAuthStore>();
  return store;
}

AuthStorePtr NewAuthStore(core::auth::AuthenticatorPtr authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

}  // namespace core::listener::auth
