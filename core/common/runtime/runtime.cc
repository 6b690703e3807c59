#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/common/runtime/context.h"
#include "core/common/runtime/wait.h"

namespace core::runtime {
namespace {

thread_local bool tlsRuntimeThread = false;

// One io_context per thread, each run by its own thread only: a completion, a
// post and a strand hop made on a thread stay on it (asio's one-thread
// scheduler queues them without waking anybody), and an object's sockets and
// strand share one reactor. New work from outside the pool and new strands go
// to the contexts in turn.
struct Pool {
  explicit Pool(size_t n) {
    ios.reserve(n);
    works.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      works.emplace_back(ios.back()->get_executor());
    }
  }
  asio::io_context& Next() {
    size_t i = next.fetch_add(1, std::memory_order_relaxed);
    return *ios[i % ios.size()];
  }
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
};

// The context the calling runtime thread runs, and its pool (null elsewhere).
thread_local asio::io_context* tlsOwnContext = nullptr;
thread_local const Pool* tlsOwnPool = nullptr;

std::mutex poolMu;
std::atomic<Pool*> pool{nullptr};
bool atExitRegistered = false;

}  // namespace

size_t ProcessorCount() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    n = std::min(n, static_cast<size_t>(CPU_COUNT(&set)));
  }
  return n;
}

namespace {

void StartLocked(size_t threads) {
  if (pool.load(std::memory_order_relaxed) != nullptr) return;
  if (threads == 0) threads = std::max<size_t>(2, ProcessorCount());
  auto* p = new Pool(threads);
  p->threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    asio::io_context* io = p->ios[i].get();
    p->threads.emplace_back([io, p] {
      tlsRuntimeThread = true;
      tlsOwnContext = io;
      tlsOwnPool = p;
      io->run();
      tlsOwnContext = nullptr;
      tlsOwnPool = nullptr;
    });
  }
  pool.store(p, std::memory_order_release);
  if (!atExitRegistered) {
    atExitRegistered = true;
    std::atexit([] { Shutdown(); });
  }
}

Pool& EnsurePool() {
  Pool* p = pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  // A thread of a pool that is shutting down keeps to that pool (it is retired, never
  // freed): Shutdown holds poolMu while it joins these very threads, so waiting for the
  // lock here would hang the process at its exit.
  if (tlsOwnPool != nullptr) return *const_cast<Pool*>(tlsOwnPool);
  std::lock_guard lk(poolMu);
  StartLocked(0);
  return *pool.load(std::memory_order_acquire);
}

// The calling runtime thread's own context while its pool runs, else the next
// one in turn.
asio::io_context& HereOrNext(Pool& p) {
  if (tlsOwnPool == &p) return *tlsOwnContext;
  return p.Next();
}

// Threads for blocking calls: made on demand up to a limit, idle ones end
// after a while. Never destroyed, so jobs may still run at the process's end.
class BlockingPool {
 public:
  void Post(detail::Job job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {  // an idle thread for every queued job
      // One of them: waking them all for one job costs every idle thread a context
      // switch (process lookups post one job per connection). A waiter that times out
      // just as the job arrives still counts as idle here, and takes the job anyway:
      // its wait checks the queue under the lock before it gives up.
      cv_.notify_one();
    } else if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { Run(); }).detach();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 64;
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      detail::Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        detail::ReportTaskException(std::current_exception());
      }
      job = detail::Job();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<detail::Job> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

BlockingPool& Blockers() {
  static auto* b = new BlockingPool();
  return *b;
}

}  // namespace

void Start(size_t threads) {
  std::lock_guard lk(poolMu);
  StartLocked(threads);
}

void Shutdown() {
  if (tlsRuntimeThread) {
    std::fprintf(stderr, "runtime: Shutdown called on a runtime thread\n");
    std::abort();
  }
  std::lock_guard lk(poolMu);
  Pool* p = pool.exchange(nullptr, std::memory_order_acq_rel);
  if (p == nullptr) return;
  p->works.clear();
  for (auto& io : p->ios) io->stop();
  for (auto& t : p->threads) t.join();
  // The stopped pool is kept, not destroyed: a timer or blocking thread may
  // still be posting a completion into it, and its unfinished tasks stay
  // parked there, unrun, instead of being torn down under those threads.
  static auto* retired = new std::vector<Pool*>();
  retired->push_back(p);
}

size_t ThreadCount() {
  Pool* p = pool.load(std::memory_order_acquire);
  return p == nullptr ? 0 : p->threads.size();
}

asio::io_context& IoContext() { return HereOrNext(EnsurePool()); }
Executor GetExecutor() { return HereOrNext(EnsurePool()).get_executor(); }
Executor NextExecutor() { return EnsurePool().Next().get_executor(); }
std::optional<Executor> RunningExecutor() {
  Pool* p = pool.load(std::memory_order_acquire);
  if (p == nullptr) return std::nullopt;
  return Executor(HereOrNext(*p).get_executor());
}
Strand MakeStrand() { return asio::make_strand(EnsurePool().Next()); }
Strand MakeStrandBeside(const Executor& near) {
  if (const auto* io = near.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* st = near.target<Strand>()) return asio::make_strand(st->get_inner_executor());
  return MakeStrand();
}
std::vector<Executor> EachExecutor() {
  Pool& p = EnsurePool();
  std::vector<Executor> out;
  out.reserve(p.ios.size());
  for (auto& io : p.ios) out.push_back(io->get_executor());
  return out;
}
bool InRuntimeThread() { return tlsRuntimeThread; }

namespace detail {

void ReportTaskException(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;  // a cancelled task
    std::fprintf(stderr, "runtime: task ended by an exception: %s\n", se.what());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "runtime: task ended by an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: task ended by an unknown exception\n");
  }
}

void PostBlocking(Job fn) { Blockers().Post(std::move(fn)); }

awaitable<void> RunBlocking(Job job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, Job job) {
        PostBlocking(Job([h = std::move(handler), job = std::move(job)]() mutable {
          std::exception_ptr e;
          try {
            job();
          } catch (...) {
            e = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, Job([h = std::move(h), e]() mutable { std::move(h)(e); }));
        }));
      },
      asio::use_awaitable, std::move(job));
}

void SpawnOn(const Executor& ex, awaitable<void> task) { asio::co_spawn(ex, std::move(task), TaskEnd{}); }

void RunSyncVoid(awaitable<void> task) { SpawnFuture(std::move(task)).get(); }

void AssertNotRuntimeThread(const char* what) {
  if (tlsRuntimeThread) {
    std::fprintf(stderr, "runtime: %s called on a runtime thread\n", what);
    std::abort();
  }
}

}  // namespace detail

namespace {

class SleepOp final : public detail::WaitOp {
 public:
  ~SleepOp() override { Timer().Stop(); }
  void SetTimer(clock::Timer t) {
    std::lock_guard lk(mu_);
    timer_ = std::move(t);
  }

 protected:
  void Detach() override { Timer().Stop(); }

 private:
  clock::Timer Timer() {
    std::lock_guard lk(mu_);
    return timer_;
  }
  std::mutex mu_;
  clock::Timer timer_;
};

// Waits until t; kReady when it came.
awaitable<detail::WaitStatus> SleepFor(const Context* ctx, clock::MonoTime t) {
  const clock::Clock& clk = clock::Default();
  if (t <= clk.Mono()) co_return detail::WaitStatus::kReady;
  auto op = std::make_shared<SleepOp>();
  std::weak_ptr<SleepOp> weak = op;
  op->SetTimer(clk.Schedule(t, [weak] {
    if (auto o = weak.lock(); o && o->Claim()) o->Finish(detail::WaitStatus::kReady);
  }));
  co_return co_await detail::Suspend(op, ctx);
}

}  // namespace

awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

awaitable<void> Sleep(clock::Duration d) {
  if (d <= clock::Duration::zero()) co_return;
  auto s = co_await SleepFor(nullptr, clock::Default().Mono() + d);
  if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
}

awaitable<Error> SleepUntil(Context ctx, clock::MonoTime t) {
  if (Error e = ctx.Err()) co_return e;
  auto s = co_await SleepFor(&ctx, t);
  if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
  if (s == detail::WaitStatus::kContextDone) co_return ctx.Err();
  co_return Error();
}

awaitable<Error> Sleep(Context ctx, clock::Duration d) {
  return SleepUntil(std::move(ctx), clock::Default().Mono() + d);
}

}  // namespace core::runtime
