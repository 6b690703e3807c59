// gRPC tunnel messages as either side reads them: headers, varints and
// payloads in pieces of any size.
#include <cstring>
#include <string>

#include "core/transport/gun/gun.h"
#include "fuzz/plugins/read_loop.h"

namespace {

// Runs the input, minus its first two bytes, through a gun connection over an in-memory carrier
// until a read fails. The first byte sets the most one carrier read gives, the second the size
// handed to the read loop. Writes succeed and are dropped.
class InputCarrier final : public core::gun::Carrier {
 public:
  InputCarrier(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    // Tested before the copy, so a read into a non-empty span gives at least one byte or the end.
    if (off_ == in_.size()) co_return core::network::IOResult{0, core::ErrEOF};
    const size_t n = std::min({p.size(), piece_, in_.size() - off_});
    std::memcpy(p.data(), in_.data() + off_, n);
    off_ += n;
    co_return core::network::IOResult{n, {}};
  }
  core::network::awaitable<core::Error> Write(std::span<const uint8_t>) override { co_return core::Error(); }
  void Close() override {}

 private:
  std::string in_;
  size_t off_ = 0;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The added 1 keeps the piece above zero: byte 0 gives 1, byte 255 gives 9436.
  auto carrier = std::make_shared<InputCarrier>(std::string(reinterpret_cast<const char*>(data + 2), size - 2),
                                                1 + data[0] * 37u);
  auto c = core::gun::NewConn(carrier, nullptr, nullptr);
  fuzzing::RunOnce([&]() { return fuzzing::ReadUntilError(c, 1 + data[1] * 67u); });
  return 0;
}
