/*
 * Takes the input as a SOCKS address in four ways: two stream readers, the in-memory split and the
 * text parser. What parses is also formatted.
 */
#include <array>

#include "core/transport/socks5/socks5.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzzing::InputConn>(data, size);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    std::array<uint8_t, core::socks5::MaxAddrLen> buf{};
    auto r = co_await core::socks5::ReadAddr(*conn, std::span(buf));
    if (!r.err) (void)core::socks5::AddrString(r.addr);
    // The first reader has advanced its connection's offset, so the second needs a fresh one to
    // start at byte 0.
    auto again = std::make_shared<fuzzing::InputConn>(data, size);
    auto a0 = co_await core::socks5::ReadAddr0(*again);
    if (a0) (void)a0->String(), (void)a0->UDPAddr();
  });
  auto split = core::socks5::SplitAddr(std::span(data, size));
  if (!split.empty()) (void)core::socks5::AddrString(split);
  (void)core::socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
