// Test support for the interop tests: a test CA with a leaf for "localhost" and the TLS
// configurations on it, loopback UDP sockets, and tshark capturing the namespace's
// loopback, its file read back with a peer's key log.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace core::quic::interoptesting {

// A test CA named rootName and its leaf for "localhost"; a server configuration with
// the leaf and a client one trusting the CA, both offering "h3".
struct Peers {
  catest::Issued root;
  catest::Issued leaf;
  std::shared_ptr<ca::ServerTLSConfig> server = std::make_shared<ca::ServerTLSConfig>();
  std::shared_ptr<ca::TLSConfig> client = std::make_shared<ca::TLSConfig>();
  explicit Peers(const std::string& rootName) : root(catest::MakeCA(rootName)) {
    catest::LeafOptions names;
    names.dnsNames = {"localhost"};
    leaf = catest::MakeLeaf(&root, "localhost", names);
    server->Certificates = {leaf.Pair({})};
    server->NextProtos = {"h3"};
    client->ServerName = "localhost";
    client->RootCAs = ca::CertPool::New();
    client->RootCAs->AddCert(root.cert);
    client->NextProtos = {"h3"};
  }
  // The leaf as dir/cert.pem and dir/key.pem, for a peer's server.
  void WriteLeaf(const std::string& dir) const {
    catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
    catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
  }
};

inline std::string PortOf(const network::AddrPtr& a) {
  std::string s = a->String();
  return s.substr(s.rfind(':') + 1);
}

inline network::PacketConnPtr Udp() {
  auto pc = network::UDPConn::Listen(runtime::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(pc.ok());
  return *pc;
}

// tshark on the namespace's loopback, for the UDP ports given; stopped (and its file
// complete) by Stop.
class Capture {
 public:
  Capture(const std::string& pcap, const std::vector<std::string>& ports) : pcap_(pcap) {
    if (!std::filesystem::exists("/usr/bin/tshark")) return;
    std::string filter;
    for (const std::string& p : ports) filter += (filter.empty() ? "udp port " : " or udp port ") + p;
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"tshark", "-n", "-B", "64", "-i", "lo", "-f", filter, "-w", pcap}, testsupport::ChildOptions{.quiet = true});
    for (int i = 0; i < 200 && !(std::filesystem::exists(pcap) && std::filesystem::file_size(pcap) > 0); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool Running() const { return child_ != nullptr; }
  void Stop() {
    if (!child_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child_->Stop();
  }
  // "-T fields" output of the packets `filter` selects, decrypted with `keylog`.
  std::string Fields(const std::string& keylog, const std::string& filter, const std::string& fields) const {
    return testsupport::ShOut("tshark -n -r " + pcap_ + " -o tls.keylog_file:" + keylog + " -Y '" + filter +
                              "' -T fields " + fields + " 2>/dev/null");
  }

 private:
  std::string pcap_;
  std::unique_ptr<testsupport::Child> child_;
};

}  // namespace core::quic::interoptesting
