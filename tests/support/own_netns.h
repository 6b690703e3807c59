// A network namespace of the test binary's own: the core, the peers and curl a
// test starts all share one private loopback, invisible to the host and to the
// other tests running beside it.
//
// A test file opts in with one line at namespace scope:
//   [[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace core::testsupport {

// Moves the calling thread into a fresh network namespace and brings its loopback
// up. Threads and children started afterwards inherit it; threads that already
// exist stay where they were. Returns why it failed, empty on success.
inline std::string EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (a network namespace needs root)";
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return err;
}

// Enters the namespace on the main thread before the first test. It refuses when
// another thread already runs (that thread would stay on the host's network), and a
// binary that cannot enter exits with status 1 rather than reach the host's loopback.
class OwnNetworkNamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++threads;
    }
    std::string err = threads == 1 ? EnterOwnNetworkNamespace()
                                   : std::to_string(threads) + " threads already run (it is entered before any starts)";
    if (err.empty()) return;
    // gtest still runs the tests after a failed global set-up, so stop here: they
    // must not fall back to the host's loopback.
    std::fprintf(stderr,
                 "FATAL: this test binary runs its peers in a network namespace of its own and cannot enter one: "
                 "%s\n",
                 err.c_str());
    std::exit(1);
  }
};

// Registers the environment; gtest owns it.
inline ::testing::Environment* OwnNetworkNamespace() {
  return ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespaceEnvironment);
}

}  // namespace core::testsupport
