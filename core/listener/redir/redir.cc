/*
 * Binds a TCP socket and starts one accept task that shares ownership of the Listener with the
 * caller. A failed accept ends that task only once Close has raised the closed flag; otherwise it
 * tries again.
 */
#include "core/listener/redir/redir.h"

#include "core/adapter/inbound/listen.h"
#include "core/common/runtime/runtime.h"

namespace core::listener::redir {

std::string Listener::Address() const {
  auto a = listener_->Addr();
  return a ? a->String() : std::string();
}

Error Listener::Close() {
  // The flag is raised before the socket closes, so the accept that this close breaks already sees
  // it.
  closed_.store(true);
  return listener_->Close();
}

namespace {

runtime::awaitable<void> acceptLoop(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Socket()->Accept();
    if (!c) {
      if (l->Closed()) co_return;
      continue;
    }
    // No original destination to be had: the connection ends here.
    (*c)->Close();
  }
}

}  // namespace

Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr tunnel, std::vector<inbound::Addition> additions) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName("DEFAULT-REDIR"));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  (void)tunnel;
  auto socket = inbound::Listen("tcp", addr);
  if (!socket) return socket.error();
  auto l = std::make_shared<Listener>(*socket, addr);
  runtime::Spawn(acceptLoop(l));
  return l;
}

}  // namespace core::listener::redir
