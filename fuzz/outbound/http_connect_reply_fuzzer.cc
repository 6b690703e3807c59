// The CONNECT exchange of the http outbound over a stream that reads the fuzzer's
// input in short pieces: a connection or an error, never a crash; the bytes behind
// the reply are read back through the returned stream.
#include <vector>

#include "core/adapter/outbound/http.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto http = [] {
    core::outbound::HttpOption o;
    o.Name = "fuzz";
    o.Server = "127.0.0.1";
    o.Port = 8080;
    return *core::outbound::NewHttp(o);
  }();
  auto conn = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, (data[0] % 64) + 1);
  core::constant::Metadata m;
  m.Host = "example.test";
  m.DstPort = 443;
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto r = co_await http->StreamConnContext(core::Background(), conn, m);
    if (!r) co_return;
    std::vector<uint8_t> rest(256);
    for (int i = 0; i < 64; ++i) {
      if ((co_await (*r)->Read(rest)).err) break;
    }
  });
  return 0;
}
