// The HTTP client against nginx on loopback, one keep-alive connection, beside wrk on the
// same server in the same run (wrk -t1 -c1): HTTP/1.1 and clear-text HTTP/2.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/httpclient/client.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "tests/support/nginx.h"

namespace {

namespace hc = core::httpclient;
namespace rt = core::runtime;

// Runs one nginx, started on first use and shared by the benchmarks through TheServer(), which
// serves a 128-byte file on two ports that differ only in protocol. RunClient builds its client
// with NewClient and awaits the requests in batches inside RunSync, while the wrk benchmark starts
// a shell command and parses its output. The ports mean something only when ok is true, so a
// benchmark checks ok first and otherwise reports an error instead of a figure.
struct Server {
  core::testsupport::Nginx nginx;
  uint16_t http1 = 0;
  uint16_t h2c = 0;
  bool ok = false;
  Server() {
    if (!core::testsupport::Nginx::Installed()) return;
    http1 = nginx.NewPort();
    h2c = nginx.NewPort();
    nginx.WriteFile("html/small.txt", std::string(128, 's'));
    ok = nginx.Start(core::Sprintf("  access_log off;\n  server { listen 127.0.0.1:%d; root %s; }\n"
                                   "  server { listen 127.0.0.1:%d http2; root %s; }\n",
                                   http1, nginx.Path("html"), h2c, nginx.Path("html")));
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

std::shared_ptr<hc::Client> NewClient(bool h2c) {
  hc::Options o;
  o.h2c = h2c;
  o.dial = [](core::Context, std::string, std::string address) -> hc::awaitable<core::Result<core::network::ConnPtr>> {
    const size_t colon = address.rfind(':');
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address.substr(0, colon)),
                                      static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    auto c = co_await core::network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    co_return core::network::ConnPtr(*c);
  };
  return hc::Client::New(o);
}

// 100 sequential requests per iteration, from one task, so the thread hop of RunSync
// is not what is measured.
void RunClient(benchmark::State& state, bool h2c) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("nginx is not available");
    return;
  }
  auto client = NewClient(h2c);
  const auto url = *hc::ParseURL(core::Sprintf("http://127.0.0.1:%d/small.txt", h2c ? s.h2c : s.http1));
  constexpr int kBatch = 100;
  for (auto _ : state) {
    // The coroutine reads client and url from the closure, a temporary that lives until this full
    // expression ends, so the coroutine must finish before RunSync returns.
    const int failures = rt::RunSync([client, url]() -> rt::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kBatch; ++i) {
        hc::Request req;
        req.url = url;
        auto r = co_await client->Do(core::Background(), std::move(req));
        if (!r || r->status != 200) ++failed;
      }
      co_return failed;
    }());
    if (failures > 0) {
      state.SkipWithError("requests failed");
      return;
    }
  }
  // Counts requests, not batches: 50 iterations make 5000 items, so the item rate can be set
  // beside wrk's requests per second.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ClientHTTP1(benchmark::State& state) { RunClient(state, false); }
void BM_ClientH2C(benchmark::State& state) { RunClient(state, true); }
BENCHMARK(BM_ClientHTTP1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientH2C)->Unit(benchmark::kMillisecond)->UseRealTime();

// wrk, one thread and one connection, for one second: its requests per second.
void BM_WrkHTTP1(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok || ::access("/usr/bin/wrk", X_OK) != 0) {
    state.SkipWithError("nginx or wrk is not available");
    return;
  }
  double rps = 0;
  for (auto _ : state) {
    const std::string cmd = core::Sprintf("wrk -t1 -c1 -d1s http://127.0.0.1:%d/small.txt 2>&1", s.http1);
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[512];
    while (p != nullptr && ::fgets(line, sizeof line, p) != nullptr) {
      // A line without this literal prefix leaves rps as it was, so it stays 0 if wrk prints no
      // such line.
      std::sscanf(line, "Requests/sec: %lf", &rps);
    }
    if (p != nullptr) ::pclose(p);
  }
  state.counters["requests_per_second"] = rps;
}
// One iteration is enough because wrk fixes its own duration; the result is the counter, not the
// time.
BENCHMARK(BM_WrkHTTP1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
