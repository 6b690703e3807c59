// The one concurrency runtime of the core: one io_context run by a pool of
// threads, strands for objects with state, a blocking pool for calls that block,
// sleeping on the injectable clock, and a synchronous bridge for callers that
// are not tasks.
//
//   namespace rt = core::runtime;
//   rt::Spawn([conn]() -> rt::awaitable<> {          // captures are kept alive
//     co_await rt::Sleep(std::chrono::seconds(1));
//     auto n = co_await rt::Blocking([] { return ReadBigFile(); });
//   });
//   auto strand = rt::MakeStrand();
//   rt::Spawn(strand, HandleConn(conn));        // runs on the strand
//   int v = rt::RunSync(Compute(41));           // from a non-runtime thread
//
// Hygiene: a coroutine takes its parameters by value (or as owning pointers),
// never references to temporaries; objects that outlive a call are held by
// shared_ptr; co_await stands in plain statements.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/frame_pool.h"

namespace core {
class Context;
}

namespace core::runtime {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
template <class T = void>
using awaitable = asio::awaitable<T>;
using Strand = asio::strand<asio::io_context::executor_type>;

// The processors this process may run on: the CPUs of its affinity mask (a
// cpuset or taskset confines it to fewer than the machine has), at least 1.
size_t ProcessorCount();
// Starts the pool with `threads` threads (0: ProcessorCount(), at least 2).
// Does nothing when it runs already. Every other function starts it on demand.
void Start(size_t threads = 0);
// Stops the pool and joins its threads; pending tasks stay parked, unrun. For
// tests and the process's end: nothing may use the old executors afterwards. A
// later call of any function starts a fresh pool.
void Shutdown();
// Number of threads of the running pool (0 when stopped).
size_t ThreadCount();

asio::io_context& IoContext();
Executor GetExecutor();
// The executor of the running pool, or nullopt when it is stopped. Never starts the
// pool and never waits for a lock (for callers that may run during Shutdown).
std::optional<Executor> RunningExecutor();
Strand MakeStrand();
// Whether the calling thread is one of the pool's threads.
bool InRuntimeThread();

namespace detail {
// Reports a task that ended by an exception (cancellation ends quietly).
void ReportTaskException(std::exception_ptr e) noexcept;
struct TaskEnd {
  void operator()(std::exception_ptr e) const noexcept {
    if (e) ReportTaskException(e);
  }
  template <class T>
  void operator()(std::exception_ptr e, T&&) const noexcept {
    if (e) ReportTaskException(e);
  }
};
// A move-only callable of no arguments.
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job>)
  explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->Call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void Call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};
void PostBlocking(Job fn);
// Aborts the process when called on a runtime thread: waiting there for a task
// could wait for the very thread that has to run it.
void AssertNotRuntimeThread(const char* what);
// co_spawn of a task that ends quietly (its exception, if any, reported), compiled
// once: the common spawns (a awaitable<> on the pool's executor, and every future below)
// share it, so a caller's unit does not instantiate asio's spawning machinery for
// each of them.
void SpawnOn(const Executor& ex, awaitable<void> task);
}  // namespace detail

// Starts a task on the pool (or on `ex`). An exception that leaves the task is
// logged to stderr; the process lives on. A callable returning an awaitable is
// kept alive, with its captures, for the task's whole life.
template <class Ex, class T>
  requires asio::is_executor<Ex>::value || asio::execution::is_executor<Ex>::value
void Spawn(const Ex& ex, asio::awaitable<T> task) {
  if constexpr (std::is_same_v<Ex, Executor> && std::is_void_v<T>) {
    detail::SpawnOn(ex, std::move(task));
  } else {
    asio::co_spawn(ex, std::move(task), detail::TaskEnd{});
  }
}
template <class T>
void Spawn(asio::awaitable<T> task) {
  Spawn(GetExecutor(), std::move(task));
}
template <class Ex, class F>
  requires(asio::is_executor<Ex>::value || asio::execution::is_executor<Ex>::value) &&
          std::is_invocable_v<std::decay_t<F>&>
void Spawn(const Ex& ex, F&& fn) {
  asio::co_spawn(ex, std::forward<F>(fn), detail::TaskEnd{});
}
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
void Spawn(F&& fn) {
  asio::co_spawn(GetExecutor(), std::forward<F>(fn), detail::TaskEnd{});
}

// Runs fn on the blocking pool (threads apart from the io pool) and resumes the
// awaiting task with its result on the task's own executor. An exception thrown
// by fn is rethrown in the task. fn itself (with its captures) is destroyed in the
// task, once it has resumed.
namespace detail {
// Runs job on the blocking pool and resumes the awaiting task on its own executor
// once it returns; an exception thrown by job is rethrown in the task. One
// function for every Blocking call: only the small job differs between them.
awaitable<void> RunBlocking(Job job);

template <class R, class F>
awaitable<R> BlockingImpl(F fn) {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  // Both stay in this frame while the job runs: the task waits for it.
  std::optional<Value> r;
  co_await RunBlocking(Job([&fn, &r] {
    if constexpr (std::is_void_v<R>) {
      fn();
      r.emplace(true);
    } else {
      r.emplace(fn());
    }
  }));
  if constexpr (std::is_void_v<R>) {
    (void)r;
  } else {
    co_return std::move(*r);
  }
}
}  // namespace detail

// Not a coroutine itself: g++ 12 may destroy a temporary argument of a
// coroutine twice when the call stands in a co_await expression, and callers
// naturally write co_await Blocking([...] { ... }).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
awaitable<R> Blocking(F fn) {
  return detail::BlockingImpl<R, F>(std::move(fn));
}

// Lets other ready tasks run, then goes on (a re-post to the task's executor).
awaitable<void> Yield();

// Waits until `d` has passed on the process clock (a fake clock in tests).
// Throws operation_aborted when the awaiting task is cancelled.
awaitable<void> Sleep(clock::Duration d);
// Waits until `d` has passed or ctx ended: nil, or ctx.Err() when it ended first.
awaitable<Error> Sleep(Context ctx, clock::Duration d);
// Waits until the monotonic time `t` of the process clock.
awaitable<Error> SleepUntil(Context ctx, clock::MonoTime t);

// Starts the task on the pool and returns a future of its result (or its
// exception); the future's get() must not be called on a runtime thread. For
// tests and non-task callers that do something else while the task runs (such
// as advancing a fake clock).
namespace detail {
template <class T>
asio::awaitable<void> FulfilPromise(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p->set_value();
    } else {
      T v = co_await std::move(task);
      p->set_value(std::move(v));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
// Calls the kept callable and awaits what it returns; the callable, with its
// captures, lives until that task ends.
template <class T, class F>
awaitable<T> CallKept(std::shared_ptr<F> fn) {
  if constexpr (std::is_void_v<T>) {
    co_await (*fn)();
  } else {
    T v = co_await (*fn)();
    co_return std::move(v);
  }
}
}  // namespace detail

template <class Ex, class T>
  requires asio::is_executor<Ex>::value || asio::execution::is_executor<Ex>::value
std::future<T> SpawnFuture(const Ex& ex, asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  if constexpr (std::is_convertible_v<const Ex&, Executor>) {
    detail::SpawnOn(Executor(ex), detail::FulfilPromise(std::move(task), std::move(p)));
  } else {
    asio::co_spawn(ex, detail::FulfilPromise(std::move(task), std::move(p)), detail::TaskEnd{});
  }
  return f;
}
template <class T>
std::future<T> SpawnFuture(asio::awaitable<T> task) {
  return SpawnFuture(GetExecutor(), std::move(task));
}
// A callable returning an awaitable; it is kept alive, with its captures, until
// the task ends.
template <class Ex, class F>
  requires(asio::is_executor<Ex>::value || asio::execution::is_executor<Ex>::value) &&
          std::is_invocable_v<std::decay_t<F>&>
auto SpawnFuture(const Ex& ex, F&& fn) {
  using A = std::invoke_result_t<std::decay_t<F>&>;
  using T = typename A::value_type;
  if constexpr (std::is_same_v<A, awaitable<T>>) {
    auto kept = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return SpawnFuture(ex, detail::CallKept<T>(std::move(kept)));
  } else {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(
        ex,
        [f = std::decay_t<F>(std::forward<F>(fn)), p]() mutable -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await f();
              p->set_value();
            } else {
              T v = co_await f();
              p->set_value(std::move(v));
            }
          } catch (...) {
            p->set_exception(std::current_exception());
          }
        },
        detail::TaskEnd{});
    return fut;
  }
}
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
auto SpawnFuture(F&& fn) {
  return SpawnFuture(GetExecutor(), std::forward<F>(fn));
}

namespace detail {
// Runs the task on the pool and blocks until it ends; rethrows its exception
// (std::future_error if it was destroyed unrun). Compiled once, in runtime.cc.
void RunSyncVoid(awaitable<void> task);
// Awaits the task and keeps its result in *out, which outlives it: RunSync waits
// for the task's end before reading it.
template <class T>
awaitable<void> StoreResult(awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs the task on the pool and blocks the calling (non-runtime) thread until it
// ends; returns its result or rethrows its exception. The wait is the one
// non-template RunSyncVoid, so a caller instantiates no std::promise<T> for it.
template <class T>
T RunSync(asio::awaitable<T> task) {
  detail::AssertNotRuntimeThread("RunSync");
  if constexpr (std::is_void_v<T>) {
    detail::RunSyncVoid(std::move(task));
  } else {
    std::optional<T> out;
    detail::RunSyncVoid(detail::StoreResult(std::move(task), &out));
    return std::move(*out);
  }
}
// A callable returning an awaitable (its captures live until the task ends).
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
auto RunSync(F&& fn) {
  detail::AssertNotRuntimeThread("RunSync");
  using A = std::invoke_result_t<std::decay_t<F>&>;
  using T = typename A::value_type;
  if constexpr (std::is_same_v<A, awaitable<T>>) {
    auto kept = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return RunSync(detail::CallKept<T>(std::move(kept)));
  } else {
    return SpawnFuture(GetExecutor(), std::forward<F>(fn)).get();
  }
}
template <class T>
T BlockOn(asio::awaitable<T> task) {
  return RunSync(std::move(task));
}

}  // namespace core::runtime
