// QUIC handshakes per second between our client and our server over loopback UDP, one
// new client socket each: a full handshake, a resumed one on a ticket, and a resumed
// one whose first stream goes out in 0-RTT and is answered (the time until the answer
// arrives, against the full handshake's time until its answer). Real time; the process
// CPU time shows what both ends spend.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/udp.hpp>

#include "core/common/network/socket.h"
#include "core/common/quic/early.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

core::network::PacketConnPtr Udp() {
  return *core::network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
}

// Answers each stream's request ("ping") with "pong".
rt::awaitable<void> Serve(QuicConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream(Background());
    if (!s.ok()) co_return;
    StreamPtr st = *s;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto r = co_await st->Read(buf);
      if (r.err) break;
    }
    const std::string pong = "pong";
    co_await st->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()));
    st->CloseWrite();
  }
}

struct Server {
  catest::Issued root = catest::MakeCA("Quic Bench Root");
  catest::Issued leaf = catest::MakeLeaf(&root, "example.test");
  std::shared_ptr<ca::TLSConfig> client;
  std::shared_ptr<Listener> listener;
  Server() {
    auto s = std::make_shared<ca::ServerTLSConfig>();
    s->Certificates = {leaf.Pair({})};
    s->NextProtos = {"bench"};
    client = std::make_shared<ca::TLSConfig>();
    client->ServerName = "example.test";
    client->RootCAs = ca::CertPool::New();
    client->RootCAs->AddCert(root.cert);
    client->NextProtos = {"bench"};
    Config c;
    c.Allow0RTT = true;
    listener = *Listener::Listen({Udp()}, s, c);
    rt::Spawn([l = listener]() -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept(Background());
        if (!c.ok()) co_return;
        rt::Spawn(Serve(*c));
      }
    });
  }
  ~Server() { listener->Close(); }
};

// One connection: dialled (early or not), a request on a stream, its answer; how the
// 0-RTT went, or an error.
rt::awaitable<std::string> Exchange(Server& s, const Config& config, bool early, EarlyData* state) {
  Result<QuicConnPtr> c = Error();
  if (early) {
    c = co_await DialEarly(Background(), Udp(), s.listener->Addr(), s.client, config);
  } else {
    c = co_await Dial(Background(), Udp(), s.listener->Addr(), s.client, config);
  }
  if (!c.ok()) co_return std::string(c.error().Text());
  QuicConnPtr conn = *c;
  auto st = conn->OpenStream();
  if (!st.ok()) co_return std::string(st.error().Text());
  const std::string ping = "ping";
  co_await (*st)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  (*st)->CloseWrite();
  std::vector<uint8_t> buf(64);
  size_t got = 0;
  std::string err;
  for (;;) {
    auto r = co_await (*st)->Read(buf);
    got += r.n;
    if (r.err) {
      if (!Is(r.err, ErrEOF)) err = std::string(r.err.Text());
      break;
    }
  }
  if (Error e = co_await conn->HandshakeComplete(Background()); e && err.empty()) err = std::string(e.Text());
  *state = conn->EarlyDataState();
  conn->CloseWithError(0, "");
  if (err.empty() && got != 4) err = "short answer";
  co_return err;
}

void Run(benchmark::State& state, bool resume, bool early) {
  Server s;
  Config config;
  if (resume) config.SessionCache = NewSessionCache();
  EarlyData ed = EarlyData::kNone;
  if (resume) {  // the first ticket
    std::string err = rt::RunSync(Exchange(s, config, false, &ed));
    if (!err.empty()) return state.SkipWithError(err.c_str());
    rt::RunSync([]() -> rt::awaitable<void> { co_await rt::Sleep(std::chrono::milliseconds(20)); }());
  }
  for (auto _ : state) {
    std::string err = rt::RunSync(Exchange(s, config, early, &ed));
    if (!err.empty()) return state.SkipWithError(err.c_str());
    if (early && ed != EarlyData::kAccepted) return state.SkipWithError("0-RTT not accepted");
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QuicHandshakeFull(benchmark::State& state) { Run(state, false, false); }
void BM_QuicHandshakeResumed(benchmark::State& state) { Run(state, true, false); }
void BM_QuicHandshakeZeroRTT(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_QuicHandshakeFull)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_QuicHandshakeResumed)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_QuicHandshakeZeroRTT)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace core::quic

BENCHMARK_MAIN();
