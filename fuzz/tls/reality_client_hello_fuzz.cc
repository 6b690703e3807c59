// The REALITY server's authentication of a ClientHello record: parsing, the key
// share, the sealed session id, time and short id, under a fixed server key.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/listener/reality/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto builder = [] {
    core::listener::reality::Config c;
    c.PrivateKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU";
    c.ShortID = {"", "1234"};
    c.ServerNames = {"www.example.test"};
    return *core::listener::reality::Builder::Build(c, nullptr);
  }();
  auto auth = builder->Authenticate(std::span<const uint8_t>(data, size));
  if (auth.ok) __builtin_trap();  // nothing from outside holds a token under this key
  return 0;
}
