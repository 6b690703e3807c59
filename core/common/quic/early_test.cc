// Resumption and 0-RTT between our client and server connections over a lossless
// in-memory link: the ticket keeps the server's parameters, a resumed client's stream
// data goes out in 0-RTT before the handshake completes, the server takes it or
// refuses it as its configuration says (and the refused streams fail alone), and a
// replayed 0-RTT hello is taken once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/common/quic/connection.h"
#include "core/common/quic/early.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/conn.h"

namespace core::quic {
namespace {

const catest::Issued& Root() {
  static catest::Issued r = catest::MakeCA("Quic Early Root");
  return r;
}
const catest::Issued& Leaf() {
  static catest::Issued l = catest::MakeLeaf(&Root(), "example.test");
  return l;
}

std::shared_ptr<ca::TLSConfig> ClientTLS() {
  auto c = std::make_shared<ca::TLSConfig>();
  c->ServerName = "example.test";
  c->RootCAs = ca::CertPool::New();
  c->RootCAs->AddCert(Root().cert);
  c->NextProtos = {"h3"};
  return c;
}

std::shared_ptr<ca::ServerTLSConfig> ServerTLS() {
  auto s = std::make_shared<ca::ServerTLSConfig>();
  s->Certificates = {Leaf().Pair({})};
  s->NextProtos = {"h3"};
  return s;
}

// One client and the server connection its first datagram makes, joined without loss;
// the TLS tasks run in real time, the connections' timers on a fake clock.
struct Link {
  std::shared_ptr<Connection> client, server;
  Config serverConfig;
  std::shared_ptr<const ServerResumption> resumption;
  std::vector<Bytes> fromClient;  // every datagram the client sent
  MonoTime now = 1'000'000'000;

  bool Run(const std::function<bool()>& done, int rounds = 40000) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      bool moved = false;
      for (Bytes d = client->Send(now); !d.empty(); d = client->Send(now)) {
        moved = true;
        fromClient.push_back(d);
        if (!server) {
          auto s = Connection::Server(serverConfig, ServerTLS(), d, now, resumption);
          if (s.ok()) server = *s;
        }
        if (server) server->Receive(d, now);
      }
      if (server) {
        for (Bytes d = server->Send(now); !d.empty(); d = server->Send(now)) {
          moved = true;
          client->Receive(d, now);
        }
      }
      if (moved) continue;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (client->HandshakeBusy() || (server && server->HandshakeBusy())) continue;
      now += kMillisecond;
      for (Connection* c : {client.get(), server.get()}) {
        if (c != nullptr && c->NextTimeout() != 0 && c->NextTimeout() <= now) c->OnTimeout(now);
      }
    }
    return done();
  }
  bool Established() {
    return Run([&] { return server && client->HandshakeComplete() && server->HandshakeComplete(); });
  }
};

Config ServerConfig(bool allow0RTT) {
  Config c;
  c.Allow0RTT = allow0RTT;
  return c;
}

// A first connection that leaves a ticket (allowing 0-RTT) in `cache`.
void Prime(const std::shared_ptr<tls::engine::ClientSessionCache>& cache,
           const std::shared_ptr<const ServerResumption>& resumption) {
  Config cc;
  cc.SessionCache = cache;
  Link l;
  l.serverConfig = ServerConfig(true);
  l.resumption = resumption;
  l.client = Connection::Client(cc, ClientTLS(), l.now);
  ASSERT_TRUE(l.Established());
  ASSERT_TRUE(l.Run([&] { return cache->Get("example.test", clock::Now()).has_value(); }));
  auto s = cache->Get("example.test", clock::Now());
  EXPECT_EQ(s->MaxEarlyData, 0xffffffffu);
  EXPECT_EQ(s->ALPN, "h3");
  // The server's parameters as it sent them, for the next connection's 0-RTT.
  auto params = ParseTransportParameters(s->QuicParameters, true);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->InitialMaxData, Config{}.InitialConnectionReceiveWindow);
}

std::string ReadAll(Connection& c, uint64_t id, Link& l) {
  std::string got;
  bool fin = false;
  EXPECT_TRUE(l.Run([&] {
    uint8_t buf[256];
    auto r = c.Read(id, buf);
    if (!r.ok()) return true;
    got.append(reinterpret_cast<char*>(buf), r->n);
    fin = r->fin;
    return fin;
  }));
  EXPECT_TRUE(fin);
  return got;
}

// A resumed client writes a request before the handshake completes; the server takes
// it from 0-RTT packets, or refuses the 0-RTT data: then that stream alone fails with
// "0-RTT rejected", and a stream opened afterwards goes through in 1-RTT.
TEST(QuicEarly, ZeroRTTTakenOrRefusedAsTheServerSays) {
  struct Case {
    const char* name;
    bool allow;          // the server's Allow0RTT when the client resumes
    uint64_t window;     // its connection window then (0: as when the ticket was made)
    EarlyData want;
  };
  for (const Case& tc : {Case{"taken", true, 0, EarlyData::kAccepted},
                         Case{"0-RTT off", false, 0, EarlyData::kRejected},
                         Case{"a limit lowered", true, 512 * 1024, EarlyData::kRejected}}) {
    SCOPED_TRACE(tc.name);
    auto cache = NewSessionCache();
    auto resumption = NewServerResumption(true);
    Prime(cache, resumption);

    Config cc;
    cc.SessionCache = cache;
    Link l;
    l.serverConfig = ServerConfig(tc.allow);
    if (tc.window) l.serverConfig.InitialConnectionReceiveWindow = tc.window;
    l.resumption = resumption;
    l.client = Connection::Client(cc, ClientTLS(), l.now, true);
    // Handed back with the 0-RTT keys, before the server heard of it.
    for (int i = 0; i < 20000 && !l.client->EarlyReady(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_TRUE(l.client->EarlyReady());
    EXPECT_FALSE(l.client->HandshakeComplete());
    auto id = l.client->OpenStream(true);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    const std::string request = "GET /early";
    auto w = l.client->Write(*id, ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(l.client->CloseWrite(*id));
    ASSERT_TRUE(l.Established());
    EXPECT_EQ(l.client->EarlyDataState(), tc.want);
    EXPECT_EQ(l.server->EarlyDataState(), tc.want);
    EXPECT_GT(l.client->Stats().EarlyPackets, 0u);
    if (tc.want == EarlyData::kAccepted) {
      std::optional<uint64_t> got;
      ASSERT_TRUE(l.Run([&] { return (got = l.server->AcceptStream(true)).has_value(); }));
      EXPECT_EQ(*got, *id & ~kEarlyStreamHandle);
      EXPECT_EQ(ReadAll(*l.server, *got, l), request);
      EXPECT_GT(l.server->Stats().EarlyPackets, 0u);
      continue;
    }
    // Refused: the 0-RTT stream fails, and only it; the server never saw it.
    uint8_t buf[16];
    auto r = l.client->Read(*id, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "0-RTT rejected");
    EXPECT_NE(As<EarlyDataRejectedError>(r.error()), nullptr);
    EXPECT_EQ(As<EarlyDataRejectedError>(l.client->Write(*id, ByteView(buf, 1)).error()) != nullptr, true);
    EXPECT_EQ(l.server->Stats().EarlyPackets, 0u);
    auto again = l.client->OpenStream(true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);  // the numbering starts again
    ASSERT_TRUE(l.client->Write(*again, ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size())).ok());
    ASSERT_FALSE(l.client->CloseWrite(*again));
    std::optional<uint64_t> got;
    ASSERT_TRUE(l.Run([&] { return (got = l.server->AcceptStream(true)).has_value(); }));
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(ReadAll(*l.server, *got, l), request);
    EXPECT_FALSE(l.server->AcceptStream(true).has_value());
  }
}

// The same 0-RTT hello sent again (here to a second server connection of the same
// listener state) is taken once: the second gets a full handshake, its 0-RTT data
// is dropped unread.
TEST(QuicEarly, ReplayedHelloIsTakenOnce) {
  auto cache = NewSessionCache();
  auto resumption = NewServerResumption(true);
  Prime(cache, resumption);
  Config cc;
  cc.SessionCache = cache;
  Link l;
  l.serverConfig = ServerConfig(true);
  l.resumption = resumption;
  l.client = Connection::Client(cc, ClientTLS(), l.now, true);
  for (int i = 0; i < 20000 && !l.client->EarlyReady(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id.ok());
  const uint8_t request[] = {'o', 'n', 'c', 'e'};
  ASSERT_TRUE(l.client->Write(*id, request).ok());
  ASSERT_FALSE(l.client->CloseWrite(*id));
  ASSERT_TRUE(l.Established());
  ASSERT_EQ(l.server->EarlyDataState(), EarlyData::kAccepted);

  auto replayed = Connection::Server(ServerConfig(true), ServerTLS(), l.fromClient.front(), l.now, resumption);
  ASSERT_TRUE(replayed.ok());
  Connection& r = **replayed;
  for (const Bytes& d : l.fromClient) r.Receive(d, l.now);
  for (int i = 0; i < 20000 && r.EarlyDataState() == EarlyData::kNone; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (const Bytes& d : l.fromClient) r.Receive(d, l.now);  // the 0-RTT packets again, now decided
  EXPECT_EQ(r.EarlyDataState(), EarlyData::kRejected);
  EXPECT_EQ(r.Stats().EarlyPackets, 0u);
  EXPECT_FALSE(r.AcceptStream(true).has_value());
  r.CloseWithError(0, "", l.now);
}

// The record itself: a binder once within the window, the client's ticket age within
// the window of ours, and a full record takes nothing more.
TEST(QuicEarly, ReplayFilterWindowAndBound) {
  ReplayFilter f(10'000 * kMillisecond, 2);
  const Bytes a(32, 1), b(32, 2), c(32, 3);
  struct Step {
    const Bytes* binder;
    int64_t skewMs;
    MonoTime at;
    bool want;
  };
  const MonoTime t0 = 5'000 * kMillisecond;
  for (const Step& s : {Step{&a, 0, t0, true}, Step{&a, 0, t0 + kMillisecond, false},
                        Step{&b, 10'001, t0, false}, Step{&b, -10'001, t0, false}, Step{&b, -9'000, t0, true},
                        Step{&c, 0, t0, false},            // full
                        Step{&a, 0, t0 + 10'000 * kMillisecond, true},  // aged out
                        Step{&c, 0, t0 + 10'000 * kMillisecond, true}}) {
    EXPECT_EQ(f.Admit(*s.binder, s.skewMs, s.at), s.want) << (*s.binder)[0] << " " << s.skewMs;
  }
}

}  // namespace
}  // namespace core::quic
