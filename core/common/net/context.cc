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

awaitable<Result<ConnPtr>> handleContextListener::Accept() {
  runtime::Executor ex = co_await boost::asio::this_coro::executor;
  once_.Do([&] {
    ex_ = ex;
    runtime::Spawn(ex, AcceptLoop(shared_from_this()));
  });
  std::optional<ConnPtr> c = co_await conns_->Receive();
  if (c) co_return std::move(*c);
  co_return err_ ? err_ : ErrNetClosing;
}

awaitable<void> handleContextListener::AcceptLoop(std::shared_ptr<handleContextListener> self) {
  for (;;) {
    Result<ConnPtr> raw = co_await self->listener_->Accept();
    if (!raw) {
      self->err_ = raw.error();
      self->conns_->Close();
      co_return;
    }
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

awaitable<void> handleContextListener::Drain(std::shared_ptr<handleContextListener> self) {
  while (std::optional<ConnPtr> c = co_await self->conns_->Receive()) {
    try {
      (*c)->Close();
    } catch (...) {
      self->Report(std::current_exception());
    }
  }
}

Error handleContextListener::Close() {
  cancel_();
  bool started = true;
  once_.Do([&] {
    started = false;
    err_ = ErrNetClosing;
    conns_->Close();
  });
  Error e = listener_->Close();
  // The loop ends once the wrapped listener's Accept fails; connections whose
  // handshakes finish before that are taken and closed here.
  if (started) runtime::Spawn(*ex_, Drain(shared_from_this()));
  return e;
}

network::ListenerPtr NewHandleContextListener(Context ctx, network::ListenerPtr listener, HandleFunc handle,
                                              PanicLogFunc panicLog) {
  return std::make_shared<handleContextListener>(std::move(ctx), std::move(listener), std::move(handle),
                                                 std::move(panicLog));
}

}  // namespace core::net
