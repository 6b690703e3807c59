// The read slot shared by every connection with an emulated read deadline:
// streams and each read form of packet connections run the same loop over it.
//
// The slot holds either nothing (the marker) or one pending result, or it is
// held by a background read. Without a deadline a read goes straight to the
// wrapped connection; with one, the read runs in a background task and the
// reader waits for its result or the deadline, whichever comes first. A result
// that arrives after the deadline waits in the slot for the next reader of its
// own form.
//
// A form tells the loop how to read:
//   using Result = ...;
//   bool Mine(const Pending&) const;            // the pending result is of this form
//   Result Take(std::optional<Pending>&);       // consumes it (reset when used up)
//   Result Fail(Error) const;                   // a result with only that error
//   Pending Lost(Error) const;                  // a pending result with only that error
//   awaitable<Result> Direct();                 // one read of the wrapped connection
//   awaitable<void> Background(SlotPtr slot);   // one read whose result goes to Deliver
// Background must take everything it needs by value: it outlives the read
// that started it. A background read that throws leaves Lost(its error) for
// the next reader, so the slot never stays held.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::deadline {

template <class Pending>
class ReadSlot {
 public:
  using Ptr = std::shared_ptr<ReadSlot>;

  static Ptr Make() {
    auto st = std::make_shared<ReadSlot>();
    std::weak_ptr<ReadSlot> weak = st;
    st->pipeDeadline_.SetOnPassed([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> g(s->mu_);
        s->q_.WakeAll();
      }
    });
    return st;
  }
  ~ReadSlot() { pipeDeadline_.SetOnPassed(nullptr); }

  // A background read's result: it waits in the slot for the next reader.
  void Deliver(Pending p) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.emplace(std::move(p));
    busy_ = false;
    q_.WakeAll();
  }

  // Emulates the deadline unless a direct read sits inside the wrapped
  // connection, which the emulation cannot interrupt: then the emulation is
  // switched off for good and `pass(t)` (the wrapped connection's own setter)
  // takes over.
  template <class Pass>
  Error SetReadDeadline(network::Time t, Pass pass) {
    if (disablePipe_.load()) return pass(t);
    // Store the deadline before looking at inRead; a read stores inRead before
    // looking at the deadline. One of the two always sees the other, so a read
    // that is just starting never goes on without a deadline.
    deadline_.store(network::IsZero(t) ? 0 : t.time_since_epoch().count());
    pipeDeadline_.Set(t);
    if (inRead_.load()) {
      disablePipe_.store(true);
      // The wrapped connection's own deadline rules from now on; the emulated
      // one is never updated again, so it must not linger (a past one would
      // fail every later read).
      deadline_.store(0);
      pipeDeadline_.Set(network::kNoDeadline);
      return pass(t);
    }
    return Error();
  }

  // Ends every wait on the slot: readers that wait behind another form's
  // result or for a background read return the closed error. A result of the
  // reader's own form that is already there is still handed out.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    q_.WakeAll();
  }

  // Whether a copier may read the wrapped connection directly.
  bool ReaderReplaceable() const {
    std::lock_guard<std::mutex> g(mu_);
    if (busy_ || pending_) return false;
    if (disablePipe_.load()) return true;
    return deadline_.load() == 0;
  }
  bool Disabled() const { return disablePipe_.load(); }
  bool InDirectRead() const { return inRead_.load(); }
  bool BackgroundReadPending() const {
    std::lock_guard<std::mutex> g(mu_);
    return busy_;
  }
  bool HasPending() const {
    std::lock_guard<std::mutex> g(mu_);
    return pending_.has_value();
  }

  template <class Form>
  static network::awaitable<typename Form::Result> Read(Ptr self, Form form);

 private:
  // Runs a background read; what it throws becomes the next reader's error.
  template <class Form>
  static network::awaitable<void> RunBackground(Ptr self, network::awaitable<void> read, Form form) {
    Error lost;
    try {
      co_await std::move(read);
    } catch (const std::exception& e) {
      lost = Errorf("background read: %s", e.what());
    } catch (...) {
      lost = Error::New("background read: unknown exception");
    }
    if (!lost) co_return;
    std::lock_guard<std::mutex> g(self->mu_);
    if (!self->busy_) co_return;  // it delivered before it threw
    self->pending_.emplace(form.Lost(lost));
    self->busy_ = false;
    self->q_.WakeAll();
  }

 private:
  mutable std::mutex mu_;
  runtime::Condition q_{mu_};
  bool busy_ = false;               // a background read holds the slot
  bool closed_ = false;
  std::optional<Pending> pending_;  // a result not yet handed out
  std::atomic<bool> disablePipe_{false};
  std::atomic<bool> inRead_{false};
  std::atomic<int64_t> deadline_{0};  // nanoseconds since the epoch, 0 for none
  PipeDeadline pipeDeadline_;
};

template <class Pending>
template <class Form>
network::awaitable<typename Form::Result> ReadSlot<Pending>::Read(Ptr self, Form form) {
  using R = typename Form::Result;
  ReadSlot& st = *self;
  // Once the emulation is off its deadline no longer counts.
  auto passed = [&] { return !st.disablePipe_.load() && st.pipeDeadline_.Passed(); };
  for (;;) {
    // A result of another form is left alone: this reader waits until it is
    // taken (or the deadline passes, or the connection closes) instead of
    // spinning over it.
    co_await st.q_.Wait([&] {
      return st.closed_ || passed() || (!st.busy_ && (!st.pending_ || form.Mine(*st.pending_)));
    });
    std::unique_lock<std::mutex> g(st.mu_);
    if (!st.busy_ && st.pending_ && form.Mine(*st.pending_)) {
      R r = form.Take(st.pending_);
      if (!st.pending_) st.q_.WakeAll();  // the marker is back
      co_return r;
    }
    if (st.closed_) co_return form.Fail(ErrNetClosing);
    if (passed()) co_return form.Fail(ErrDeadlineExceeded);
    if (st.busy_ || st.pending_) continue;
    if (st.disablePipe_.load()) {
      g.unlock();
      R r = co_await form.Direct();
      co_return r;
    }
    if (st.deadline_.load() != 0) {
      st.busy_ = true;
      g.unlock();
      // Started here, so that it takes its sizes from the reader's buffers
      // while they are still there.
      network::awaitable<void> read = form.Background(self);
      auto ex = co_await boost::asio::this_coro::executor;
      runtime::Spawn(ex, RunBackground(self, std::move(read), form));
      continue;
    }
    g.unlock();
    // Direct read: announce it first, then look at the deadline again.
    st.inRead_.store(true);
    if (st.deadline_.load() != 0 && !st.disablePipe_.load()) {
      st.inRead_.store(false);
      continue;
    }
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{st.inRead_};
    R r = co_await form.Direct();
    co_return r;
  }
}

}  // namespace core::deadline
