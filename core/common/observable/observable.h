// A stream of items handed by one forwarding task to every subscriber's queue.
//
// Publishing never waits: Publish puts the item into the stream's backlog and, when
// the forwarding task is idle, schedules it on the stream's executor. The task hands
// each item, in publication order, to every subscriber's queue (capacity 200 by
// default). When a subscriber's queue is full the task stops and the stream waits
// for that reader: the reader's next Receive/TryReceive schedules the task again,
// and UnSubscribe of that reader does too. So a slow reader receives every item,
// in order, and holds up only the stream, never a publisher or a runtime thread.
//
// The backlog is bounded (kDefaultBacklog items): when a reader stops reading
// without unsubscribing and the backlog fills, further items are not queued for
// the stream (Dropped() counts them) until the reader catches up. This bound is what
// keeps a dead reader from growing memory without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/errors/errors.h"

namespace core::observable {

inline constexpr size_t kSubscriberCapacity = 200;
inline constexpr size_t kDefaultBacklog = size_t{1} << 16;

// The receive side of one subscriber's queue.
template <class T>
class Queue : public std::enable_shared_from_this<Queue<T>> {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The next item, or nullopt once the queue is closed and every item in it was taken.
  boost::asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      if (auto item = TryReceive()) co_return item;
      bool closed = false;
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this, &closed](auto handler) {
            std::unique_lock lk(mu_);
            if (!items_.empty() || closed_) {
              closed = closed_ && items_.empty();
              lk.unlock();
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::post(ex, std::move(handler));
              return;
            }
            auto ex = boost::asio::get_associated_executor(handler);
            readers_.push_back(Waiter{ex, Handler(std::move(handler))});
          },
          boost::asio::use_awaitable);
      if (closed) co_return std::nullopt;
    }
  }

  // The next item if one is there; nullopt when the queue is empty (or closed and drained).
  std::optional<T> TryReceive() {
    std::function<void()> kick;
    std::optional<T> item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      if (writerWaiting_) {
        writerWaiting_ = false;
        kick = onRoom_;
      }
    }
    if (kick) kick();
    return item;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  // Producer side (the forwarding task).
  enum class Put { kDone, kFull, kClosed };
  // Adds an item unless the queue is full or closed. On kFull, `onRoom` runs once
  // when a reader makes room (it is kept for later full states too).
  Put TryPut(T item) {
    std::vector<Waiter> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Put::kClosed;
      if (items_.size() >= capacity_) {
        writerWaiting_ = true;
        return Put::kFull;
      }
      items_.push_back(std::move(item));
      wake.swap(readers_);
    }
    for (auto& w : wake) Resume(std::move(w));
    return Put::kDone;
  }
  // Closes the queue; items already in it can still be taken. Later calls do nothing.
  void Close() {
    std::vector<Waiter> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      writerWaiting_ = false;
      wake.swap(readers_);
    }
    for (auto& w : wake) Resume(std::move(w));
  }
  void SetOnRoom(std::function<void()> f) {
    std::lock_guard lk(mu_);
    onRoom_ = std::move(f);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    boost::asio::any_io_executor ex;
    Handler h;
  };

  // Resumes a parked reader on its own executor, never on the caller's stack.
  static void Resume(Waiter w) {
    boost::asio::post(w.ex, [h = std::move(w.h)]() mutable { std::move(h)(); });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  bool writerWaiting_ = false;
  std::function<void()> onRoom_;
  std::vector<Waiter> readers_;
};

template <class T>
using Subscription = std::shared_ptr<Queue<T>>;

// One subscriber: its queue, closed at most once.
template <class T>
class Subscriber {
 public:
  // `from`: the sequence number of the first item published after it subscribed.
  Subscriber(size_t capacity, uint64_t from) : buffer_(std::make_shared<Queue<T>>(capacity)), from_(from) {}
  uint64_t From() const { return from_; }
  void Close() { buffer_->Close(); }
  typename Queue<T>::Put Emit(T item) { return buffer_->TryPut(std::move(item)); }
  const Subscription<T>& Out() const { return buffer_; }

 private:
  Subscription<T> buffer_;
  uint64_t from_;
};

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // The executor to run the forwarding task on, or nullopt while there is none (the
  // items then wait in the backlog until the next Publish or take finds one).
  using ExecutorFn = std::function<std::optional<boost::asio::any_io_executor>()>;

  // Use NewObservable.
  Observable(ExecutorFn executor, size_t backlog, size_t subscriberCapacity)
      : executor_(std::move(executor)), backlogLimit_(backlog), subscriberCapacity_(subscriberCapacity) {}

  // Queues an item for every subscriber; never waits. False when the item was not
  // queued (the stream is closed, or its backlog is full).
  bool Publish(T item) {
    {
      std::lock_guard lk(mux_);
      if (sourceClosed_) return false;
      if (backlog_.size() >= backlogLimit_) {
        dropped_++;
        return false;
      }
      backlog_.emplace_back(nextSeq_++, std::move(item));
    }
    Kick();
    return true;
  }

  // Ends the source: the items queued so far are still delivered, then every
  // subscriber's queue is closed and Subscribe fails.
  void Close() {
    {
      std::lock_guard lk(mux_);
      sourceClosed_ = true;
    }
    Kick();
  }

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mux_);
    if (done_) return Errorf("observable is closed");
    // It receives the items published from now on, not those still in the backlog.
    auto sub = std::make_shared<Subscriber<T>>(subscriberCapacity_, nextSeq_);
    std::weak_ptr<Observable> self = this->weak_from_this();
    sub->Out()->SetOnRoom([self] {
      if (auto s = self.lock()) s->Kick();
    });
    listener_.emplace(sub->Out().get(), sub);
    return sub->Out();
  }

  // Removes the subscription and closes its queue; the reader still gets the items
  // already in it. A subscription that is not entered is ignored.
  void UnSubscribe(const Subscription<T>& s) {
    if (!s) return;
    std::shared_ptr<Subscriber<T>> sub;
    {
      std::lock_guard lk(mux_);
      auto it = listener_.find(s.get());
      if (it == listener_.end()) return;
      sub = std::move(it->second);
      listener_.erase(it);
    }
    sub->Close();
    Kick();  // the stream may have been waiting for this reader
  }

  // Items not queued because the backlog was full.
  uint64_t Dropped() const {
    std::lock_guard lk(mux_);
    return dropped_;
  }
  size_t Backlog() const {
    std::lock_guard lk(mux_);
    return backlog_.size();
  }

 private:
  // Schedules the forwarding task unless it is scheduled or running already.
  void Kick() {
    {
      std::lock_guard lk(mux_);
      if (scheduled_ || done_) return;
      scheduled_ = true;
    }
    std::optional<boost::asio::any_io_executor> ex = executor_();
    if (!ex) {
      std::lock_guard lk(mux_);
      scheduled_ = false;
      return;
    }
    boost::asio::post(*ex, ForwardJob{this->weak_from_this()});
  }

  // The scheduled forwarding task. When its executor is shut down before it ran, the
  // stream is marked idle again, so the next Publish schedules it on a fresh one.
  struct ForwardJob {
    std::weak_ptr<Observable> self;
    bool ran = false;
    ForwardJob(std::weak_ptr<Observable> s) : self(std::move(s)) {}
    ForwardJob(ForwardJob&& o) noexcept : self(std::move(o.self)), ran(std::exchange(o.ran, true)) {}
    ForwardJob& operator=(ForwardJob&&) = delete;
    ~ForwardJob() {
      if (ran) return;
      if (auto s = self.lock()) {
        std::lock_guard lk(s->mux_);
        s->scheduled_ = false;
      }
    }
    void operator()() {
      ran = true;
      if (auto s = self.lock()) s->Forward();
    }
  };

  // The forwarding task: hands items to the subscribers until the backlog is empty
  // or a subscriber's queue is full. Holds `mux_` only for work that never waits.
  // `scheduled_` stays set while it runs and is cleared under the lock on the turn
  // that ends it, so a Publish or a reader's kick never finds it idle in vain.
  void Forward() {
    for (;;) {
      std::vector<std::shared_ptr<Subscriber<T>>> toClose;
      {
        // One item per turn of the lock, so publishers never wait for a long delivery.
        std::lock_guard lk(mux_);
        if (!current_) {
          if (backlog_.empty()) {
            scheduled_ = false;
            if (sourceClosed_ && !done_) {
              done_ = true;
              for (auto& [key, sub] : listener_) toClose.push_back(sub);
            }
          } else {
            const uint64_t seq = backlog_.front().first;
            current_.emplace(std::move(backlog_.front().second));
            backlog_.pop_front();
            remaining_.clear();
            for (auto& [key, sub] : listener_) {
              if (sub->From() <= seq) remaining_.push_back(sub);
            }
          }
        }
        if (current_) {
          while (!remaining_.empty()) {
            if (remaining_.back()->Emit(*current_) == Queue<T>::Put::kFull) {
              // That reader's next take (or its UnSubscribe) schedules this task again.
              scheduled_ = false;
              return;
            }
            remaining_.pop_back();
          }
          current_.reset();
          continue;
        }
      }
      for (auto& sub : toClose) sub->Close();
      return;
    }
  }

  ExecutorFn executor_;
  const size_t backlogLimit_;
  const size_t subscriberCapacity_;

  mutable std::mutex mux_;
  std::map<const Queue<T>*, std::shared_ptr<Subscriber<T>>> listener_;
  std::deque<std::pair<uint64_t, T>> backlog_;  // (sequence number, item)
  uint64_t nextSeq_ = 0;
  std::optional<T> current_;                                // the item being delivered
  std::vector<std::shared_ptr<Subscriber<T>>> remaining_;   // subscribers still to get it
  bool scheduled_ = false;
  bool sourceClosed_ = false;
  bool done_ = false;
  uint64_t dropped_ = 0;
};

// A stream whose forwarding task runs on the executor `executor` returns (asked
// each time the task is scheduled, so the stream follows a restarted runtime).
// `executor` must not wait for anything: publishers call it.
template <class T>
std::shared_ptr<Observable<T>> NewObservable(typename Observable<T>::ExecutorFn executor,
                                             size_t backlog = kDefaultBacklog,
                                             size_t subscriberCapacity = kSubscriberCapacity) {
  return std::make_shared<Observable<T>>(std::move(executor), backlog, subscriberCapacity);
}

}  // namespace core::observable
