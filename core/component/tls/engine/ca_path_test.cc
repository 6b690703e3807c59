// The trust cases of core/component/ca/tls_test.cc, compiled into this binary, run
// with the engine's client in place of the OpenSSL layer's: the same store, pins,
// network-time clock, client certificates and refusals give the same texts.
#include <gtest/gtest.h>

#include <vector>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/tls/engine/conn.h"

namespace core::tls::engine {
namespace {
namespace rt = core::runtime;

Error EngineClient(int port, std::shared_ptr<const ca::TLSConfig> cfg) {
  return rt::RunSync([](int port, std::shared_ptr<const ca::TLSConfig> cfg) -> rt::awaitable<Error> {
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                             static_cast<uint16_t>(port)});
    if (!raw.ok()) co_return raw.error();
    (*raw)->SetDeadline(clock::Now() + std::chrono::seconds(30));
    auto c = co_await Client(Background(), *raw, cfg);
    if (!c.ok()) {
      (*raw)->Close();
      co_return c.error();
    }
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    auto w = co_await (*c)->Write(ping);
    Error err = w.err;
    // Until the server closes, so that it has read everything first.
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (r.err) break;
    }
    (*c)->Close();
    co_return err;
  }(port, std::move(cfg)));
}

class EnginePath : public ::testing::Environment {
 public:
  void SetUp() override { catest::SetLoopbackClient("engine", EngineClient); }
};
[[maybe_unused]] ::testing::Environment* const kEnginePath = ::testing::AddGlobalTestEnvironment(new EnginePath);

}  // namespace
}  // namespace core::tls::engine
