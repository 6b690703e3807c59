// The head of a control stream through the SETTINGS peek; a whole frame is then
// rewritten with extra entries, which the peek must read back along with the
// entries it had, and the bytes after the frame must be kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/http3/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::http3;
  ByteView in(data, size);
  SettingsError err;
  auto p = PeekControlSettings(in, &err);
  if (!p) return 0;
  if (p->consumed > size) std::abort();
  SettingsList extra = {{630, 1}, {kSettingsH3Datagram, 1}};
  Bytes out;
  auto n = RewriteControlSettings(in, extra, out);
  if (!n || *n != size) std::abort();
  SettingsError err2;
  auto q = PeekControlSettings(out, &err2);
  if (!q) std::abort();
  for (const auto& [id, v] : extra) {
    if (SettingValue(q->entries, id) != v) std::abort();
  }
  for (const auto& [id, v] : p->entries) {
    bool replaced = id == 630 || id == kSettingsH3Datagram;
    if (!replaced && SettingValue(q->entries, id) != v) std::abort();
  }
  if (out.size() - q->consumed != size - p->consumed) std::abort();
  for (size_t i = 0; i < size - p->consumed; ++i) {
    if (out[q->consumed + i] != data[p->consumed + i]) std::abort();
  }
  return 0;
}
