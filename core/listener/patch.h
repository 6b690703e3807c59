// The reconciliations run after each configuration load: the named inbounds of
// the "listeners" section and the port forwards of "tunnels". What is unchanged
// keeps running (and keeps its connections), what changed or went away is closed,
// what is new is started. Every outcome is a log line.
//
// Each has its own lock, held for the whole run (constructors and Listen
// included); neither takes a lock of the classic kinds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/constant/listener.h"
#include "core/listener/config/tunnel.h"

namespace core::listener {

class Inbounds {
 public:
  Inbounds() = default;
  Inbounds(const Inbounds&) = delete;
  Inbounds& operator=(const Inbounds&) = delete;

  // For each desired name: an Equal running record keeps its listener (the new one
  // never listens); otherwise the running one is closed and the new one started
  // ("Listener %s listen err: %s" when that fails). With drop, running names the
  // table lacks are closed.
  void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& desired,
                             const constant::InboundHandlerPtr& tunnel, bool drop);
  // The running inbounds by name.
  std::map<std::string, constant::InboundListenerPtr> Running() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, constant::InboundListenerPtr> running_;
};

// Running forwards are keyed by "address/target/proxy" and kept per network: a
// forward whose (network, key) is still wanted keeps running; the others are
// closed first, then the new ones start in configuration order. Only exactly "tcp"
// and "udp" open a forward; any other network is logged and passed.
class Forwards {
 public:
  Forwards();
  ~Forwards();
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  void PatchTunnel(const std::vector<config::PortForward>& entries, const constant::InboundHandlerPtr& tunnel);
  // The running forwards' bound addresses by (network, key), for the control side and tests.
  std::map<std::pair<std::string, std::string>, std::string> Running() const;

 private:
  struct Tables;
  mutable std::mutex mu_;
  std::unique_ptr<Tables> tables_;
};

// The process-wide tables and the operations on them.
Inbounds& DefaultInbounds();
Forwards& DefaultForwards();
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& desired,
                           const constant::InboundHandlerPtr& tunnel, bool drop);
void PatchTunnel(const std::vector<config::PortForward>& entries, const constant::InboundHandlerPtr& tunnel);

}  // namespace core::listener
