// The HTTP/3 halves for bench/http3_peers.sh:
//   h3peer serve CERT KEY         our server on 127.0.0.1 (a free port, printed as
//                                 "PORT n"); GET /N answers N bytes, streamed
//   h3peer get PORT PATH N PAR    our client: N GETs of PATH to localhost:PORT (no
//                                 certificate check: loopback only), PAR at a time, on
//                                 one connection; prints "DONE ok bytes"
//   h3peer handshakes PORT N MODE our client: N connections to localhost:PORT one after
//                                 another, each with one GET /100; MODE "full" makes
//                                 full handshakes, "early" resumes every connection
//                                 after the first and sends its GET in 0-RTT; prints
//                                 "DONE ok early" (early: connections whose 0-RTT the
//                                 server took)
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/common/http3/client.h"
#include "core/common/http3/server.h"
#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/conn.h"

namespace rt = core::runtime;
using namespace core;

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Serve(const char* cert, const char* key) {
  auto pair = ca::X509KeyPair(Slurp(cert), Slurp(key));
  if (!pair.ok()) {
    std::fprintf(stderr, "key pair: %s\n", std::string(pair.error().Text()).c_str());
    return 1;
  }
  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->Certificates = {*pair};
  tls->NextProtos = {"h3"};
  static const std::string chunk(64 * 1024, 'z');
  http3::ServerOptions so;
  so.http.maxConnections = 1024;
  so.http.idleTimeout = std::chrono::seconds(60);
  // H3PEER_STATS set: each connection's QUIC counters, printed to stderr when the next
  // one comes (the benchmarks' clients come one after another).
  if (std::getenv("H3PEER_STATS")) {
    so.onConnection = [last = std::make_shared<quic::QuicConnPtr>()](const quic::QuicConnPtr& c) {
      if (*last) {
        quic::ConnectionStats st = (*last)->Core().Stats();
        std::fprintf(stderr, "STATS sent %llu lost %llu spurious %llu congestion %llu received %llu max %lld\n",
                     static_cast<unsigned long long>(st.PacketsSent), static_cast<unsigned long long>(st.PacketsLost),
                     static_cast<unsigned long long>(st.SpuriousLosses),
                     static_cast<unsigned long long>(st.CongestionEvents),
                     static_cast<unsigned long long>(st.PacketsReceived), static_cast<long long>(st.MaxPacketSize));
      }
      *last = c;
    };
  }
  auto srv = http3::Server::New([](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
    uint64_t n = std::strtoull(req.path.c_str() + 1, nullptr, 10);
    httpserver::Response r;
    r.status = 200;
    r.stream = [n](httpserver::BodyStream& bs) -> rt::awaitable<void> {
      for (uint64_t sent = 0; sent < n;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - sent));
        if (!co_await bs.Write(std::string_view(chunk.data(), k))) co_return;
        sent += k;
      }
    };
    co_return r;
  }, so);
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!pc.ok()) return 1;
  quic::Config qc;
  qc.Allow0RTT = true;
  // H3PEER_TRACE=DIR: a trace per connection (packets, the window, the RTT) in DIR.
  if (const char* dir = std::getenv("H3PEER_TRACE")) qc.TraceDir = dir;
  if (Error e = srv->ListenQUIC({*pc}, tls, qc)) {
    std::fprintf(stderr, "listen: %s\n", std::string(e.Text()).c_str());
    return 1;
  }
  std::string addr = srv->Addr()->String();
  std::printf("PORT %s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  rt::Spawn(srv->Serve());
  // Until stdin closes.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  srv->Abort();
  rt::RunSync(srv->Serve());
  return 0;
}

int Get(const char* port, const char* path, int n, int par) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->InsecureSkipVerify = true;
  cfg->NextProtos = {"h3"};
  std::atomic<int> ok{0};
  std::atomic<uint64_t> bytes{0};
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!pc.ok()) co_return std::string(pc.error().Text());
    auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::atoi(port))});
    quic::Config qc;
    auto q = co_await quic::Dial(Background(), *pc, remote, cfg, qc);
    if (!q.ok()) co_return std::string(q.error().Text());
    auto c = http3::ClientConn::New(*q);
    if (!c.ok()) co_return std::string(c.error().Text());
    std::shared_ptr<http3::ClientConn> conn = *c;
    std::atomic<int> next{0};
    rt::WaitGroup wg;
    wg.Add(par);
    for (int w = 0; w < par; ++w) {
      rt::Spawn([&]() -> rt::awaitable<void> {
        while (next.fetch_add(1) < n) {
          http3::RequestHead h;
          h.authority = std::string("localhost:") + port;
          h.path = path;
          uint64_t got = 0;
          auto r = co_await conn->RoundTrip(Background(), h, "", ~size_t{0}, [&](std::string_view p) {
            got += p.size();
            return Error();
          });
          if (r.ok() && r->head.status == 200) {
            ++ok;
            bytes += got;
          }
        }
        wg.Done();
      });
    }
    co_await wg.Wait();
    conn->Close();
    co_return std::string();
  }());
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("DONE %d %llu\n", ok.load(), static_cast<unsigned long long>(bytes.load()));
  return ok.load() == n ? 0 : 1;
}

int Handshakes(const char* port, int n, const std::string& mode) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->InsecureSkipVerify = true;
  cfg->NextProtos = {"h3"};
  const bool early = mode == "early";
  quic::Config qc;
  if (early) qc.SessionCache = quic::NewSessionCache();
  int ok = 0, accepted = 0;
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::atoi(port))});
    for (int i = 0; i < n; ++i) {
      auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      if (!pc.ok()) co_return std::string(pc.error().Text());
      auto q = co_await quic::DialEarly(Background(), *pc, remote, cfg, qc);
      if (!q.ok()) co_return std::string(q.error().Text());
      auto c = http3::ClientConn::New(*q);
      if (!c.ok()) co_return std::string(c.error().Text());
      http3::RequestHead h;
      h.authority = std::string("localhost:") + port;
      h.path = "/100";
      h.early = early;
      auto r = co_await (*c)->RoundTrip(Background(), h, "", 1 << 20);
      if (r.ok() && r->head.status == 200 && r->body.size() == 100) ++ok;
      (void)co_await (*q)->HandshakeComplete(Background());
      if ((*q)->Used0RTT()) ++accepted;
      // The next connection resumes with a ticket, which follows the first handshake.
      if (early) {
        for (int w = 0; w < 2000 && !qc.SessionCache->Get("localhost", clock::Now()); ++w) {
          co_await rt::Sleep(std::chrono::microseconds(100));
        }
      }
      (*c)->Close();
    }
    co_return std::string();
  }());
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("DONE %d %d\n", ok, accepted);
  return ok == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  if (cmd == "get" && argc == 6) return Get(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (cmd == "handshakes" && argc == 5) return Handshakes(argv[2], std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: h3peer serve CERT KEY | h3peer get PORT PATH N PARALLEL\n");
  return 2;
}
