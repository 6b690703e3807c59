// The local users' authenticator: names and passwords from the configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/component/auth/auth.h"

namespace core::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

// An authenticator over the users (a later entry of a name replaces the
// earlier password; Users lists every entry in order). Null for an empty list:
// no authentication is asked. Passwords are compared in constant time.
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace core::auth
