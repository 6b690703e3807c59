#include "core/listener/mixed/mixed.h"

#include <mutex>

#include "core/common/net/bufio.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/socks/socks.h"

namespace core::listener::mixed {
using network::awaitable;

namespace {
struct Hook {
  std::mutex mu;
  front::ConnHandler handler;
};
Hook& HTTPHook() {
  static auto* h = new Hook();
  return *h;
}
front::ConnHandler CurrentHTTPHandler() {
  auto& h = HTTPHook();
  std::lock_guard lock(h.mu);
  return h.handler;
}
}  // namespace

void SetHTTPHandler(front::ConnHandler handler) {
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
  } else if (front::ConnHandler http = CurrentHTTPHandler()) {
    co_await http(buffered, std::move(tunnel), std::move(store), std::move(additions));
  } else {
    buffered->Close();
  }
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& config,
                                                          constant::TunnelPtr tunnel, Additions additions) {
  auto opened = front::Open(config, "DEFAULT-MIXED", std::move(additions));
  if (!opened) return opened.error();
  auto l = std::make_shared<Listener>(opened->listener, config.Listen);
  runtime::Spawn(runtime::MakeStrand(),
                 front::AcceptLoop(opened->listener, l->closed_, opened->classic, config.AuthStore, std::move(tunnel),
                                   std::move(opened->additions), HandleConn));
  return l;
}

std::string Listener::Address() const { return listener_->Addr() ? listener_->Addr()->String() : ""; }

Error Listener::Close() {
  closed_->store(true);
  return listener_->Close();
}

}  // namespace core::listener::mixed
