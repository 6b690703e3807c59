// Archive bytes through the dashboard unpacker and the core package's two unpackers,
// each into a fresh folder inside a fenced one: whatever the input, nothing may be
// written beside the target folder.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/component/updater/archive.h"

using namespace core::component::updater;

namespace {
std::string Fence() {
  static std::string fence = [] {
    char tmpl[] = "/tmp/unpack-fuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return fence;
}

// The fence must hold nothing but the target folder.
void CheckFence(const std::string& fence) {
  for (const auto& e : std::filesystem::directory_iterator(fence)) {
    if (e.path().filename() != "out") {
      std::fprintf(stderr, "written outside the target: %s\n", e.path().c_str());
      std::abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string fence = Fence();
  const std::string out = fence + "/out";
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ExtractLimits limits;
  limits.maxBytes = 1 << 20;
  limits.maxEntries = 256;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    switch ((data[0] + round) % 3) {
      case 0:
        (void)Extract(bytes, out, limits);
        break;
      case 1:
        (void)UnpackZipFirst(bytes, out, 0644, 1 << 20);
        break;
      default:
        (void)UnpackGzip(bytes, out, "fallback", 0644, 1 << 20);
        break;
    }
    CheckFence(fence);
  }
  std::filesystem::remove_all(out);
  return 0;
}
