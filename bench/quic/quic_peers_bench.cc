// Bulk download on loopback against ngtcp2's examples, in alternating rounds within
// one run: gtlsclient fetching from our server and from gtlsserver (the server's CPU
// seconds per GiB), and our client and gtlsclient fetching from gtlsserver (the
// client's). QUIC_BENCH_BYTES sets the body (default 256 MiB; 1073741824 for 1 GiB),
// QUIC_GO_DISABLE_GSO=true runs both servers without segmentation offload.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/quic/udp_socket.h"
#include "core/common/quic/testing/h3.h"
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

// The default is 268435456 bytes. A value that does not start with a number makes stoull throw.
uint64_t BodyBytes() {
  const char* v = std::getenv("QUIC_BENCH_BYTES");
  return v ? std::stoull(v) : 256ull << 20;
}

// User plus system time of all threads of this process. Child processes are left out, so a
// gtlsclient run does not add its own work to our server's figure.
double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The kernel adds a child here once it has ended and been waited for. The gtlsserver still running
// is therefore not in it, and the difference around one gtlsclient run is that run's cost.
double ChildrenCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The CPU seconds of a running process.
double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in brackets and may itself hold blanks or brackets, so
  // counting starts after the last closing one.
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  // Skips the bracket and the blank behind it, so the first word read is field 3, which is why the
  // loop starts at 3.
  std::istringstream in(s.substr(p + 2));
  std::string x;
  double ut = 0, st = 0;
  // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 250 and 50
  // make 3.0 seconds.
  for (int i = 3; i <= 15; ++i) {
    in >> x;
    if (i == 14) ut = std::stod(x);
    if (i == 15) st = std::stod(x);
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The kernel picks the port, and the socket is closed again so that gtlsserver can be started on
// that number.
uint16_t FreePort() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string s = (*pc)->LocalAddr()->String();
  (*pc)->Close();
  return static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
}

rt::awaitable<void> ServeH3(QuicConnPtr conn, uint64_t body) {
  // HTTP/3 wants a control stream from each side, so it is opened before any request is answered.
  co_await h3testing::OpenControl(conn);
  h3testing::DrainUniStreams(conn);
  for (;;) {
    auto st = co_await conn->AcceptStream(Background());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    // Each request gets its own coroutine, so a long body does not hold up AcceptStream. The
    // stream and the length are captured by value because they outlive this pass of the loop.
    rt::Spawn([s, body]() -> rt::awaitable<void> {
      std::vector<uint8_t> buf(4096);
      // The request is read to its end but not parsed: whatever the path, the answer is body bytes
      // long.
      while (!(co_await s->Read(buf)).err) {
      }
      Bytes head = {0x01, 0x03, 0x00, 0x00, 0xd9, 0x00};
      // The length depends on QUIC_BENCH_BYTES and so is encoded at run time. The default
      // 268435456 is below 2^30 and takes the four-byte form; 1073741824 is 2^30 itself and takes
      // eight.
      PutVarint(head, body);
      co_await s->Write(head);
      std::vector<uint8_t> chunk(1 << 20, 'a');
      for (uint64_t sent = 0; sent < body;) {
        // The last piece may be shorter: a body of 2621440 bytes goes out as 1048576, 1048576 and
        // 524288, matching the length announced in the head.
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), body - sent));
        auto w = co_await s->Write(std::span<const uint8_t>(chunk.data(), n));
        if (w.err) break;
        sent += n;
      }
      s->CloseWrite();
    });
  }
}

// Our client's GET: the body's DATA bytes counted, not kept.
rt::awaitable<uint64_t> GetH3(QuicConnPtr conn, uint64_t want) {
  co_await h3testing::OpenControl(conn);
  auto st = co_await conn->OpenStreamSync(Background());
  // Zero stands for failure here; the caller sees it as less than the body.
  if (!st.ok()) co_return 0;
  StreamPtr s = *st;
  // The wanted size is the path itself: gtlsserver generates a body of that many bytes, as it does
  // for gtlsclient's URL.
  std::string path = "/" + std::to_string(want);
  Bytes req = h3testing::GetRequest(path);
  co_await s->Write(req);
  // Ends the request, so the server knows that nothing more follows.
  s->CloseWrite();
  // Everything read is counted; the frame heads are a few bytes of it.
  uint64_t got = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto r = co_await s->Read(buf);
    // Counted before the error is checked, because the last bytes can come with the end of the
    // stream.
    got += r.n;
    if (r.err) break;
  }
  co_return got;
}

// The files are for gtlsserver, which takes paths, while our own ends use the objects in memory.
// There is no destructor, so each benchmark removes dir itself at its end.
struct Certs {
  catest::Issued root = catest::MakeCA("Quic Peers Root");
  catest::Issued leaf;
  std::string dir = catest::TempDir("quic-peers-bench");
  Certs() {
    catest::LeafOptions names;
    names.dnsNames = {"localhost"};
    leaf = catest::MakeLeaf(&root, "localhost", names);
    catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
    catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
  }
};

// With QUIC_GO_DISABLE_GSO=true gtlsserver sends one datagram per sendmsg as well
// (--max-gso-dgrams=1), so that the row without offload compares like with like.
std::vector<std::string> GtlsServerArgs(const Certs& c, uint16_t port) {
  // CPU 3 is for the server and GtlsClient uses CPU 2, so the two do not compete for one core. The
  // 2G limit leaves room for a generated body of 1 GiB.
  std::vector<std::string> args = {"taskset", "-c", "3", "gtlsserver", "-q", "--no-quic-dump", "--no-http-dump",
                                   "--max-dyn-length=2G"};
  // Added before the address, port, key and certificate, which are positional and must keep that
  // order.
  if (core::quic::ReadSocketSwitches().DisableGSO) args.push_back("--max-gso-dgrams=1");
  for (std::string a : {std::string("127.0.0.1"), std::to_string(port), c.dir + "/key.pem", c.dir + "/cert.pem"})
    args.push_back(std::move(a));
  return args;
}

// gtlsclient fetching the body from 127.0.0.1:port, its CPU seconds.
double GtlsClient(uint16_t port, uint64_t body, bool& ok) {
  // Read before and after the command. The shell waits for gtlsclient and is itself waited for, so
  // the difference includes both, along with the small cost of starting them.
  double before = ChildrenCpu();
  std::string p = std::to_string(port);
  // All output of gtlsclient is thrown away, so the text returned is just the exit status printed
  // by echo.
  std::string out = testsupport::ShOut("taskset -c 2 gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close 127.0.0.1 " + p +
                                       " https://localhost:" + p + "/" + std::to_string(body) + " >/dev/null 2>&1; echo $?");
  // Success prints "0"; a failure such as "1" or "127" does not begin with 0.
  ok = out.find('0') == 0;
  return ChildrenCpu() - before;
}

void BM_QuicServerAgainstGtlsserver(benchmark::State& state) {
  if (!testsupport::Have("gtlsserver") || !testsupport::Have("gtlsclient")) {
    state.SkipWithError("ngtcp2's examples are not installed");
    return;
  }
  Certs certs;
  uint64_t body = BodyBytes();
  auto stls = std::make_shared<ca::ServerTLSConfig>();
  stls->Certificates = {certs.leaf.Pair({})};
  stls->NextProtos = {"h3"};
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto l = Listener::Listen({*pc}, stls, Config{});
  std::shared_ptr<Listener> listener = *l;
  rt::Spawn([listener, body]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      // Runs on the connection's own executor, and the accept loop goes straight on to the next
      // connection.
      rt::Spawn((*c)->Executor(), ServeH3(*c, body));
    }
  });
  std::string a = listener->Addr()->String();
  uint16_t ours = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  uint16_t theirs = FreePort();
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  testsupport::Child peer(GtlsServerArgs(certs, theirs), quiet);
  // Time for gtlsserver to start and bind before the first fetch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double oursCpu = 0, theirsCpu = 0, oursWall = 0, theirsWall = 0;
  for (auto _ : state) {
    bool ok = false;
    // Ours: this process's CPU while gtlsclient fetches.
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    // The returned CPU time is ignored, as it is gtlsclient's; this benchmark compares the
    // servers, and the call is needed for the load and for ok.
    GtlsClient(ours, body, ok);
    oursWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    oursCpu += SelfCpu() - cpu0;
    if (!ok) state.SkipWithError("gtlsclient failed against our server");
    // gtlsserver is still running, so its time comes from /proc and not from getrusage. taskset
    // execs it, so the pid is the right one.
    double p0 = ProcCpu(peer.Pid());
    t0 = std::chrono::steady_clock::now();
    GtlsClient(theirs, body, ok);
    theirsWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    theirsCpu += ProcCpu(peer.Pid()) - p0;
    if (!ok) state.SkipWithError("gtlsclient failed against gtlsserver");
  }
  // The volume of all rounds: three of 268435456 bytes make 0.75 GiB.
  double gib = static_cast<double>(body) * static_cast<double>(state.iterations()) / (1 << 30);
  state.counters["ours_cpu_s_per_GiB"] = oursCpu / gib;
  state.counters["gtlsserver_cpu_s_per_GiB"] = theirsCpu / gib;
  // 1 GiB is 1073.741824 million bytes, so 0.75 GiB in half a second gives about 1611 MB/s.
  state.counters["ours_MB_per_s"] = gib * 1073.741824 / oursWall;
  state.counters["gtlsserver_MB_per_s"] = gib * 1073.741824 / theirsWall;
  listener->Close();
  // Done after the last round, once the certificate files have served their purpose.
  std::filesystem::remove_all(certs.dir);
}
BENCHMARK(BM_QuicServerAgainstGtlsserver)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

void BM_QuicClientAgainstGtlsclient(benchmark::State& state) {
  if (!testsupport::Have("gtlsserver") || !testsupport::Have("gtlsclient")) {
    state.SkipWithError("ngtcp2's examples are not installed");
    return;
  }
  Certs certs;
  uint64_t body = BodyBytes();
  uint16_t port = FreePort();
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  testsupport::Child peer(GtlsServerArgs(certs, port), quiet);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ctls = std::make_shared<ca::TLSConfig>();
  ctls->ServerName = "localhost";
  ctls->RootCAs = ca::CertPool::New();
  ctls->RootCAs->AddCert(certs.root.cert);
  // Has to match the protocol gtlsserver offers, or the handshake fails.
  ctls->NextProtos = {"h3"};
  double oursCpu = 0, theirsCpu = 0, oursWall = 0, theirsWall = 0;
  for (auto _ : state) {
    double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    // A new socket and connection in each round, so our figure includes the handshake, as
    // gtlsclient's does.
    uint64_t got = rt::RunSync([&]() -> rt::awaitable<uint64_t> {
      auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), port});
      Config config;
      auto c = co_await Dial(Background(), *pc, remote, ctls, config);
      // A failed dial returns 0, which the check on got below turns into an error.
      if (!c.ok()) co_return 0;
      uint64_t n = co_await GetH3(*c, body);
      (*c)->CloseWithError(0x100, "");
      co_return n;
    }());
    oursWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    oursCpu += SelfCpu() - cpu0;
    // got includes the frame heads and may exceed the body, so the test is for less, not for a
    // difference.
    if (got < body) state.SkipWithError("our client fetched less than the body");
    bool ok = false;
    t0 = std::chrono::steady_clock::now();
    // Here the CPU time returned is the wanted figure: the client's, set against SelfCpu for ours.
    theirsCpu += GtlsClient(port, body, ok);
    theirsWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("gtlsclient failed");
  }
  double gib = static_cast<double>(body) * static_cast<double>(state.iterations()) / (1 << 30);
  state.counters["ours_cpu_s_per_GiB"] = oursCpu / gib;
  state.counters["gtlsclient_cpu_s_per_GiB"] = theirsCpu / gib;
  state.counters["ours_MB_per_s"] = gib * 1073.741824 / oursWall;
  state.counters["gtlsclient_MB_per_s"] = gib * 1073.741824 / theirsWall;
  std::filesystem::remove_all(certs.dir);
}
BENCHMARK(BM_QuicClientAgainstGtlsclient)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
