// The start-up record of the HTTP, SOCKS and mixed listeners, with its REALITY part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/component/auth/auth.h"

namespace core::listener::config {

// The rate limit of REALITY fallback traffic in one direction.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// The REALITY settings of a listener front; a private key switches it on.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;  // "host:port"
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
};

}  // namespace core::listener::config
