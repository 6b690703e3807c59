// The dialer's internal steps, shared by its files and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/component/dialer/dialer.h"

namespace core::dialer {

// A process-wide setting read on every dial and replaced rarely. Each thread
// keeps the pointer it last read and reads the shared one again only once the
// version has moved, so a dial takes no lock: reading the shared one does, and
// all the runtime's threads dial. A store is seen by every load
// that starts after it (the version is bumped after the value is in place).
// Tag makes each setting's per-thread copy its own.
template <class T, class Tag>
class ReadMostly {
 public:
  constexpr ReadMostly() noexcept = default;
  explicit ReadMostly(std::shared_ptr<T> v) : value_(std::move(v)) {}
  void Store(std::shared_ptr<T> v) {
    {
      std::lock_guard l(mu_);
      value_.swap(v);
    }
    version_.fetch_add(1, std::memory_order_release);
  }
  // Stores v when the current value is `expected` (the same object); false otherwise.
  bool CompareAndSwap(const std::shared_ptr<T>& expected, std::shared_ptr<T> v) {
    {
      std::lock_guard l(mu_);
      if (value_ != expected) return false;
      value_.swap(v);
    }
    version_.fetch_add(1, std::memory_order_release);
    return true;
  }
  // The current value; the reference is good until this thread's next Load.
  const std::shared_ptr<T>& Load() const {
    struct Cache {
      uint64_t version = ~uint64_t{0};
      std::shared_ptr<T> value;
    };
    thread_local Cache cache;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (v != cache.version) {
      std::lock_guard l(mu_);
      cache.value = value_;
      cache.version = v;
    }
    return cache.value;
  }

 private:
  // Taken only by a Store and by a thread's first Load after one. (The library's
  // atomic shared pointer would do, but its load releases its inner lock with a
  // relaxed operation, which ThreadSanitizer reports as a race with the next store.)
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
  std::atomic<uint64_t> version_{0};
};

// The head start of the preferred family, and the period of the race's tick.
inline constexpr clock::Duration kDualStackHeadStart = std::chrono::milliseconds(300);

// Results the racing dials have handed over (for tests that must order them).
extern std::atomic<uint64_t> raceDeliveries;

struct ParsedAddr {
  AddrList ips;
  std::string port;
};

awaitable<Result<ParsedAddr>> parseAddr(Context ctx, std::string network, std::string address, ResolverPtr r);
Result<uint16_t> ParsePort(const std::string& port);
// The interface of a dial: the option's, else the default, else the finder's answer.
std::string outgoingInterface(const option& opt, const netip::Addr& destination);

awaitable<Result<network::ConnPtr>> dialContext(Context ctx, std::string network, netip::Addr ip, uint16_t port,
                                                option opt);
awaitable<Result<network::ConnPtr>> serialDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                      option opt);
awaitable<Result<network::ConnPtr>> parallelDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                        option opt);

// Routing marks are not supported here: the first non-zero mark logs a warning, once.
void printMarkWarn();
void bindMarkToDialer(int32_t mark, sysnet::Dialer& d, const std::string& network, const netip::Addr& destination);

// Interface binding (bind.cc). The hook binds by index unless the address
// being connected or bound is an IP that is not global unicast.
sysnet::ControlFunc bindControl(int ifaceIndex, netip::AddrPort destination);
Error bindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                        const netip::Addr& destination);
Error fallbackBindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                                const netip::Addr& destination);
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const netip::AddrPort& rAddrPort);
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const netip::AddrPort& rAddrPort);

// TCP Fast Open (tfo.cc).
bool TfoAvailable();
// Tests: forces the availability decision (nullopt: back to the system's).
void SetTfoAvailableForTest(std::optional<bool> available);
network::ConnPtr dialTFO(Context ctx, std::string network, std::string address, sysnet::Dialer d);

}  // namespace core::dialer
