// The two records the cache file keeps as MessagePack maps: the download validator of
// a URL and a dashboard's stored value. Both decode field by field; a failure leaves
// the fields decoded before it in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/component/resource/vehicle.h"

namespace core::cachefile {

using resource::EtagWithHash;

struct StorageData {
  std::optional<std::vector<uint8_t>> Data;  // absent: nil
  clock::WallTime Time{};
};

// {"Hash": bin, "ETag": str, "Time": timestamp}.
std::string EncodeEtagWithHash(const EtagWithHash& v);
Error DecodeEtagWithHash(std::span<const uint8_t> b, EtagWithHash& out);
// {"Data": bin or nil, "Time": timestamp}.
std::string EncodeStorageData(const StorageData& v);
Error DecodeStorageData(std::span<const uint8_t> b, StorageData& out);

}  // namespace core::cachefile
