// A VLESS encryption client hello, cut anywhere, against the server handshake of
// four instances (X25519, ML-KEM-768 and a chain of both; native, xorpub and random;
// tickets on and off). Every failure is an error, never a crash or a read beyond
// the bounds; a handshake that passes leaves a connection whose reads stay in bounds.
//
// Input: [instance (low 2 bits); bits 2-4: most bytes per read of the input, less
// one, x 64] [client bytes]
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/transport/vless/encryption/handshake.h"
#include "fuzz/socks/fuzz_conn.h"

namespace {

namespace enc = core::vless::encryption;

std::string B64URL(const std::vector<uint8_t>& b) {
  return core::utils::EncodeRawURLBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

std::shared_ptr<enc::ServerInstance> Make(const std::string& v) {
  auto s = enc::NewServer(v);
  if (!s.ok() || !*s) __builtin_trap();
  return *s;
}

const std::vector<std::shared_ptr<enc::ServerInstance>>& Instances() {
  static const auto* all = [] {
    const std::string x = B64URL(std::vector<uint8_t>(32, 0x11));
    const std::string m = B64URL(std::vector<uint8_t>(64, 0x22));
    const std::string pad = ".100-35-40.0-0-0";  // no pauses
    auto* v = new std::vector<std::shared_ptr<enc::ServerInstance>>{
        Make("mlkem768x25519plus.native.600." + x + pad),
        Make("mlkem768x25519plus.xorpub.600-900s." + m + pad),
        Make("mlkem768x25519plus.random.0." + x + "." + m + pad),
        Make("mlkem768x25519plus.native.600." + m + "." + x + pad),
    };
    return v;
  }();
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto server = Instances()[data[0] & 3];
  const size_t maxRead = 1 + ((data[0] >> 2) & 7) * 64;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto in = std::make_shared<fuzzing::InputConn>(owned, maxRead);
  core::runtime::RunSync([](std::shared_ptr<enc::ServerInstance> s, core::network::ConnPtr in,
                            size_t total) -> core::network::awaitable<void> {
    std::vector<uint8_t> seen;
    auto c = co_await s->Handshake(in, &seen);
    if (seen.size() > total) __builtin_trap();
    if (!c.ok()) co_return;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 100; i++) {
      auto r = co_await (*c)->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      if (r.err) break;
    }
  }(server, in, size - 1));
  return 0;
}
