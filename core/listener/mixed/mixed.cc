#include "core/listener/mixed/mixed.h"

#include <mutex>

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
  ConnHandler other = CurrentHTTPHandler();
  if (!other) other = http::HandleConn;
  return socks::Dispatch(std::move(conn), std::move(tunnel), std::move(store), std::move(additions),
                         std::move(other));
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& config,
                                                          constant::TunnelPtr tunnel, Additions additions) {
  auto front = OpenFront(config, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", HandleConn);
  if (!front) return front.error();
  return std::make_shared<Listener>(*front);
}

}  // namespace core::listener::mixed
