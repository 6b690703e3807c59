#include "core/common/net/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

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
awaitable<void> Direction(ConnPtr dst, ConnPtr src) {
  network::CopyResult r = co_await network::Copy(dst, src);
  if (r.err) {
    dst->Close();
  } else {
    closeWrite(dst);
  }
}

struct CloseBoth {
  ConnPtr left, right;
  ~CloseBoth() {
    left->Close();
    right->Close();
  }
};
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  using namespace boost::asio::experimental::awaitable_operators;
  CloseBoth guard{left, right};
  co_await (Direction(right, left) && Direction(left, right));
}

}  // namespace core::net
