// Group: concurrent calls that carry the same key share one execution of a function.
// The first caller for a key runs it; every caller that asks for the key meanwhile gets
// the same result. With StoreResult set, a finished result stays under its key and
// answers every later call until Forget or Reset.
//
// Do runs a plain function in the caller's thread and makes joined callers wait on a
// latch (a blocking wait: meant for loaders that do blocking work themselves). DoChan
// runs a coroutine function in a task of its own and delivers the result into a queue
// of one, which the caller may stop reading at any time.
//
// An exception that leaves the function becomes a PanicError: "<value>\n\n<stack>". Do
// rethrows it (as PanicException) in every caller of that execution; DoChan callers
// receive it as the result's error.
#pragma once

#include <execinfo.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/runtime.h"

namespace core::singleflight {

// The error that stands for an exception raised inside the function.
class PanicError final : public ErrorDetail {
 public:
  PanicError(std::string value, std::string stack, std::vector<Error> causes)
      : ErrorDetail(Sprintf("%v\n\n%s", value, stack), std::move(causes)),
        value_(std::move(value)),
        stack_(std::move(stack)) {}
  const std::string& Value() const { return value_; }
  const std::string& Stack() const { return stack_; }

 private:
  std::string value_;
  std::string stack_;
};

// Thrown by Do in every caller of an execution whose function raised.
class PanicException final : public std::exception {
 public:
  explicit PanicException(Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  std::string text_;
};

namespace detail {
inline std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // without this function's own frame
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}
}  // namespace detail

// The PanicError of the exception being handled. A thrown core::Error is its own value
// and stays reachable through Unwrap.
inline Error NewPanicError(std::exception_ptr e) {
  std::string value = "unknown exception";
  std::vector<Error> causes;
  try {
    std::rethrow_exception(e);
  } catch (const PanicException& p) {
    return p.error();
  } catch (const Error& err) {
    value = std::string(err.Text());
    causes.push_back(err);
  } catch (const std::exception& ex) {
    value = ex.what();
  } catch (...) {
  }
  return MakeError<PanicError>(std::move(value), detail::StackText(), std::move(causes));
}

template <class V>
struct Result {
  V Val{};
  Error Err;
  bool Shared = false;
};

template <class V>
class Group {
 public:
  using Fn = std::function<std::pair<V, Error>()>;
  using AsyncFn = std::function<runtime::awaitable<std::pair<V, Error>>()>;
  using Queue = runtime::Channel<Result<V>>;

  // With storeResult, finished results stay under their keys.
  explicit Group(bool storeResult = false) : s_(std::make_shared<State>()) { s_->storeResult = storeResult; }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // (value, error, shared).
  std::tuple<V, Error, bool> Do(const std::string& key, Fn fn) {
    std::unique_lock lk(s_->mu);
    if (auto it = s_->m.find(key); it != s_->m.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      lk.unlock();
      c->done.wait();
      if (As<PanicError>(c->err) != nullptr) throw PanicException(c->err);
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    s_->m[key] = c;
    lk.unlock();
    Finisher fin{s_, c, key};
    try {
      std::tie(c->val, c->err) = fn();
    } catch (...) {
      c->err = NewPanicError(std::current_exception());
    }
    fin.Finish();
    if (As<PanicError>(c->err) != nullptr) throw PanicException(c->err);
    std::lock_guard lk2(s_->mu);
    return {c->val, c->err, c->dups > 0};
  }

  // A queue of one that receives the result. The function runs in a task of its own.
  std::shared_ptr<Queue> DoChan(const std::string& key, AsyncFn fn) {
    auto ch = std::make_shared<Queue>(1);
    std::unique_lock lk(s_->mu);
    if (auto it = s_->m.find(key); it != s_->m.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      if (c->finished) {
        // A kept result answers at once.
        ch->TrySend(Result<V>{c->val, c->err, true});
      } else {
        c->chans.push_back(ch);
      }
      return ch;
    }
    auto c = std::make_shared<Call>();
    c->chans.push_back(ch);
    s_->m[key] = c;
    lk.unlock();
    runtime::Spawn([s = s_, c, key, fn = std::move(fn)]() -> runtime::awaitable<void> {
      Finisher fin{s, c, key};
      try {
        std::tie(c->val, c->err) = co_await fn();
      } catch (...) {
        c->err = NewPanicError(std::current_exception());
      }
      fin.Finish();
    });
    return ch;
  }

  // The next call for the key starts a new execution; one in flight still answers its
  // own callers.
  void Forget(const std::string& key) {
    std::lock_guard lk(s_->mu);
    s_->m.erase(key);
  }

  void Reset() {
    std::lock_guard lk(s_->mu);
    s_->m.clear();
  }

  bool StoreResult() const { return s_->storeResult; }

 private:
  friend struct GroupTestAccess;
  struct Call {
    std::promise<void> latch;
    std::shared_future<void> done = latch.get_future().share();
    V val{};
    Error err;
    int dups = 0;
    bool finished = false;
    std::vector<std::shared_ptr<Queue>> chans;
  };

  // Ends an execution on every way out, also when its task is destroyed unfinished
  // (then nothing is delivered: the callers' queues stay empty, waiters are released).
  // Shared with the tasks that DoChan starts, which may outlive the group.
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
    bool storeResult = false;
  };

  struct Finisher {
    std::shared_ptr<State> g;
    std::shared_ptr<Call> c;
    std::string key;
    bool done = false;
    void Finish(bool deliver = true) {
      if (done) return;
      done = true;
      std::vector<std::shared_ptr<Queue>> chans;
      bool shared;
      {
        std::lock_guard lk(g->mu);
        c->finished = true;
        c->latch.set_value();
        auto it = g->m.find(key);
        if (it != g->m.end() && it->second == c && !g->storeResult) g->m.erase(it);
        chans.swap(c->chans);
        shared = c->dups > 0;
        if (deliver) {
          for (auto& ch : chans) ch->TrySend(Result<V>{c->val, c->err, shared});
        }
      }
    }
    ~Finisher() {
      if (!done) {
        c->err = Error::New("singleflight: execution ended without a result");
        Finish(false);
      }
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace core::singleflight
