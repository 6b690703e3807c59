// Handshakes bound to a context: SetupContextForConn closes a connection when
// the context ends during a handshake, and handleContextListener runs one
// handshake per accepted connection concurrently before Accept hands it out.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
  // Ends the handshakes' context, ends the accept loop (from here on nothing
  // is handed over; a connection the wrapped listener still returns is
  // closed) and closes the wrapped listener.
  // Handled connections still waiting for Accept are closed, each by its own
  // handshake task. Accept then reports the close at once.
  Error Close() override;
  network::AddrPtr Addr() const override { return listener_->Addr(); }

 private:
  static network::awaitable<void> AcceptLoop(std::shared_ptr<handleContextListener> self);
  static network::awaitable<void> Handle(std::shared_ptr<handleContextListener> self, network::ConnPtr raw);
  void Report(std::exception_ptr e) const;
  // Ends the loop: stores the error Accept reports and closes the hand-over.
  // False when it had ended already.
  bool EndLoop(Error err);
  Error StoredErr();

  network::ListenerPtr listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<runtime::Channel<network::ConnPtr>> conns_;
  std::mutex mu_;  // guards err_ and ended_, never held across a wait
  Error err_;
  bool ended_ = false;  // the accept loop has ended (or never starts)
  once::Once once_;
  std::optional<runtime::Executor> ex_;  // set under once_
  HandleFunc handle_;
  PanicLogFunc panicLog_;
};

network::ListenerPtr NewHandleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle,
                                              PanicLogFunc panicLog = nullptr);

}  // namespace core::net
