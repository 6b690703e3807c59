// A UDP relay that stands in for a lossy, slow path where the kernel has no netem: a
// client sends to Port(), the relay forwards to the target from a socket of its own and
// sends the replies back to the client's last address. Each direction loses,
// duplicates, delays (with a jitter that reorders), and holds to a rate with a bounded
// queue, all from one seeded generator; Rebind moves the relay's outgoing socket to a
// fresh port, as a NAT that forgot the binding does. One thread does all of it.
//
//   testsupport::LinkOptions o;
//   o.loss = 0.01;
//   o.delay = std::chrono::milliseconds(25);
//   testsupport::LinkEmulator link("127.0.0.1", serverPort, o);
//   ... dial 127.0.0.1:link.Port() ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core::testsupport {

struct LinkOptions {
  double loss = 0;       // of the datagrams of each direction
  double duplicate = 0;  // sent twice, the copy 1 ms later
  std::chrono::microseconds delay{0};   // one way
  std::chrono::microseconds jitter{0};  // added to each datagram's delay, uniform in [0, jitter)
  double reorder = 0;                   // of the datagrams held back a further reorderDelay
  std::chrono::microseconds reorderDelay{10'000};
  uint64_t rate = 0;                    // bytes per second each way; 0: unlimited
  size_t queueBytes = 256 * 1024;       // waiting for the rate; more is dropped at the tail
  uint64_t seed = 1;
};

// Per direction: 0 from the client to the target, 1 back.
struct LinkCounters {
  uint64_t received[2] = {0, 0};
  uint64_t forwarded[2] = {0, 0};
  uint64_t dropped[2] = {0, 0};  // lost or over the queue
  uint64_t duplicated[2] = {0, 0};
  uint64_t reordered[2] = {0, 0};
  std::vector<size_t> droppedSizes[2];
};

class LinkEmulator {
 public:
  // Listens on `ip` (an IPv4 text form), port 0, and relays to targetIP:targetPort.
  LinkEmulator(const std::string& targetIP, uint16_t targetPort, LinkOptions o, const std::string& ip = "127.0.0.1");
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  uint16_t Port() const { return port_; }
  // From the next datagram on, the target sees the relay at a new port.
  void Rebind();
  // The port the target sees now.
  uint16_t OutgoingPort();
  LinkCounters Counters();
  // Replaces the options (the generator keeps its state).
  void SetOptions(LinkOptions o);

 private:
  void Run();
  const std::string targetIP_, bindIP_;
  const uint16_t targetPort_;
  int listenFd_ = -1, outFd_ = -1, wakeFd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  LinkOptions o_;
  LinkCounters counters_;
  bool rebind_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace core::testsupport
