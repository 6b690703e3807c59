// Two network namespaces joined by a veth pair for the DHCP nameserver's tests
// (root): veth-s 10.77.0.1/24 in the server's, veth-c 10.77.0.2/24 in the
// client's; and dnsmasq as the DHCP server handing out 10.77.0.1 as DNS server,
// which also answers a.test with 10.77.0.42.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/dialer/netns.h"

namespace core::dhcpinterop {

using netnstest::Netns;
using testsupport::Sh;
using testsupport::ShOut;

// Set in the inner runs: the server's namespace.
inline const char* InnerServerNs() { return std::getenv("DHCP_INTEROP_SERVER_NS"); }

class DhcpLink {
 public:
  DhcpLink() {
    ok_ = server_.ok() && client_.ok();
    std::string a = netnstest::Unique("dhc"), b = netnstest::Unique("dhs");
    ok_ = ok_ && Sh("ip link add " + a + " netns " + client_.name() + " type veth peer name " + b + " netns " +
                    server_.name()) &&
          client_.Run("ip link set " + a + " name veth-c") && server_.Run("ip link set " + b + " name veth-s") &&
          client_.Run("ip addr add 10.77.0.2/24 dev veth-c") && server_.Run("ip addr add 10.77.0.1/24 dev veth-s") &&
          client_.Run("ip link set veth-c up") && server_.Run("ip link set veth-s up");
  }
  bool ok() const { return ok_; }
  const Netns& server() const { return server_; }
  const Netns& client() const { return client_; }
  // Runs one inner case (this binary again, its DhcpInner suite) in the client's
  // namespace; true when it passed.
  bool RunInner(const std::string& testName) const {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = "DHCP_INTEROP_SERVER_NS=" + server_.name() + " " +
                      client_.Exec(self + " --gtest_filter=DhcpInner." + testName);
    std::string out = ShOut(cmd + " 2>&1; echo exit=$?");
    bool passed = out.find("[  PASSED  ] 1 test") != std::string::npos && out.find("exit=0") != std::string::npos;
    if (!passed) ADD_FAILURE() << out;
    return passed;
  }

 private:
  Netns server_, client_;
  bool ok_ = false;
};

// dnsmasq on veth-s, its lease, pid and log files in `dir` (the log reads
// "DHCP, IP range" once it serves).
inline std::string DnsmasqDhcpCommand(const std::string& dir) {
  return "dnsmasq --no-daemon --conf-file=/dev/null --user=root --interface=veth-s --bind-interfaces"
         " --listen-address=10.77.0.1 --port=53 --no-resolv --no-hosts --address=/a.test/10.77.0.42"
         " --dhcp-range=10.77.0.50,10.77.0.100,255.255.255.0,1h --dhcp-option=6,10.77.0.1"
         " --dhcp-leasefile=" + dir + "/leases --pid-file=" + dir + "/pid --log-facility=" + dir + "/log";
}

}  // namespace core::dhcpinterop
