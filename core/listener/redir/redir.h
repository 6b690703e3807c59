// The redirect listener. This build has no way to read a redirected
// connection's original destination, so it accepts connections and closes
// each at once: nothing is read and nothing reaches the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"

namespace core::listener::redir {

class Listener {
 public:
  Listener(network::ListenerPtr listener, std::string addr) : listener_(std::move(listener)), addr_(std::move(addr)) {}
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Error Close();
  bool Closed() const { return closed_.load(); }
  const network::ListenerPtr& Socket() const { return listener_; }

 private:
  network::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr tunnel, std::vector<inbound::Addition> additions = {});

}  // namespace core::listener::redir
