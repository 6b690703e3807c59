#include "core/listener/mixed/mixed.h"

#include "core/common/runtime/runtime.h"
#include "core/listener/http/http.h"

namespace core::listener::mixed {
using network::awaitable;

awaitable<void> HandleConn(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                           Additions additions) {
  return socks::Dispatch(std::move(conn), std::move(tunnel), std::move(store), std::move(additions), http::HandleConn);
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& config,
                                                          constant::InboundHandlerPtr tunnel, Additions additions,
                                                          ConnHandler httpHandler) {
  ConnHandler handle = HandleConn;
  if (httpHandler) {
    handle = [http = std::move(httpHandler)](network::ConnPtr conn, constant::InboundHandlerPtr tunnel,
                                             auth::AuthStorePtr store, Additions additions) {
      return socks::Dispatch(std::move(conn), std::move(tunnel), std::move(store), std::move(additions), http);
    };
  }
  auto front = OpenFront(config, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", std::move(handle));
  if (!front) return front.error();
  return std::make_shared<Listener>(*front);
}

}  // namespace core::listener::mixed
