#include "core/common/net/relay.h"

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <memory>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::net {
using network::awaitable;
using network::ConnPtr;

void closeWrite(const ConnPtr& conn) {
  if (Is(conn->CloseWrite(), network::ErrUnsupported)) conn->Close();
}

bool NeedHandshake(const ConnPtr& conn) { return conn->NeedHandshake(); }

namespace {
// What the two directions share: `finished` is set when the second ends;
// `running` counts the directions not yet ended.
struct RelayEnd {
  runtime::Event finished;
  std::atomic<int> running{2};
};

// Whether closeWrite(c) is only a shutdown of a socket of ours: c is the
// socket, or wrappers that a writer may bypass over it.
bool HalfClosesSocket(const ConnPtr& c) { return network::AsTCPConn(network::UnwrapWriter(c).get()) != nullptr; }

// One direction: a failure closes the destination (which ends the other
// direction too), a clean end half-closes it. The direction that ends last
// leaves a plain socket to the close that follows at once (the same FIN,
// one call fewer).
void Finish(const ConnPtr& dst, const network::CopyResult& r, RelayEnd& end) {
  const bool last = end.running.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (r.err) {
    dst->Close();
  } else if (!last || !HalfClosesSocket(dst)) {
    closeWrite(dst);
  }
}

// The second direction, in a task of its own; `end->finished` is set when it ends.
awaitable<void> SecondDirection(ConnPtr dst, ConnPtr src, std::shared_ptr<RelayEnd> end) {
  struct Done {
    runtime::Event& e;
    ~Done() { e.Set(); }
  } done{end->finished};
  network::CopyResult r = co_await network::Copy(dst, src);
  Finish(dst, r, *end);
}

struct CloseBoth {
  ConnPtr left, right;
  ~CloseBoth() {
    left->Close();
    right->Close();
  }
};

// One extra task and the caller's own: an idle tunnel holds as few coroutine
// frames as two copies need.
awaitable<void> RelayBoth(ConnPtr left, ConnPtr right) {
  CloseBoth guard{left, right};
  auto end = std::make_shared<RelayEnd>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Spawn(ex, SecondDirection(left, right, end));
  network::CopyResult r = co_await network::Copy(right, left);
  Finish(right, r, *end);
  co_await end->finished.Wait();
}
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  // Its frames come from the runtime's size-classed pool; each copy empties
  // asio's operation cache before its own long wait.
  return RelayBoth(std::move(left), std::move(right));
}

}  // namespace core::net
