#include "core/listener/mixed/mixed.h"

#include <mutex>

#include "core/common/net/bufio.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/http/http.h"

namespace core::listener::mixed {
using network::awaitable;

namespace {
struct Hook {
  std::mutex mu;
  ConnHandler handler;
};
Hook& HTTPHook() {
  static auto* h = new Hook();
  return *h;
}
ConnHandler CurrentHTTPHandler() {
  auto& h = HTTPHook();
  std::lock_guard lock(h.mu);
  return h.handler;
}
}  // namespace

void SetHTTPHandler(ConnHandler handler) {
  auto& h = HTTPHook();
  std::lock_guard lock(h.mu);
  h.handler = std::move(handler);
}

awaitable<void> HandleConn(network::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           Additions additions) {
  auto buffered = net::NewBufferedConn(std::move(conn));
  auto head = co_await buffered->Peek(1);
  if (!head) {
    buffered->Close();
    co_return;
  }
  const uint8_t first = (*head)[0];
  if (first == 4) {
    co_await socks::HandleSocks4(buffered, std::move(tunnel), std::move(store), std::move(additions));
  } else if (first == 5) {
    co_await socks::HandleSocks5(buffered, std::move(tunnel), std::move(store), std::move(additions));
  } else if (ConnHandler other = CurrentHTTPHandler()) {
    co_await other(buffered, std::move(tunnel), std::move(store), std::move(additions));
  } else {
    co_await http::HandleConn(buffered, std::move(tunnel), std::move(store), std::move(additions));
  }
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& config,
                                                          constant::TunnelPtr tunnel, Additions additions) {
  auto front = OpenFront(config, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", HandleConn);
  if (!front) return front.error();
  return std::make_shared<Listener>(*front);
}

}  // namespace core::listener::mixed
