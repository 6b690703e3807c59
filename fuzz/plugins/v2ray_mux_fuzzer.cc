// The v2ray-plugin mux reader on any server bytes.
#include "core/transport/v2ray-plugin/v2ray_plugin.h"
#include "fuzz/plugins/read_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t bufSize = 1 + data[1] * 67u;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  // The shift drops bit 0, so first bytes 6 and 7 both give 1 + 3 * 97 = 292; the added 1 keeps
  // the limit above zero.
  auto in = std::make_shared<fuzzing::InputConn>(owned, 1 + (data[0] >> 1) * 97u);
  auto c = core::v2rayplugin::NewMux(in);
  fuzzing::RunOnce([&]() { return fuzzing::ReadUntilError(c, bufSize); });
  return 0;
}
