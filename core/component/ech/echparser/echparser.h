// ECH configuration lists in the form that DNS HTTPS records and TLS carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::echparser {

inline constexpr uint16_t kECHVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::string Data;
};

struct ECHConfig {
  std::string raw;  // this configuration's bytes, 4-byte header included
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::string PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::string PublicName;
  std::vector<ECHExtension> Extensions;
};

// The error of a configuration that does not parse; Field names the field (may be empty).
struct EchConfigErr : ErrorDetail {
  explicit EchConfigErr(std::string field);
  std::string Field;
};

struct ParsedECHConfig {
  bool skip = false;  // a version other than kECHVersion, passed over
  ECHConfig config;
};

// One configuration from the start of `enc`, which runs to the end of the list.
Result<ParsedECHConfig> ParseECHConfig(std::string_view enc);

// The configurations of a list that this version understands, in list order.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::string_view data);

}  // namespace core::echparser
