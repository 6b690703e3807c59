// Template part of socket.h.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::network {

using AsTupleToken = decltype(boost::asio::as_tuple(boost::asio::use_awaitable));

template <class Socket>
SocketCore<Socket>::SocketCore(Socket s) : socket_(std::move(s)) {
  // A socket its opener already made non-blocking (and told asio so) needs no
  // FIONBIO here.
  if (socket_.non_blocking()) return;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

template <class Socket>
SocketCore<Socket>::~SocketCore() {
  std::lock_guard<std::mutex> g(mu_);
  if (self_) *self_ = nullptr;
  for (auto& d : dl_) d.timer.Stop();
}

template <class Socket>
Error SocketCore<Socket>::AdmitLocked(Dir d) {
  if (closed_) return ErrNetClosing;
  if (!IsZero(dl_[d].at) && clock::Now() >= dl_[d].at) return ErrDeadlineExceeded;
  return Error();
}

template <class Socket>
void SocketCore<Socket>::ArmLocked(Dir d) {
  Deadline& dl = dl_[d];
  dl.timer.Stop();
  uint64_t gen = ++dl.gen;
  // Most sockets never arm a deadline: the handle is made for the first one.
  if (!self_) self_ = std::make_shared<SocketCore*>(this);
  std::weak_ptr<SocketCore*> weak = self_;
  // On the process clock, so that a fake clock in tests moves deadlines too.
  // The callback runs without any of our locks held and only cancels.
  dl.timer = clock::Default().ScheduleAtWall(dl.at, [weak, d, gen] {
    auto holder = weak.lock();
    if (!holder) return;
    SocketCore* self = *holder;
    if (self == nullptr) return;
    std::lock_guard<std::mutex> g(self->mu_);
    Deadline& dl = self->dl_[d];
    if (dl.gen != gen || self->closed_ || dl.pending == 0 || IsZero(dl.at)) return;
    if (clock::Now() >= dl.at) {
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    } else {
      self->ArmLocked(d);  // the wall clock was set back meanwhile
    }
  });
}

template <class Socket>
void SocketCore<Socket>::DisarmLocked(Dir d) {
  dl_[d].gen++;
  dl_[d].timer.Stop();
}

template <class Socket>
template <class Init, class Then>
auto SocketCore<Socket>::OpThen(Dir d, Init init, Then then) -> awaitable<decltype(then(OpResult{}))> {
  namespace asio = boost::asio;
  AsTupleToken tupleToken = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (Error e = AdmitLocked(d)) co_return then(OpResult{{}, 0, e});
    }
    auto [ec, n] = co_await asio::async_initiate<AsTupleToken,
                                                 void(boost::system::error_code, size_t)>(
        [this, d, &init](auto handler) {
          std::unique_lock<std::mutex> g(mu_);
          if (closed_) {
            g.unlock();
            auto ex = asio::get_associated_executor(handler, socket_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(asio::error::operation_aborted, size_t{0});
            });
            return;
          }
          Deadline& dl = dl_[d];
          if (dl.pending++ == 0 && !IsZero(dl.at)) ArmLocked(d);
          init(socket_, std::move(handler));
        },
        tupleToken);
    std::lock_guard<std::mutex> g(mu_);
    Deadline& dl = dl_[d];
    if (--dl.pending == 0 && !IsZero(dl.at)) DisarmLocked(d);
    if (ec == asio::error::operation_aborted && n == 0) {
      if (closed_) co_return then(OpResult{ec, 0, ErrNetClosing});
      if (!IsZero(dl.at) && clock::Now() >= dl.at) co_return then(OpResult{ec, 0, ErrDeadlineExceeded});
      continue;  // cancelled for the other direction's deadline
    }
    co_return then(OpResult{ec, n, Error()});
  }
}

// One operation of OpThenNoFrame: started under the lock, and started again
// when it was cancelled for the other direction's deadline. It runs where the
// awaiting handler would (its executor, allocator and cancellation slot).
template <class Socket>
template <class Init, class Then, class Handler>
struct SocketCore<Socket>::Retrying {
  using Result = decltype(std::declval<Then&>()(OpResult{}));
  SocketCore* core;
  Dir d;
  Init init;
  Then then;
  Handler handler;

  using executor_type = boost::asio::associated_executor_t<Handler, typename Socket::executor_type>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler, core->socket_.get_executor());
  }
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler);
  }

  // Under the core's lock: admits and starts the operation, or ends it.
  static void Start(Retrying self, std::unique_lock<std::mutex>& g) {
    SocketCore* c = self.core;
    if (Error e = c->AdmitLocked(self.d)) {
      // Closed or past the deadline: reported where the awaiting task runs.
      g.unlock();
      auto ex = self.get_executor();
      boost::asio::post(ex, [s = std::move(self), e]() mutable {
        std::move(s.handler)(s.then(OpResult{{}, 0, e}));
      });
      return;
    }
    Deadline& dl = c->dl_[self.d];
    if (dl.pending++ == 0 && !IsZero(dl.at)) c->ArmLocked(self.d);
    Init init = self.init;  // the handler takes self's own
    init(c->socket_, std::move(self));
  }

  void operator()(boost::system::error_code ec, size_t n) {
    std::unique_lock<std::mutex> g(core->mu_);
    Deadline& dl = core->dl_[d];
    if (--dl.pending == 0 && !IsZero(dl.at)) core->DisarmLocked(d);
    if (ec == boost::asio::error::operation_aborted && n == 0) {
      Error why;
      if (core->closed_) {
        why = ErrNetClosing;
      } else if (!IsZero(dl.at) && clock::Now() >= dl.at) {
        why = ErrDeadlineExceeded;
      } else {
        Start(std::move(*this), g);  // cancelled for the other direction's deadline
        return;
      }
      g.unlock();
      std::move(handler)(then(OpResult{ec, 0, why}));
      return;
    }
    g.unlock();
    std::move(handler)(then(OpResult{ec, n, Error()}));
  }
};

template <class Socket>
template <class Init, class Then>
auto SocketCore<Socket>::OpThenNoFrame(Dir d, Init init, Then then) -> awaitable<decltype(then(OpResult{}))> {
  namespace asio = boost::asio;
  using Result = decltype(then(OpResult{}));
  auto initiation = [this, d, init = std::move(init), then = std::move(then)](auto handler) mutable {
    using Op = Retrying<Init, Then, std::decay_t<decltype(handler)>>;
    std::unique_lock<std::mutex> g(mu_);
    Op::Start(Op{this, d, std::move(init), std::move(then), std::move(handler)}, g);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                           asio::use_awaitable);
}

template <class Socket>
Error SocketCore<Socket>::SetDeadline(Dir d, Time t) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return ErrNetClosing;
  Deadline& dl = dl_[d];
  dl.at = t;
  if (dl.pending == 0) {
    DisarmLocked(d);
    return Error();
  }
  if (IsZero(t)) {
    DisarmLocked(d);
  } else if (clock::Now() >= t) {
    DisarmLocked(d);
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  } else {
    ArmLocked(d);
  }
  return Error();
}

template <class Socket>
Error SocketCore<Socket>::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return ErrNetClosing;
  closed_ = true;
  // asio's close takes the descriptor out of the reactor first, ending every
  // pending operation with operation_aborted, and only then closes it.
  boost::system::error_code ignored;
  socket_.close(ignored);
  DisarmLocked(kRead);
  DisarmLocked(kWrite);
  return Error();
}

}  // namespace core::network
