// The armored file reader: armor, header, stanzas and payload, with an identity
// that matches nothing and one identity text parsed from the input's first line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/component/age/age.h"
#include "core/component/age/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> keys = {
      "AGE-SECRET-KEY-15FDWKVUKJDZ4K3DHJSU68HASMDAQWGJFCNGR5784NCCYVPSPPRNSPN295L"};
  (void)core::age::DecryptBytes(in, keys);
  // The same bytes as a binary file and as identity text.
  auto ids = core::age::ParseIdentities(keys[0]);
  if (ids.ok()) (void)core::age::Decrypt(in, *ids);
  (void)core::age::ParseIdentities(in);
  return 0;
}
