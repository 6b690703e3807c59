// The core updater's readers of what a channel serves: the version text, the version
// comparison and the digest file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/component/updater/core_updater.h"

using namespace core::component::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = ParseVersionText(in)) {
    (void)IsNewerVersion(*v, "1.10.0");
    (void)IsNewerVersion("1.10.0", *v);
  }
  const size_t cut = in.find('|');
  if (cut != std::string_view::npos) (void)IsNewerVersion(in.substr(0, cut), in.substr(cut + 1));
  (void)ParseDigestFile(in, "pendrel-linux-amd64-v1-1.10.1.gz");
  if (size >= 64) (void)VerifyEd25519(std::string(64, 'a'), in.substr(64), in.substr(0, 64));
  return 0;
}
