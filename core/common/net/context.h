// Handshakes bound to a context: SetupContextForConn closes a connection when
// the context ends during a handshake, and handleContextListener runs one
// handshake per accepted connection concurrently before Accept hands it out.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/common/network/conn.h"
#include "core/common/once/once.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"

namespace core::net {

// Ends the watch of SetupContextForConn. Call it once, on every exit of the
// handshake, with the handshake's error variable (or null): when the context
// ended meanwhile it waits until the connection has been closed and replaces
// the error with the context's.
using ContextDoneFunc = std::function<network::awaitable<void>(Error* err)>;

// Closes conn as soon as ctx ends, until the returned function is called.
//
//   auto done = SetupContextForConn(ctx, conn);
//   Error err = co_await Handshake(conn);
//   co_await done(&err);   // err is ctx.Err() when ctx cut the handshake short
ContextDoneFunc SetupContextForConn(Context ctx, network::ConnPtr conn);

// The handshake of an accepted connection: the connection to hand out, or an
// error (the raw connection is then closed).
using HandleFunc = std::function<network::awaitable<Result<network::ConnPtr>>(Context ctx, network::ConnPtr raw)>;
// Receives what a handshake threw.
using PanicLogFunc = std::function<void(std::exception_ptr)>;

class handleContextListener final : public network::Listener,
                                    public std::enable_shared_from_this<handleContextListener> {
 public:
  handleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle, PanicLogFunc panicLog);
  ~handleContextListener() override;

  // The next handled connection, in the order the handshakes finish. The
  // first call starts the accept loop on the caller's executor.
  network::awaitable<Result<network::ConnPtr>> Accept() override;
  // Ends the handshakes' context and closes the wrapped listener; handled
  // connections still waiting for Accept are closed once the loop has ended.
  Error Close() override;
  network::AddrPtr Addr() const override { return listener_->Addr(); }

 private:
  static network::awaitable<void> AcceptLoop(std::shared_ptr<handleContextListener> self);
  static network::awaitable<void> Handle(std::shared_ptr<handleContextListener> self, network::ConnPtr raw);
  static network::awaitable<void> Drain(std::shared_ptr<handleContextListener> self);
  void Report(std::exception_ptr e) const;

  network::ListenerPtr listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<runtime::Channel<network::ConnPtr>> conns_;
  Error err_;  // written before conns_ is closed, read after the close is seen
  once::Once once_;
  std::optional<runtime::Executor> ex_;  // set under once_
  HandleFunc handle_;
  PanicLogFunc panicLog_;
};

network::ListenerPtr NewHandleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle,
                                              PanicLogFunc panicLog = nullptr);

}  // namespace core::net
