// The core's DNS server: UDP and TCP listeners on the configured "listen" address
// that answer every query through the DNS service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"

namespace core::dns {

// One of the server's UDP sockets and the runtime thread's executor it is served on.
struct UdpSocket {
  network::PacketConnPtr conn;
  runtime::Executor ex;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<resolver::Service> service) : service_(std::move(service)) {}
  ~Server();

  void SetService(std::shared_ptr<resolver::Service> service);
  std::shared_ptr<resolver::Service> service() const;
  // Changes with every SetService: a reader that keeps the service it read checks
  // this per query instead of taking the lock.
  uint64_t serviceGeneration() const { return generation_.load(std::memory_order_acquire); }
  // The reply to one query: the service's answer (compressed), or SERVFAIL.
  runtime::awaitable<dnsmsg::Msg> ServeDNS(dnsmsg::Msg query);

  // The bound addresses (empty when that listener did not open).
  std::string UDPAddr() const;
  std::string TCPAddr() const;
  // How many runtime threads serve the UDP sockets (one socket each).
  size_t UDPThreads() const;

  // Serves sockets bound to the same address (SO_REUSEPORT), each on its executor.
  void ServeUDP(std::vector<UdpSocket> sockets);
  void ServeTCP(network::ListenerPtr listener);
  void Shutdown();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<resolver::Service> service_;
  std::atomic<uint64_t> generation_{0};
  std::vector<UdpSocket> udp_;
  network::ListenerPtr tcp_;
  bool closed_ = false;
};

// Opens, moves or closes the process-wide DNS server. The same address with a
// service only switches the service; an empty address or no service closes it; a
// port that is empty or "0" opens nothing.
void ReCreateServer(const std::string& addr, std::shared_ptr<resolver::Service> service);
// The current server record (none when closed), for tests and the control API.
std::shared_ptr<Server> CurrentServer();

}  // namespace core::dns
