// One port forward of the "tunnels" section.
#pragma once

#include <string>
#include <vector>

namespace core::listener::config {

struct PortForward {
  std::vector<std::string> Network;  // "tcp", "udp"
  std::string Address;               // host:port to listen on
  std::string Target;                // host:port to reach
  std::string Proxy;                 // the proxy or group to use; empty for the rules
};

}  // namespace core::listener::config
