/*
 * Runs the SOCKS5 server handshake on the input, with or without an authenticator. The byte whose
 * low bit decides this is still read as handshake data.
 */
#include "core/transport/socks5/socks5.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto users = std::make_shared<const core::auth::AlwaysValid>();
  bool withAuth = size > 0 && (data[0] & 1);
  auto conn = std::make_shared<fuzzing::InputConn>(data, size);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto r = co_await core::socks5::ServerHandshake(conn, withAuth ? users : nullptr);
    (void)r.target.String();
  });
  return 0;
}
