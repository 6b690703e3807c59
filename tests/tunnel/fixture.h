// The loopback fixture shared by the end-to-end test and the benchmark: a
// small SOCKS5 acceptor (the landed codec and the metadata builders) that
// hands each connection to a tunnel whose proxy table holds the built-ins.
#pragma once

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/testing.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel::testing {

// A Proxy over an outbound, without health: the shared fake over it.
using AsProxy = constant::testing::FakeProxy;

// The SOCKS5 acceptor: handshake with the landed codec, metadata from the
// builders, then the tunnel serves the connection in this task.
inline network::awaitable<void> Serve(std::shared_ptr<network::TCPListener> l, std::shared_ptr<tunnel::Tunnel> t) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    network::ConnPtr conn = *c;
    auto one = [conn, t]() -> network::awaitable<void> {
      socks5::ServerResult hs = co_await socks5::ServerHandshake(conn, nullptr);
      if (hs.err) {
        conn->Close();
        co_return;
      }
      auto [in, md] = inbound::NewSocket(hs.target, conn, constant::SOCKS5, {inbound::WithInName("DEFAULT-SOCKS")});
      co_await t->HandleTCPConn(in, md);
    };
    runtime::Spawn(runtime::MakeStrand(), one);
  }
}

inline statistic::Manager& KeptManager() {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<statistic::Manager>>();
  std::lock_guard lock(mu);
  kept->push_back(std::make_unique<statistic::Manager>(1));
  return *kept->back();
}

struct SocksTunnel {
  std::shared_ptr<tunnel::Tunnel> t = std::make_shared<tunnel::Tunnel>();
  // Tasks of closed connections may still count bytes for a moment after their tracker
  // left, so a fixture's manager lives as long as the process (as the global one does).
  statistic::Manager& manager = KeptManager();
  std::shared_ptr<network::TCPListener> listener;
  uint16_t port = 0;
  SocksTunnel() {
    t->SetManager(&manager);
    tunnel::ProxyMap proxies;
    for (constant::ProxyAdapterPtr a : std::vector<constant::ProxyAdapterPtr>{
             outbound::NewDirect(), outbound::NewReject(), outbound::NewCompatible()}) {
      proxies[a->Name()] = std::make_shared<AsProxy>(a);
    }
    runtime::RunSync(t->UpdateProxies(proxies, {}));
    t->OnRunning();
    runtime::RunSync([&]() -> network::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto l = network::TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
      listener = *l;
      port = listener->Port();
    });
    runtime::Spawn(runtime::MakeStrand(), Serve(listener, t));
  }
  // The connections' tasks use the manager until their tracker is closed.
  ~SocksTunnel() {
    listener->Close();
    for (int i = 0; i < 1000 && manager.Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};


}  // namespace core::tunnel::testing
