/*
 * Hands out one shared accept-everything authenticator, constructed on the first call.
 */
#include "core/component/auth/auth.h"

namespace core::auth {

const Authenticator& AlwaysValidAuthenticator() {
  static const AlwaysValid alwaysValid;
  return alwaysValid;
}

}  // namespace core::auth
