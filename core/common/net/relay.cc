#include "core/common/net/relay.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "core/common/network/frames.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::net {
using network::awaitable;
using network::ConnPtr;

void closeWrite(const ConnPtr& conn) {
  if (auto* cw = network::Cast<network::WithCloseWrite>(conn.get())) {
    cw->CloseWrite();
    return;
  }
  conn->Close();
}

bool NeedHandshake(const ConnPtr& conn) {
  if (auto* nh = network::Cast<network::WithNeedHandshake>(conn.get())) return nh->NeedHandshake();
  return false;
}

namespace {
// One direction: a failure closes the destination (which ends the other
// direction too), a clean end half-closes it.
void Finish(const ConnPtr& dst, const network::CopyResult& r) {
  if (r.err) {
    dst->Close();
  } else {
    closeWrite(dst);
  }
}

// The second direction, in a task of its own; `finished` is set when it ends.
awaitable<void> SecondDirection(ConnPtr dst, ConnPtr src, std::shared_ptr<runtime::Event> finished) {
  struct Done {
    runtime::Event& e;
    ~Done() { e.Set(); }
  } done{*finished};
  network::CopyResult r = co_await network::Copy(dst, src);
  Finish(dst, r);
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
  auto finished = std::make_shared<runtime::Event>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Spawn(ex, SecondDirection(left, right, finished));
  network::CopyResult r = co_await network::Copy(right, left);
  Finish(right, r);
  co_await finished->Wait();
}
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  // A relay lives as long as its tunnel: its frames are made at their own size.
  network::ReleaseRecycledFrames();
  return RelayBoth(std::move(left), std::move(right));
}

}  // namespace core::net
