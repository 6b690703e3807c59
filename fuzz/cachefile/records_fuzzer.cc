// The cache file's MessagePack records as read back from the file (which another
// program or damage may have written): the first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/component/profile/cachefile/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] & 1) {
    core::cachefile::EtagWithHash e;
    if (!core::cachefile::DecodeEtagWithHash(body, e)) {
      // What decodes whole encodes again and decodes to the same record.
      const std::string again = core::cachefile::EncodeEtagWithHash(e);
      core::cachefile::EtagWithHash back;
      if (core::cachefile::DecodeEtagWithHash({reinterpret_cast<const uint8_t*>(again.data()), again.size()}, back) ||
          back.ETag != e.ETag || !(back.Hash == e.Hash) || back.Time != e.Time) {
        __builtin_trap();
      }
    }
  } else {
    core::cachefile::StorageData d;
    if (!core::cachefile::DecodeStorageData(body, d)) {
      const std::string again = core::cachefile::EncodeStorageData(d);
      core::cachefile::StorageData back;
      if (core::cachefile::DecodeStorageData({reinterpret_cast<const uint8_t*>(again.data()), again.size()}, back) ||
          back.Data != d.Data || back.Time != d.Time) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
