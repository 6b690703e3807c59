// Handshakes per second of our load client against our server and against gtlsserver
// (each server on one CPU), in alternating rounds; and the memory of 1000 idle
// connections: the resident growth of the process with our server beside gtlsserver's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace {
using namespace core;
using namespace core::quic;
namespace rt = core::runtime;

// Resident kilobytes of a process.
double RssKiB(pid_t pid) {
  // The kernel writes this file afresh on each open, so every call gives the current figure. A
  // line such as "VmRSS:  5120 kB" gives 5120: substr(6) drops the label, and stod skips the
  // blanks and stops at the unit. A process that has gone, or has no such line, counts as 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Binding port 0 makes the kernel choose a port. Its number is read back from the address text,
// and the socket is closed so that gtlsserver can bind the same port.
uint16_t FreePort() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string s = (*pc)->LocalAddr()->String();
  (*pc)->Close();
  return static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
}

struct Setup {
  // root stands before leaf and the configs because the constructor signs the leaf with it and
  // puts its certificate in the client's pool.
  catest::Issued root = catest::MakeCA("Quic Handshake Root");
  catest::Issued leaf;
  std::string dir = catest::TempDir("quic-handshake-bench");
  std::shared_ptr<ca::TLSConfig> client = std::make_shared<ca::TLSConfig>();
  std::shared_ptr<ca::ServerTLSConfig> server = std::make_shared<ca::ServerTLSConfig>();
  std::shared_ptr<Listener> listener;
  uint16_t ours = 0, theirs = 0;
  std::unique_ptr<testsupport::Child> peer;
  // Server ends of our connections, kept until Setup goes, so the memory benchmark measures them
  // while they are still referenced. The accept coroutine appends to it under mu.
  std::vector<QuicConnPtr> accepted;
  std::mutex mu;
  Setup() {
    catest::LeafOptions names;
    // The name in the certificate has to match the client's ServerName, since one client config
    // dials both servers.
    names.dnsNames = {"localhost"};
    leaf = catest::MakeLeaf(&root, "localhost", names);
    catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
    catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
    client->ServerName = "localhost";
    client->RootCAs = ca::CertPool::New();
    client->RootCAs->AddCert(root.cert);
    // Both ends must share an application protocol or the TLS handshake fails; h3 is the one
    // gtlsserver speaks as well.
    client->NextProtos = {"h3"};
    server->Certificates = {leaf.Pair({})};
    server->NextProtos = {"h3"};
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    listener = *Listener::Listen({*pc}, server, Config{});
    std::string a = listener->Addr()->String();
    ours = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    auto l = listener;
    rt::Spawn([this, l]() -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept(Background());
        if (!c.ok()) co_return;
        // Locked after the co_await, never across it: a coroutine may resume on another thread,
        // and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard g(mu);
        accepted.push_back(*c);
      }
    });
    // Chosen before the child starts, because the port is passed on its command line.
    theirs = FreePort();
    testsupport::ChildOptions quiet;
    quiet.quiet = true;
    // taskset pins gtlsserver to CPU 3 and then execs it, so the child's pid is gtlsserver's own
    // and RssKiB can read it. The key file comes before the certificate in its arguments.
    peer = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"taskset", "-c", "3", "gtlsserver", "-q", "--no-quic-dump", "--no-http-dump",
                                 "127.0.0.1", std::to_string(theirs), dir + "/key.pem", dir + "/cert.pem"},
        quiet);
    // Gives the child time to load its certificate and bind before the first dial.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Setup() {
    listener->Close();
    std::filesystem::remove_all(dir);
  }
  // `n` connections to the port, `parallel` at a time; those made.
  std::vector<QuicConnPtr> Dial(uint16_t port, int n, int parallel) {
    // Holds the successful connections, so it may be shorter than n; callers divide by its size,
    // not by n.
    std::vector<QuicConnPtr> out;
    // RunSync blocks until the coroutine ends, which keeps the locals captured by reference alive.
    rt::RunSync([&]() -> rt::awaitable<void> {
      auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), port});
      int started = 0, done = 0;
      std::mutex m;
      rt::Condition cond(m);
      auto one = [&]() -> rt::awaitable<void> {
        auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        Config config;
        // Two minutes, so that the first idle connections do not time out on the client's side
        // while the rest of the 1000 are dialled and the memory is read.
        config.MaxIdleTimeout = 120'000 * kMillisecond;
        auto c = co_await quic::Dial(Background(), *pc, remote, client, config);
        std::lock_guard g(m);
        // A failed dial still counts in done, so it frees its place in the window.
        if (c.ok()) out.push_back(*c);
        done++;
        cond.WakeAll();
      };
      while (done < n) {
        {
          std::lock_guard g(m);
          // started - done is the number in flight. With n 200 and parallel 16 the first pass
          // starts 16; once done is 1, 15 are in flight and one more starts.
          while (started < n && started - done < parallel) {
            started++;
            rt::Spawn(one());
          }
        }
        int seen = done;
        co_await cond.Wait([&] { return done != seen; });
      }
    }());
    return out;
  }
};

void BM_QuicHandshakes(benchmark::State& state) {
  if (!testsupport::Have("gtlsserver")) {
    state.SkipWithError("gtlsserver not installed");
    return;
  }
  Setup s;
  constexpr int kPerRound = 200;
  double oursS = 0, theirsS = 0;
  int oursN = 0, theirsN = 0;
  for (auto _ : state) {
    // Both servers are measured within one iteration, so a slow drift of the machine touches both
    // sums alike.
    for (bool mine : {true, false}) {
      auto t0 = std::chrono::steady_clock::now();
      auto conns = s.Dial(mine ? s.ours : s.theirs, kPerRound, 16);
      // Taken before the connections are closed, so the rates cover dialling alone.
      double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (mine ? oursS : theirsS) += dt;
      (mine ? oursN : theirsN) += static_cast<int>(conns.size());
      for (auto& c : conns) c->CloseWithError(0, "");
    }
  }
  // Successful connections over the summed dialling time: 600 connections in 0.5 s give 1200 per
  // second.
  state.counters["ours_per_s"] = oursN / oursS;
  state.counters["gtlsserver_per_s"] = theirsN / theirsS;
}
BENCHMARK(BM_QuicHandshakes)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

void BM_QuicIdleConnectionMemory(benchmark::State& state) {
  if (!testsupport::Have("gtlsserver")) {
    state.SkipWithError("gtlsserver not installed");
    return;
  }
  Setup s;
  constexpr int kIdle = 1000;
  for (auto _ : state) {
    // gtlsserver's growth with 1000 of our clients, and this process's for the clients
    // alone; then this process's with the same clients against our server.
    double peer0 = RssKiB(s.peer->Pid()), self0 = RssKiB(::getpid());
    auto a = s.Dial(s.theirs, kIdle, 32);
    // Lets work left over from the handshakes settle before the memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double peerGrowth = RssKiB(s.peer->Pid()) - peer0;
    double clientsOnly = RssKiB(::getpid()) - self0;
    // A fresh baseline taken while the first 1000 clients are still open, so their memory is not
    // freed and reused by the second batch, which would hide its growth.
    double self1 = RssKiB(::getpid());
    auto b = s.Dial(s.ours, kIdle, 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double bothGrowth = RssKiB(::getpid()) - self1;
    state.counters["gtlsserver_KiB_per_conn"] = peerGrowth / static_cast<double>(a.size());
    // The second batch adds clients and our server's ends together, so the clients' share from the
    // first batch is taken off. Growth of 60000 KiB against 20000 for clients alone leaves 40000,
    // or 40 KiB for each of 1000 connections.
    state.counters["ours_KiB_per_conn"] = (bothGrowth - clientsOnly) / static_cast<double>(std::max<size_t>(b.size(), 1));
    state.counters["client_KiB_per_conn"] = clientsOnly / static_cast<double>(std::max<size_t>(a.size(), 1));
    state.counters["connections"] = static_cast<double>(b.size());
    for (auto& c : a) c->CloseWithError(0, "");
    for (auto& c : b) c->CloseWithError(0, "");
  }
}
// One iteration, since memory the allocator keeps from a first pass would make the growth of a
// second look smaller.
BENCHMARK(BM_QuicIdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
