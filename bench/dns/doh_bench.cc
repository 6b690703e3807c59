// DNS over HTTPS queries per second: our client with 64 queries in flight against
// unbound's DoH port (HTTP/2), beside dnsperf -m doh at the same depth on the same
// server, in interleaved rounds; our DoT client against unbound's TLS port at the same
// depth; our DoH over HTTP/3 against our own HTTP/3 server and our DoQ against a DoQ
// responder on our QUIC listener (both answer a prepared reply). Prints each round and
// the medians with dnsperf's ratio.
// Usage: taskset -c 2-7 build/bench/dns/doh_bench [rounds] (DOH_BENCH_SECONDS, default 2;
// SMOKE=1: one short round).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/common/http3/server.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"
#include "core/dns/doh.h"
#include "core/dns/doq.h"
#include "core/dns/dot.h"
#include "core/dns/client.h"
#include "tests/dns/peers.h"

namespace {
namespace rt = core::runtime;
namespace dnsmsg = core::dnsmsg;
namespace asio = boost::asio;
// Sets both the number of workers in Run and dnsperf's -q option, so the two sides are compared at
// equal load.
constexpr int kDepth = 64;

dnsmsg::Msg Query() {
  dnsmsg::Msg q;
  q.SetQuestion("a.test.", dnsmsg::TypeA);
  q.id = 4660;
  return q;
}

// Queries per second with kDepth workers each sending one query after another.
double Run(core::dns::ClientPtr c, double seconds, int64_t* failed) {
  // Blocks the calling thread until all workers are done. Only successful queries enter the rate;
  // failed ones are added to *failed, which the caller keeps across runs.
  return rt::RunSync([](core::dns::ClientPtr c, double seconds, int64_t* failed) -> rt::awaitable<double> {
    auto wg = std::make_shared<rt::WaitGroup>();
    auto done = std::make_shared<std::atomic<int64_t>>(0);
    auto bad = std::make_shared<std::atomic<int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (int i = 0; i < kDepth; ++i) {
      wg->Add(1);
      rt::Spawn([c, wg, done, bad, end]() -> rt::awaitable<void> {
        // The deadline is checked only before a new query, so those in flight at the end are still
        // awaited and counted.
        while (std::chrono::steady_clock::now() < end) {
          auto r = co_await c->ExchangeContext(core::Background(), Query());
          if (r.ok()) {
            ++*done;
          } else {
            ++*bad;
          }
        }
        wg->Done();
      });
    }
    co_await wg->Wait();
    // Taken after the last worker ends, so the rate uses the real duration: 82000 answers in 2.05
    // s give 40000 per second, even if 2 s were asked for.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *failed += bad->load();
    co_return static_cast<double>(done->load()) / took;
  }(std::move(c), seconds, failed));
}

// Runs dnsperf on one connection and reads the rate from its printed summary. The cast drops any
// fraction of a second, so 2.5 becomes "-l 2"; the result is still a rate per second.
double Dnsperf(uint16_t port, const std::string& file, double seconds) {
  const std::string out = dnstest::Capture("dnsperf -m doh -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file +
                                           " -c 1 -q " + std::to_string(kDepth) + " -l " +
                                           std::to_string(static_cast<int>(seconds)) + " 2>&1");
  std::smatch m;
  // Without the summary line the whole output is shown, error text included through 2>&1, and the
  // result is 0, which main treats as "no ratio".
  if (!std::regex_search(out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) {
    std::fprintf(stderr, "dnsperf: %s\n", out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

// A DoQ responder on our QUIC listener: every stream gets the prepared reply.
rt::awaitable<void> ServeDoQ(std::shared_ptr<core::quic::Listener> l, std::vector<uint8_t> framed) {
  for (;;) {
    // Runs until Accept fails, which is how closing the listener in main ends this task.
    auto c = co_await l->Accept(core::Background());
    if (!c.ok()) co_return;
    core::quic::QuicConnPtr conn = *c;
    // Each connection and each stream gets its own task, so a slow one does not hold up the rest.
    rt::Spawn([conn, framed]() -> rt::awaitable<void> {
      for (;;) {
        auto st = co_await conn->AcceptStream(core::Background());
        if (!st.ok()) co_return;
        core::quic::StreamPtr s = *st;
        rt::Spawn([s, framed]() -> rt::awaitable<void> {
          std::vector<uint8_t> buf(4096);
          // The query is read and discarded up to the error that ends the stream's input, the
          // normal end included. DoQ carries one query per stream, and the client marks its end by
          // closing its sending side.
          for (;;) {
            auto r = co_await s->Read(buf);
            if (r.err) break;
          }
          co_await s->Write(framed);
          // Closing the sending side tells the client that the reply is complete.
          s->CloseWrite();
        });
      }
    });
  }
}

// Takes a copy, so sorting leaves the caller's rounds in order. For an even count it returns the
// upper middle value: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = std::getenv("SMOKE") != nullptr;
  // atoi gives 0 for text that is not a number, so such an argument falls back to 5 rounds, as do
  // 0 and negative numbers.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 5;
  double seconds = std::getenv("DOH_BENCH_SECONDS") ? std::atof(std::getenv("DOH_BENCH_SECONDS")) : 2;
  // Comes last so that it overrides both the argument and DOH_BENCH_SECONDS. Only the presence of
  // SMOKE matters: SMOKE=0 turns it on too.
  if (smoke) {
    rounds = 1;
    seconds = 1;
  }
  // Missing tools count as a skip with exit code 0, unlike a server that fails to start.
  if (!dnstest::Have("unbound") || !dnstest::Have("dnsperf")) {
    std::printf("skipped: unbound or dnsperf is not installed\n");
    return 0;
  }
  auto root = core::catest::MakeCA("DoH Bench Root");
  core::catest::LeafOptions names;
  names.ips = {"127.0.0.1"};
  auto leaf = core::catest::MakeLeaf(&root, "127.0.0.1", names);
  const std::string certPem = leaf.CertPEM(), keyPem = leaf.KeyPEM();
  // Two separate servers share one certificate; the last Tls field is the only difference between
  // the one used for DoH and the one used for DoT.
  dnstest::Server doh(dnstest::Server::Kind::kUnbound, dnstest::Server::Tls{certPem, keyPem, true});
  dnstest::Server dot(dnstest::Server::Kind::kUnbound, dnstest::Server::Tls{certPem, keyPem, false});
  if (!doh.Ok() || !dot.Ok()) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  // Our HTTP/3 server answering from a prepared reply (id 0).
  dnsmsg::Msg reply;
  // Query sets the id to 4660, so it is cleared before the reply is made. DoQ requires id 0 on the
  // wire, and the same packed bytes serve HTTP/3 and DoQ.
  reply.SetReply([] {
    auto q = Query();
    q.id = 0;
    return q;
  }());
  reply.answer.push_back(dnsmsg::NewA("a.test.", 60, *core::netip::ParseAddr("192.0.2.1")));
  auto packed = reply.Pack();
  const std::string body(packed->begin(), packed->end());
  auto tls = std::make_shared<core::ca::ServerTLSConfig>();
  tls->Certificates = {leaf.Pair({})};
  // The protocol name offered in the TLS handshake; HTTP/3 clients ask for "h3", as DoQ clients
  // ask for "doq" further down.
  tls->NextProtos = {"h3"};
  auto h3 = core::http3::Server::New([body](core::httpserver::Request) -> rt::awaitable<core::httpserver::Response> {
    core::httpserver::Response r;
    r.body = body;
    r.headers.push_back({"Content-Type", "application/dns-message"});
    co_return r;
  });
  // Port 0 lets the system pick a free port; the real one is read back through Addr() once the
  // server listens.
  auto pc = core::network::UDPConn::Listen(rt::GetExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!pc.ok() || h3->ListenQUIC({*pc}, tls, {})) {
    std::fprintf(stderr, "HTTP/3 server did not start\n");
    return 1;
  }
  const std::string h3addr = h3->Addr()->String();
  rt::Spawn(h3->Serve());

  auto doqTLS = std::make_shared<core::ca::ServerTLSConfig>();
  doqTLS->Certificates = {leaf.Pair({})};
  doqTLS->NextProtos = {"doq"};
  auto doqPc = core::network::UDPConn::Listen(rt::GetExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto doqListener = core::quic::Listener::Listen({*doqPc}, doqTLS, {});
  if (!doqListener.ok()) {
    std::fprintf(stderr, "DoQ responder did not start\n");
    return 1;
  }
  // DoQ puts a two-byte length before the message, high byte first: 300 bytes would give 1 and 44.
  std::vector<uint8_t> framed{static_cast<uint8_t>(packed->size() >> 8), static_cast<uint8_t>(packed->size())};
  framed.insert(framed.end(), packed->begin(), packed->end());
  rt::Spawn(ServeDoQ(*doqListener, framed));
  core::dns::ClientPtr ourDoQ = core::dns::newDoQ((*doqListener)->Addr()->String(), nullptr,
                                                  {{"skip-cert-verify", "true"}}, nullptr, "");

  // The process id in the name keeps runs at the same time from sharing a file.
  const std::string file = "/tmp/doh_bench_queries." + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the line is on disk before
  // dnsperf opens the file. It asks the same question as Query.
  std::ofstream(file) << "a.test A\n";
  // The clients are not given the root made above, so they are told to skip the certificate check.
  core::dns::Params skip{{"skip-cert-verify", "true"}};
  auto ours = *core::dns::newDoHClient("https://127.0.0.1:" + std::to_string(doh.TlsPort()) + "/dns-query", nullptr,
                                       false, skip, nullptr, "", core::dns::NewDirectDialer(nullptr));
  auto ourH3 = *core::dns::newDoHClient("https://" + h3addr + "/dns-query", nullptr, false,
                                        {{"h3", "true"}, {"skip-cert-verify", "true"}}, nullptr, "",
                                        core::dns::NewDirectDialer(nullptr));
  core::dns::ClientPtr ourDoT =
      core::dns::newDoTClient("127.0.0.1:" + std::to_string(dot.TlsPort()), nullptr, skip, nullptr, "");

  std::vector<double> a, b, t, q3, dq;
  int64_t failed = 0;
  std::printf("depth %d, %.0f s per run; queries per second\n", kDepth, seconds);
  std::printf("%5s %12s %12s %8s %12s %12s %12s\n", "round", "ours DoH", "dnsperf", "ratio", "ours DoT", "ours DoH3",
              "ours DoQ");
  // The runs within a round follow one another, never side by side, so they do not compete for the
  // CPU, and a slow drift of the machine affects all columns alike.
  for (int i = 0; i < rounds; ++i) {
    const double x = Run(ours, seconds, &failed);
    const double y = Dnsperf(doh.TlsPort(), file, seconds);
    const double z = Run(ourDoT, seconds, &failed);
    const double w = Run(ourH3, seconds, &failed);
    const double v = Run(ourDoQ, seconds, &failed);
    a.push_back(x), b.push_back(y), t.push_back(z), q3.push_back(w), dq.push_back(v);
    // A failed dnsperf run has y = 0 and prints a ratio of 0 instead of dividing by zero.
    std::printf("%5d %12.0f %12.0f %7.2fx %12.0f %12.0f %12.0f\n", i + 1, x, y, y > 0 ? x / y : 0, z, w, v);
  }
  // The ratio is that of the two medians, not the median of the round ratios: 100, 200, 300
  // against 100, 100, 300 gives 2.00x, though two of the three rounds were equal.
  std::printf("median %11.0f %12.0f %7.2fx %12.0f %12.0f %12.0f  (failed queries: %lld)\n", Median(a), Median(b),
              Median(b) > 0 ? Median(a) / Median(b) : 0, Median(t), Median(q3), Median(dq),
              static_cast<long long>(failed));
  // The query file is needed up to the last dnsperf run, so it is removed only here, before the
  // servers are shut down.
  std::remove(file.c_str());
  (*doqListener)->Close();
  h3->Abort();
  rt::RunSync(h3->Serve());
  return 0;
}
