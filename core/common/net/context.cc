#include "core/common/net/context.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "core/common/runtime/sync.h"

namespace core::net {
using network::awaitable;
using network::ConnPtr;

namespace {

struct ContextWatch {
  Context ctx;
  std::function<bool()> stop;
  std::shared_ptr<runtime::Event> closed;
  std::atomic<bool> finished{false};
};

awaitable<void> FinishWatch(std::shared_ptr<ContextWatch> w, Error* err) {
  // A second call would wait for a close that never comes.
  if (w->finished.exchange(true)) co_return;
  if (w->stop()) co_return;  // detached before the context ended
  co_await w->closed->Wait();
  if (err != nullptr) {
    if (Error e = w->ctx.Err()) *err = e;
  }
}

}  // namespace

ContextDoneFunc SetupContextForConn(Context ctx, ConnPtr conn) {
  auto w = std::make_shared<ContextWatch>();
  w->ctx = ctx;
  w->closed = std::make_shared<runtime::Event>();
  // The after-function holds the connection and the signal, not the watch, so
  // nothing keeps itself alive.
  w->stop = AfterFunc(ctx, [conn, closed = w->closed] {
    conn->Close();
    closed->Set();
  });
  return [w](Error* err) { return FinishWatch(w, err); };
}

handleContextListener::handleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle,
                                             PanicLogFunc panicLog)
    : listener_(std::move(listener)),
      conns_(std::make_shared<runtime::Channel<ConnPtr>>(0)),
      handle_(std::move(handle)),
      panicLog_(std::move(panicLog)) {
  auto [c, cancel] = WithCancel(std::move(ctx));
  ctx_ = c;
  cancel_ = cancel;
}

handleContextListener::~handleContextListener() { cancel_(); }

void handleContextListener::Report(std::exception_ptr e) const {
  if (panicLog_) panicLog_(e);
}

bool handleContextListener::EndLoop(Error err) {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_) return false;
  ended_ = true;
  err_ = std::move(err);
  conns_->Close();
  return true;
}

Error handleContextListener::StoredErr() {
  std::lock_guard<std::mutex> g(mu_);
  return err_ ? err_ : ErrNetClosing;
}

awaitable<Result<ConnPtr>> handleContextListener::Accept() {
  runtime::Executor ex = co_await boost::asio::this_coro::executor;
  once_.Do([&] {
    ex_ = ex;
    runtime::Spawn(ex, AcceptLoop(shared_from_this()));
  });
  std::optional<ConnPtr> c = co_await conns_->Receive();
  if (c) co_return std::move(*c);
  co_return StoredErr();
}

awaitable<void> handleContextListener::AcceptLoop(std::shared_ptr<handleContextListener> self) {
  for (;;) {
    Result<ConnPtr> raw = co_await self->listener_->Accept();
    if (!raw) {
      self->EndLoop(raw.error());
      co_return;
    }
    bool ended = false;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      ended = self->ended_;
    }
    if (ended) {  // closed meanwhile: this connection goes no further
      (*raw)->Close();
      co_return;
    }
    // A handshake that races a Close finds its context ended and the
    // hand-over closed, and closes its connection.
    runtime::Spawn(*self->ex_, Handle(self, std::move(*raw)));
  }
}

awaitable<void> handleContextListener::Handle(std::shared_ptr<handleContextListener> self, ConnPtr raw) {
  try {
    Result<ConnPtr> c = co_await self->handle_(self->ctx_, raw);
    if (!c || !*c) {
      raw->Close();
      co_return;
    }
    ConnPtr handled = std::move(*c);
    // Taken by Accept, or refused once the loop has ended; then this task
    // closes its connection itself.
    bool taken = co_await self->conns_->Send(handled);
    if (!taken) handled->Close();
  } catch (...) {
    // Reported before the close, so the report is out when the peer sees the end.
    // The connection is not handed out; it is not left open either.
    struct CloseRaw {
      ConnPtr c;
      ~CloseRaw() { c->Close(); }
    } closeRaw{raw};
    self->Report(std::current_exception());
  }
}

Error handleContextListener::Close() {
  cancel_();
  once_.Do([] {});  // an accept loop that has not started never will
  EndLoop(ErrNetClosing);
  return listener_->Close();
}

network::ListenerPtr NewHandleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle,
                                              PanicLogFunc panicLog) {
  return std::make_shared<handleContextListener>(std::move(ctx), std::move(listener), std::move(handle),
                                                 std::move(panicLog));
}

}  // namespace core::net
