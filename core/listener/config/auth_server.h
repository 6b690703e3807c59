// The start-up record of the HTTP, SOCKS and mixed listeners.
#pragma once

#include <string>

#include "core/component/auth/auth.h"

namespace core::listener::config {

struct AuthServer {
  bool Enable = false;
  std::string Listen;  // "host:port"
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};

}  // namespace core::listener::config
