// The ECH server's side of an outer ClientHello: the ECH extension read, the key
// chosen by config id, trial decryption under a fixed key, and the inner hello
// expanded when it opens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/component/ech/ech.h"
#include "core/component/tls/engine/ech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<core::ca::EncryptedClientHelloKey> keys = [] {
    auto k = core::ech::GenerateECHKey("public.test");
    return std::vector<core::ca::EncryptedClientHelloKey>{*k};
  }();
  core::tls::engine::ByteView in(data, size);
  auto r = core::tls::engine::ServerDecryptECH(in, keys);
  if (r.ok() && r->accepted) __builtin_trap();  // nothing from outside holds the key
  return 0;
}
