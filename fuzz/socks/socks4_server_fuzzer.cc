/*
 * Runs the SOCKS4 server handshake on the input, served in short reads, and discards the result.
 */
#include "core/transport/socks4/socks4.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzzing::InputConn>(data, size);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto r = co_await core::socks4::ServerHandshake(conn, nullptr);
    (void)r;
  });
  return 0;
}
