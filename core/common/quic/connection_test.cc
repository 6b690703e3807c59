// Our client and server connections over an in-memory link on a fake clock, with
// seeded loss, reordering and duplication: handshake, streams both ways, closes,
// timeouts, stream limits and cancels, and the congestion-controller hook.
#include "core/common/quic/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/common/quic/packet.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {

struct LinkOptions {
  double loss = 0, reorder = 0, dup = 0;
  Duration delay = 10 * kMillisecond;
  uint64_t seed = 1;
  size_t mtu = 0;  // larger datagrams are dropped (0: none)
};

// Two endpoints joined by a lossy link, stepped on a fake clock.
class Pair {
 public:
  Pair(LinkOptions o, Config cc = {}, Config sc = {}) : o_(o), rng_(o.seed), serverConfig_(sc) {
    auto client = std::make_shared<ca::TLSConfig>();
    client->ServerName = "example.test";
    client->RootCAs = ca::CertPool::New();
    client->RootCAs->AddCert(Root().cert);
    client->NextProtos = {"h3"};
    clientTLS_ = client;
    auto server = std::make_shared<ca::ServerTLSConfig>();
    server->Certificates = {Leaf().Pair({})};
    server->NextProtos = {"h3"};
    serverTLS_ = server;
    client_ = Connection::Client(cc, clientTLS_, now_);
  }
  static const catest::Issued& Root() {
    static catest::Issued r = catest::MakeCA("Quic Test Root");
    return r;
  }
  static const catest::Issued& Leaf() {
    static catest::Issued l = catest::MakeLeaf(&Root(), "example.test");
    return l;
  }

  Connection& client() { return *client_; }
  Connection& server() { return *server_; }
  bool HasServer() const { return server_ != nullptr; }
  MonoTime Now() const { return now_; }

  // Runs until `done` holds or `limit` of fake time passes; false on the limit.
  bool Run(const std::function<bool()>& done, Duration limit = 120'000 * kMillisecond) {
    MonoTime end = now_ + limit;
    while (now_ < end) {
      if (done()) return true;
      bool sent = Flush();
      Deliver();
      if (sent) continue;
      // The TLS task works in real time: let it finish before time moves.
      if (Busy()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      MonoTime next = end;
      if (!q_.empty()) next = std::min(next, q_.begin()->first);
      for (Connection* c : {client_.get(), server_.get()}) {
        if (c == nullptr) continue;
        MonoTime t = c->NextTimeout();
        if (t != 0) next = std::min(next, t);
      }
      if (next > now_) now_ = next;
      for (int side = 0; side < 2; ++side) {
        Connection* c = side == 0 ? client_.get() : server_.get();
        if (c != nullptr && c->NextTimeout() != 0 && c->NextTimeout() <= now_) {
          events_[side]++;
          c->OnTimeout(now_);
        }
      }
      Deliver();
    }
    return done();
  }
  void Advance(Duration d) { now_ += d; }
  // Datagrams received and timeouts handled by the client (true) or the server: what
  // changes a connection between two steps besides the calls made on it.
  uint64_t Events(bool client) const { return events_[client ? 0 : 1]; }

  uint64_t datagrams = 0;

 private:
  struct InFlight {
    MonoTime at;
    bool toServer;
    Bytes d;
  };
  bool Busy() {
    for (Connection* c : {client_.get(), server_.get()}) {
      if (c != nullptr && c->HandshakeBusy()) return true;
    }
    return false;
  }
  bool Flush() {
    bool any = false;
    for (bool fromClient : {true, false}) {
      Connection* c = fromClient ? client_.get() : server_.get();
      if (c == nullptr) continue;
      for (int i = 0; i < 64; ++i) {
        Bytes d = c->Send(now_);
        if (d.empty()) break;
        any = true;
        Push(std::move(d), fromClient);
      }
    }
    return any;
  }
  void Push(Bytes d, bool toServer) {
    datagrams++;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < o_.loss) return;
    if (o_.mtu > 0 && d.size() > o_.mtu) return;
    MonoTime at = now_ + o_.delay;
    if (u(rng_) < o_.reorder) at += o_.delay / 2 + static_cast<Duration>(u(rng_) * static_cast<double>(o_.delay));
    if (u(rng_) < o_.dup) Insert({at + kMillisecond, toServer, d});
    Insert({at, toServer, std::move(d)});
  }
  void Insert(InFlight f) { q_.emplace(f.at, std::move(f)); }
  void Deliver() {
    while (!q_.empty() && q_.begin()->first <= now_) {
      InFlight f = std::move(q_.begin()->second);
      q_.erase(q_.begin());
      events_[f.toServer ? 1 : 0]++;
      if (!f.toServer) {
        client_->Receive(f.d, now_);
        continue;
      }
      if (!server_) {
        auto s = Connection::Server(serverConfig_, serverTLS_, f.d, now_);
        if (!s.ok()) continue;
        server_ = *s;
      }
      server_->Receive(f.d, now_);
    }
  }

  LinkOptions o_;
  std::mt19937_64 rng_;
  Config serverConfig_;
  MonoTime now_ = 1'000'000'000;
  std::shared_ptr<const ca::TLSConfig> clientTLS_;
  std::shared_ptr<const ca::ServerTLSConfig> serverTLS_;
  std::shared_ptr<Connection> client_, server_;
  std::multimap<MonoTime, InFlight> q_;  // by arrival, in sending order among equals
  uint64_t events_[2] = {0, 0};
};

Bytes Pattern(uint64_t id, size_t n) {
  Bytes b(n);
  uint8_t* p = b.data();
  uint64_t x = id * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    p[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
  }
  return b;
}

// The bytes of stream `id` in Transfer, made once for every round that moves them.
const Bytes& StreamBytes(uint64_t id, size_t size) {
  static std::map<std::pair<uint64_t, size_t>, Bytes> made;
  auto [it, fresh] = made.try_emplace({id, size});
  if (fresh) it->second = Pattern(id, size);
  return it->second;
}

// Moves `size` bytes on each of `n` streams each way and checks every byte.
//
// A side is called only when it may have something new: a writer's room opens only
// with an ACK (or an error) it received, and a reader's bytes, FIN, reset or new
// stream come only with a datagram it received; a read that filled the buffer is
// followed by another. Every call skipped would have moved nothing, so the
// connections see the same calls at the same times as with calls on every step.
void Transfer(Pair& p, int n, size_t size) {
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
  struct Out {
    uint64_t id;
    size_t sent = 0;
    const Bytes* want;
  };
  struct In {
    const Bytes* want = nullptr;
    size_t got = 0;
    bool fin = false, full = false, same = true;
  };
  struct Dir {
    Connection* from;
    Connection* to;
    bool fromClient;
    std::vector<Out> out;
    std::map<uint64_t, In> in;  // the streams the peer accepted
    std::map<uint64_t, const Bytes*> want;
    uint64_t fromSeen = ~0ull, toSeen = ~0ull;
    size_t writing = 0, finished = 0;
  };
  Dir up, down;
  up.from = down.to = &p.client();
  up.to = down.from = &p.server();
  up.fromClient = true;
  down.fromClient = false;
  for (Dir* d : {&up, &down}) {
    for (int i = 0; i < n; ++i) {
      auto id = d->from->OpenStream(true);
      ASSERT_TRUE(id.ok()) << id.error().Text();
      d->out.push_back({*id, 0, &StreamBytes(*id, size)});
    }
    for (const Out& o : d->out) d->want[o.id] = o.want;
    d->writing = d->out.size();
  }
  std::vector<uint8_t> buf(65536);
  auto step = [&] {
    for (Dir* d : {&up, &down}) {
      if (d->writing > 0 && p.Events(d->fromClient) != d->fromSeen) {
        d->fromSeen = p.Events(d->fromClient);
        for (Out& o : d->out) {
          if (o.sent == size) continue;
          auto w = d->from->Write(o.id, ByteView(*o.want).subspan(o.sent));
          EXPECT_TRUE(w.ok());
          if (!w.ok()) return true;
          o.sent += *w;
          if (o.sent == size) {
            EXPECT_FALSE(d->from->CloseWrite(o.id));
            d->writing--;
          }
        }
      }
      // The peer reads what it accepted.
      bool fresh = p.Events(!d->fromClient) != d->toSeen;
      d->toSeen = p.Events(!d->fromClient);
      if (fresh) {
        while (auto id = d->to->AcceptStream(true)) {
          auto w = d->want.find(*id);
          if (w == d->want.end()) {
            ADD_FAILURE() << "stream " << *id << " was not opened";
            return true;
          }
          d->in[*id].want = w->second;
        }
      }
      for (auto& [id, s] : d->in) {
        if (s.fin || (!fresh && !s.full)) continue;
        auto r = d->to->Read(id, buf);
        if (!r.ok()) {
          ADD_FAILURE() << r.error().Text();
          return true;
        }
        s.full = r->n == buf.size();
        s.same = s.same && s.got + r->n <= size && std::memcmp(buf.data(), s.want->data() + s.got, r->n) == 0;
        s.got += r->n;
        if (r->fin) {
          s.fin = true;
          d->finished++;
        }
      }
    }
    return up.finished == up.out.size() && down.finished == down.out.size();
  };
  ASSERT_TRUE(p.Run(step, 600'000 * kMillisecond));
  for (Dir* d : {&up, &down}) {
    for (auto& [id, s] : d->in) {
      ASSERT_EQ(s.got, size) << id;
      EXPECT_TRUE(s.same) << "stream " << id << " differs";
    }
  }
}

TEST(QuicConnection, StreamsArriveByteExactUnderLossReorderingAndDuplication) {
  std::string dir = catest::TempDir("quic-trace");
  for (double loss : {0.0, 0.05, 0.20}) {
    SCOPED_TRACE(loss);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Config traced;
    traced.TraceDir = dir;
    auto pair = std::make_unique<Pair>(LinkOptions{loss, 0.1, 0.05, 10 * kMillisecond, 7}, traced, traced);
    Pair& p = *pair;
    // 1 MiB a stream, 16 MiB each way: the connection's receive window (768 KiB) is
    // renewed some 250 times and the streams' (512 KiB) some 290 times in all, and the
    // lossy rounds lose packets by the thousand. At this link's delay no window doubles
    // with 4 MiB a stream either (updates come more than two round trips apart), so that
    // size took four times as long for the same windows, limits and paths.
    Transfer(p, 16, 1024 * 1024);
    EXPECT_EQ(p.client().NegotiatedProtocol(), "h3");
    auto cs = p.client().Stats(), ss = p.server().Stats();
    pair.reset();  // the traces are complete once the connections are gone
    // Reordering alone makes some packets look lost.
    EXPECT_GT(cs.PacketsLost + ss.PacketsLost, 0u);
    EXPECT_GT(cs.PacketsDropped + ss.PacketsDropped + cs.PacketsReceived, 0u);
    // Each side's trace names every packet its counter counts as lost.
    std::map<std::string, uint64_t> lostInTrace;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path());
      std::string line;
      uint64_t n = 0;
      while (std::getline(in, line)) n += line.find("\"recovery:packet_lost\"") != std::string::npos;
      lostInTrace[e.path().filename().string().find("_server") != std::string::npos ? "server" : "client"] = n;
    }
    EXPECT_EQ(lostInTrace["client"], cs.PacketsLost);
    EXPECT_EQ(lostInTrace["server"], ss.PacketsLost);
  }
  std::filesystem::remove_all(dir);
}

// Both sides start key updates every few dozen packets over a lossy, reordering link;
// each answers the other's, and the data stays byte-exact across the generations.
TEST(QuicConnection, KeyUpdatesByBothSides) {
  Config cc, sc;
  cc.KeyUpdateInterval = 40;
  sc.KeyUpdateInterval = 64;
  Pair p(LinkOptions{0.05, 0.2, 0.05, 10 * kMillisecond, 3}, cc, sc);
  Transfer(p, 4, 128 * 1024);
  auto cs = p.client().Stats(), ss = p.server().Stats();
  EXPECT_GE(cs.KeyUpdates, 5u);
  // The last one may still be on its way when the transfer ends.
  EXPECT_LE(std::max(cs.KeyUpdates, ss.KeyUpdates) - std::min(cs.KeyUpdates, ss.KeyUpdates), 1u) << cs.KeyUpdates << " " << ss.KeyUpdates << " dropped " << cs.PacketsDropped << " " << ss.PacketsDropped;
}

TEST(QuicConnection, ClosesReachThePeerBothWays) {
  struct Case {
    const char* name;
    bool clientCloses;
    uint64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"client closes", true, 0x2a, "bye"},
      {"server closes", false, 0x3fffffffffffffffull, ""},
  };
  for (const Case& c : cases) {
    Pair p({});
    ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
    Connection& closer = c.clientCloses ? p.client() : p.server();
    Connection& other = c.clientCloses ? p.server() : p.client();
    closer.CloseWithError(c.code, c.reason, p.Now());
    ASSERT_TRUE(p.Run([&] { return other.Closed(); }, 1000 * kMillisecond)) << c.name;
    EXPECT_EQ(other.CloseReason()->Text(), Sprintf("Application error %#x (remote): %s", c.code, c.reason)) << c.name;
    EXPECT_EQ(closer.CloseReason()->Text(), Sprintf("Application error %#x (local): %s", c.code, c.reason)) << c.name;
    // Streams see the same error, an ApplicationError found through wrapping.
    auto open = other.OpenStream(true);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().Text(), other.CloseReason()->Text());
    const Error wrapped = Errorf("dial: %w", open.error());
    const auto* app = As<ApplicationError>(wrapped);
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(app->Code, c.code);
    EXPECT_TRUE(app->Remote);
    EXPECT_FALSE(app->Timeout());
  }
}

TEST(QuicConnection, IdleTimeoutTheSmallerSideAndKeepAlive) {
  struct Case {
    const char* name;
    Duration clientIdle, serverIdle, keepAlive;
    bool staysOpen;
  };
  const Case cases[] = {
      {"client's 3 s", 3'000 * kMillisecond, 30'000 * kMillisecond, 0, false},
      {"server's 2 s", 30'000 * kMillisecond, 2'000 * kMillisecond, 0, false},
      {"keep-alive under the idle timeout", 3'000 * kMillisecond, 30'000 * kMillisecond, 1'000 * kMillisecond, true},
  };
  for (const Case& c : cases) {
    Config cc, sc;
    cc.MaxIdleTimeout = c.clientIdle;
    cc.KeepAlivePeriod = c.keepAlive;
    sc.MaxIdleTimeout = c.serverIdle;
    Pair p({}, cc, sc);
    ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
    MonoTime start = p.Now();
    bool ended = p.Run([&] { return p.client().Closed() && p.server().Closed(); }, 20'000 * kMillisecond);
    EXPECT_EQ(ended, !c.staysOpen) << c.name;
    if (c.staysOpen) continue;
    EXPECT_EQ(p.client().CloseReason()->Text(), "timeout: no recent network activity") << c.name;
    const Error idle = p.client().CloseReason()->ToError();
    const auto* idleErr = As<IdleTimeoutError>(idle);
    ASSERT_NE(idleErr, nullptr);
    EXPECT_TRUE(idleErr->Timeout());
    EXPECT_FALSE(idleErr->Temporary());
    EXPECT_EQ(p.server().CloseReason()->Text(), "timeout: no recent network activity") << c.name;
    Duration shorter = std::min(c.clientIdle, c.serverIdle);
    EXPECT_LE(p.Now() - start, shorter + 200 * kMillisecond) << c.name;
  }
}

TEST(QuicCloseInfo, TextsOfEachKind) {
  struct Case {
    CloseInfo info;
    const char* want;
  };
  auto make = [](bool app, bool remote, uint64_t code, std::string reason) {
    CloseInfo i;
    i.Application = app, i.Remote = remote, i.Code = code, i.Reason = std::move(reason);
    return i;
  };
  const Case cases[] = {
      {make(false, true, 0x131, ""), "CRYPTO_ERROR 0x131 (remote): tls: access denied"},
      {make(false, false, 0x178, ""), "CRYPTO_ERROR 0x178 (local): tls: no application protocol"},
      {make(false, true, 0xa, "bad frame"), "PROTOCOL_VIOLATION (remote): bad frame"},
      {make(true, false, 0x0, ""), "Application error 0x0 (local): "},
      {make(true, true, 0x1f, "x"), "Application error 0x1f (remote): x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.info.Text(), c.want);
    EXPECT_EQ(c.info.ToError().Text(), c.want);
  }
  EXPECT_NE(As<TransportError>(cases[0].info.ToError()), nullptr);
  EXPECT_EQ(As<TransportError>(cases[0].info.ToError())->Code, 0x131u);
}

TEST(QuicConnection, HandshakeTimesOutWithoutAPeer) {
  Pair p({1.0});  // every datagram lost
  ASSERT_TRUE(p.Run([&] { return p.client().Closed(); }, 60'000 * kMillisecond));
  EXPECT_EQ(p.client().CloseReason()->Text(), "timeout: handshake did not complete in time");
}

// A client closed by its owner mid-handshake: its TLS task, which runs on a runtime
// thread and holds the connection while it waits for the server, ends and lets go of
// the connection and of the TLS settings, whether it had yet to run, was waiting for
// the server's CRYPTO, or had a Retry's resent Initials behind it.
TEST(QuicConnection, ClosedMidHandshakeItsTlsTaskEnds) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "example.test";
  tls->NextProtos = {"h3"};
  enum class At { kAtOnce, kWaiting, kAfterRetry };
  for (At at : {At::kAtOnce, At::kWaiting, At::kAfterRetry}) {
    SCOPED_TRACE(static_cast<int>(at));
    MonoTime now = 1'000'000'000;
    auto c = Connection::Client({}, tls, now);
    auto waitTls = [&] {
      for (int i = 0; i < 5000 && c->HandshakeBusy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_FALSE(c->HandshakeBusy());
    };
    if (at != At::kAtOnce) waitTls();
    if (at == At::kAfterRetry) {
      Bytes first = c->Send(now);
      auto h = ParseHeader(first, 0);
      ASSERT_TRUE(h.ok());
      Bytes retry = {0xf0, 0, 0, 0, 1, h->SCID.len};
      retry.insert(retry.end(), h->SCID.View().begin(), h->SCID.View().end());
      retry.push_back(4);
      retry.insert(retry.end(), {1, 2, 3, 4, 't', 'o', 'k'});  // the new source ID, then the token
      auto tag = RetryIntegrityTag(h->DCID.View(), retry);
      retry.insert(retry.end(), tag.begin(), tag.end());
      c->Receive(retry, now);
      ASSERT_EQ(c->Stats().Retries, 1u);
      EXPECT_FALSE(c->Send(now).empty());
      waitTls();
    }
    c->CloseWithError(0, "", now);
    std::weak_ptr<Connection> w = c;
    c.reset();
    for (int i = 0; i < 5000 && (!w.expired() || tls.use_count() > 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(w.expired());
    EXPECT_EQ(tls.use_count(), 1);
  }
}

// Version Negotiation ends a client only when it answers the IDs the client sent,
// before any other packet, and without the version the client used; anything else
// is dropped and the handshake goes on.
TEST(QuicConnection, VersionNegotiationIsTakenOnlyWhenItCanBeGenuine) {
  auto vn = [](const ConnectionID& dcid, const ConnectionID& scid, std::vector<uint32_t> versions, size_t cut = 0) {
    Bytes out = VersionNegotiation(scid, dcid);  // written as an answer, so swapped
    out.resize(out.size() - 4);
    for (uint32_t v : versions) {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    out.resize(out.size() - cut);
    return out;
  };
  struct Case {
    const char* name;
    bool wrongIDs;
    std::vector<uint32_t> versions;
    size_t cut;
    bool ends;
  };
  const Case cases[] = {
      {"only unknown versions", false, {0x1a2a3a4a}, 0, true},
      {"version 1 listed", false, {0x1a2a3a4a, kVersion1}, 0, false},
      {"other connection IDs", true, {0x1a2a3a4a}, 0, false},
      {"an empty list", false, {}, 0, false},
      {"a partial version", false, {0x1a2a3a4a}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p({1.0});
    Connection& cl = p.client();
    ConnectionID theirs = cl.OriginalDestinationID();
    if (c.wrongIDs) theirs = ConnectionID(Bytes(8, 0x77));
    // The TLS task has written its ClientHello first, as it would have on a real link.
    while (cl.HandshakeBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cl.Receive(vn(cl.LocalConnectionID(), theirs, c.versions, c.cut), p.Now());
    EXPECT_EQ(cl.Closed(), c.ends);
    if (c.ends) {
      EXPECT_EQ(cl.CloseReason()->Text(), "no compatible QUIC version found (we support [v1], server offered [0x1a2a3a4a])");
    }
    // A Connection's owner closes it: the TLS task waiting for the server's CRYPTO ends.
    cl.CloseWithError(0, "", p.Now());
  }
  // Once the server's packets were processed, a Version Negotiation is ignored.
  Pair p({});
  ASSERT_TRUE(p.Run([&] { return p.client().HandshakeComplete(); }));
  ConnectionID first = p.client().OriginalDestinationID();
  p.client().Receive(vn(p.client().LocalConnectionID(), first, {0x1a2a3a4a}), p.Now());
  EXPECT_FALSE(p.client().Closed());
  p.client().CloseWithError(0, "", p.Now());
  EXPECT_TRUE(p.Run([&] { return p.server().Closed(); }));
}

TEST(QuicConnection, StreamLimitAndCancels) {
  Config sc;
  sc.MaxIncomingStreams = 2;
  Pair p({}, {}, sc);
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
  auto a = p.client().OpenStream(true);
  auto b = p.client().OpenStream(true);
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = p.client().OpenStream(true);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "too many open streams");
  // The client cancels its writing side of a; the server's read reports the code.
  ASSERT_TRUE(p.client().Write(*a, Pattern(1, 1000)).ok());
  ASSERT_TRUE(p.client().Write(*b, Pattern(2, 10)).ok());
  ASSERT_FALSE(p.client().CloseWrite(*b));
  ASSERT_TRUE(p.Run([&] { return p.server().AcceptStream(true).has_value(); }));
  ASSERT_FALSE(p.client().CancelWrite(*a, 7));
  std::vector<uint8_t> buf(4096);
  std::string err;
  ASSERT_TRUE(p.Run([&] {
    auto r = p.server().Read(*a, buf);
    if (!r.ok()) err = r.error().Text();
    return !r.ok();
  }));
  EXPECT_EQ(err, Sprintf("stream %d canceled by remote with error code 7", *a));
  {
    auto r = p.server().Read(*a, buf);
    ASSERT_FALSE(r.ok());
    const auto* se = As<StreamError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, 7u);
    EXPECT_TRUE(se->Remote);
  }
  // The server stops reading b... after it was done; finishing both frees a slot.
  bool finished = false;
  ASSERT_TRUE(p.Run([&] {
    auto r = p.server().Read(*b, buf);
    finished = finished || (r.ok() && r->fin);
    return finished;
  }));
  ASSERT_FALSE(p.server().CancelWrite(*a, 1));
  ASSERT_FALSE(p.server().CloseWrite(*b));
  ASSERT_FALSE(p.client().CancelRead(*a, 1));
  ASSERT_TRUE(p.Run([&] { return p.client().OpenStream(true).ok(); }, 5'000 * kMillisecond));
}

// The peer stops and resets a stream before the application reads it: the reset
// and its code reach the application even though both halves are finished by then,
// and the stream is freed once it has been read.
TEST(QuicConnection, ResetSeenByALateReadIsNotACleanEnd) {
  Config sc;
  sc.MaxIncomingStreams = 1;
  Pair p({}, {}, sc);
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
  auto a = p.client().OpenStream(true);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(p.client().Write(*a, Pattern(3, 4)).ok());
  ASSERT_TRUE(p.Run([&] { return p.server().AcceptStream(true).has_value(); }));
  // STOP_SENDING first: the client answers it with its own reset, which the server
  // reads. Then the server's RESET_STREAM finishes the client's stream both ways
  // before the client has read anything.
  ASSERT_FALSE(p.server().CancelRead(*a, 0x10d));
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(p.Run([&] {
    auto r = p.server().Read(*a, buf);
    const auto* se = r.ok() ? nullptr : As<StreamError>(r.error());
    return se && se->Remote;
  }));
  ASSERT_FALSE(p.server().CancelWrite(*a, 0x10d));
  (void)p.Run([] { return false; }, 500 * kMillisecond);
  auto r = p.client().Read(*a, buf);
  ASSERT_FALSE(r.ok()) << (r->fin ? "a clean end" : "data");
  const auto* se = As<StreamError>(r.error());
  ASSERT_NE(se, nullptr) << r.error().Text();
  EXPECT_EQ(se->Code, 0x10du);
  EXPECT_TRUE(se->Remote);
  ASSERT_TRUE(p.Run([&] { return p.client().OpenStream(true).ok(); }, 5'000 * kMillisecond));
}

// Records every call of the transport and forwards it to NewReno; CanSend can be held.
class RecordingController final : public CongestionControl {
 public:
  RecordingController() : inner_(NewNewReno(1280, 32 * 1280, 20000 * 1280)) {}
  void SetRTTStatsProvider(const RTTStats* s) override { inner_->SetRTTStatsProvider(s); }
  MonoTime TimeUntilSend(ByteCount b) override { return inner_->TimeUntilSend(b); }
  bool HasPacingBudget(MonoTime now) override { return inner_->HasPacingBudget(now); }
  void OnPacketSent(MonoTime t, ByteCount inFlight, PacketNumber pn, ByteCount bytes, bool r) override {
    if (r) {
      sentBytes += bytes;
      mine.emplace(pn, bytes);
    }
    inner_->OnPacketSent(t, inFlight, pn, bytes, r);
  }
  bool CanSend(ByteCount b) override { return !hold && inner_->CanSend(b); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber pn, ByteCount b, ByteCount prior, MonoTime t) override {
    ackedBytes += Take(pn, b);
    perFrameAcked++;
    inner_->OnPacketAcked(pn, b, prior, t);
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount b, ByteCount prior) override {
    lostBytes += Take(pn, b);
    perFrameLost++;
    lost.insert(pn);
    inner_->OnCongestionEvent(pn, b, prior);
  }
  void OnRetransmissionTimeout(bool r) override {
    inner_->OnRetransmissionTimeout(r);
    if (r) collapsedTo.push_back(inner_->GetCongestionWindow());
  }
  void OnSpuriousLoss(PacketNumber pn) override {
    spurious.push_back(pn);
    inner_->OnSpuriousLoss(pn);
  }
  void SetMaxDatagramSize(ByteCount s) override {
    sizes.push_back(s);
    inner_->SetMaxDatagramSize(s);
  }
  bool InSlowStart() override { return inner_->InSlowStart(); }
  bool InRecovery() override { return inner_->InRecovery(); }
  ByteCount GetCongestionWindow() override { return inner_->GetCongestionWindow(); }
  bool SupportsEx() const override { return true; }
  void OnCongestionEventEx(ByteCount, MonoTime, const std::vector<AckedPacketInfo>& acked,
                           const std::vector<LostPacketInfo>& lost) override {
    exCalls++;
    // Exactly the packets reported one by one since the last call.
    if (static_cast<int64_t>(acked.size()) != perFrameAcked || static_cast<int64_t>(lost.size()) != perFrameLost) {
      mismatches++;
    }
    if (acked.empty() && lost.empty()) mismatches++;
    perFrameAcked = perFrameLost = 0;
  }

  bool hold = false;
  int64_t sentBytes = 0, ackedBytes = 0, lostBytes = 0, exCalls = 0, mismatches = 0;
  int64_t perFrameAcked = 0, perFrameLost = 0;
  std::vector<ByteCount> sizes;  // SetMaxDatagramSize calls
  std::set<PacketNumber> lost;          // reported lost
  std::vector<PacketNumber> spurious;   // reported late, in order
  std::vector<ByteCount> collapsedTo;   // the window after each collapse
  // Sent through this controller, not yet acked or lost. Packet numbers of the
  // handshake and 1-RTT spaces may repeat: one entry goes per report.
  std::multimap<PacketNumber, ByteCount> mine;
  ByteCount Take(PacketNumber pn, ByteCount b) {
    auto range = mine.equal_range(pn);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == b) {
        mine.erase(it);
        return b;
      }
    }
    return 0;
  }

 private:
  CongestionControlPtr inner_;
};

TEST(QuicConnection, ControllerSeesEveryPacketAndCanHoldSending) {
  // Path-MTU probes are not reported lost: none here, so every byte is accounted for.
  Config noProbes;
  noProbes.DisablePathMTUDiscovery = true;
  Pair p({0.05, 0, 0, 10 * kMillisecond, 3}, noProbes, noProbes);
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); }));
  // Installed once no handshake packet is left (those are dropped unreported).
  ASSERT_TRUE(p.Run([&] { return p.client().HandshakeConfirmed(); }));
  auto owned = std::make_unique<RecordingController>();
  RecordingController* rec = owned.get();
  p.client().SetCongestionController(std::move(owned));
  auto id = p.client().OpenStream(false);
  ASSERT_TRUE(id.ok());
  Bytes data = Pattern(9, 300 * 1024);
  size_t written = 0;
  // Held: nothing of the stream leaves.
  rec->hold = true;
  written += *p.client().Write(*id, data);
  ASSERT_FALSE(p.client().CloseWrite(*id));
  p.Run([] { return false; }, 2'000 * kMillisecond);
  // Probes may go out, but no stream data: the server has not seen the stream.
  EXPECT_FALSE(p.server().AcceptStream(false).has_value());
  EXPECT_EQ(p.client().Unacknowledged(*id), data.size() + 1);
  rec->hold = false;
  ASSERT_TRUE(p.Run([&] { return p.client().Unacknowledged(*id) == 0; }));
  EXPECT_EQ(written, data.size());
  // Everything that counted in flight was acknowledged or lost, and each ACK frame
  // gave one extended call with the packets reported before it.
  ASSERT_TRUE(p.Run([&] { return rec->mine.empty(); }, 10'000 * kMillisecond)) << rec->mine.size();
  EXPECT_EQ(rec->ackedBytes + rec->lostBytes, rec->sentBytes);
  EXPECT_GT(rec->exCalls, 0);
  EXPECT_EQ(rec->mismatches, 0);
}

// Over a link that reorders but loses nothing, the packets declared lost were all only
// late: the controller hears of each of them once, as its ACK comes.
TEST(QuicConnection, LatePacketsDeclaredLostAreReportedSpurious) {
  Config noProbes;
  noProbes.DisablePathMTUDiscovery = true;
  Pair p({0, 0.05, 0, 10 * kMillisecond, 7}, noProbes, noProbes);
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeConfirmed(); }));
  auto owned = std::make_unique<RecordingController>();
  RecordingController* rec = owned.get();
  p.client().SetCongestionController(std::move(owned));
  auto id = p.client().OpenStream(false);
  ASSERT_TRUE(id.ok());
  Bytes data = Pattern(5, 256 * 1024);
  ASSERT_EQ(*p.client().Write(*id, data), data.size());
  ASSERT_FALSE(p.client().CloseWrite(*id));
  ASSERT_TRUE(p.Run([&] { return p.client().Unacknowledged(*id) == 0 && rec->mine.empty(); }));
  EXPECT_GT(rec->lost.size(), 5u);
  std::set<PacketNumber> late(rec->spurious.begin(), rec->spurious.end());
  EXPECT_EQ(late.size(), rec->spurious.size());  // each once
  EXPECT_EQ(late, rec->lost);
  EXPECT_EQ(p.client().Stats().SpuriousLosses, rec->spurious.size());
}

// Everything the client sends is lost for a while, then the path comes back: a loss
// spanning more than three probe timeouts collapses the window to two datagrams once,
// a shorter one does not.
TEST(QuicConnection, OnlyALossLongerThanThreeProbeTimeoutsCollapsesTheWindow) {
  for (auto [blackout, collapses] : {std::pair{60 * kMillisecond, false}, {2'000 * kMillisecond, true}}) {
    SCOPED_TRACE(blackout / kMillisecond);
    Config noProbes;
    noProbes.DisablePathMTUDiscovery = true;
    Pair p({0, 0, 0, 10 * kMillisecond, 3}, noProbes, noProbes);
    ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeConfirmed(); }));
    auto owned = std::make_unique<RecordingController>();
    RecordingController* rec = owned.get();
    p.client().SetCongestionController(std::move(owned));
    auto id = p.client().OpenStream(false);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(p.client().Write(*id, Pattern(3, 200 * 1024)).ok());
    ASSERT_FALSE(p.client().CloseWrite(*id));
    // The blackout: what the client sends, its probes included, goes nowhere.
    MonoTime end = p.Now() + blackout;
    while (p.Now() < end) {
      while (!p.client().Send(p.Now()).empty()) {
      }
      MonoTime t = p.client().NextTimeout();
      p.Advance(std::max<Duration>(std::min(t, end) - p.Now(), 0));
      if (p.Now() >= t) p.client().OnTimeout(p.Now());
    }
    ASSERT_TRUE(p.Run([&] { return p.client().Unacknowledged(*id) == 0; }));
    EXPECT_EQ(p.client().Stats().PersistentCongestion, collapses ? 1u : 0u);
    ASSERT_EQ(rec->collapsedTo.size(), collapses ? 1u : 0u);
    if (collapses) EXPECT_LE(rec->collapsedTo[0], 2 * 1500);
  }
}

// A probe timeout lets two probes past a shut window and no more, also when each probe
// is a full packet of stream data (no room left for a PING).
TEST(QuicConnection, ProbeTimeoutSendsTwoProbesPastAShutWindow) {
  Config noProbes;
  noProbes.DisablePathMTUDiscovery = true;
  Pair p({0, 0, 0, 10 * kMillisecond, 3}, noProbes, noProbes);
  ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeConfirmed(); }));
  auto owned = std::make_unique<RecordingController>();
  RecordingController* rec = owned.get();
  p.client().SetCongestionController(std::move(owned));
  auto id = p.client().OpenStream(false);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(p.client().Write(*id, Pattern(9, 1 << 20)).ok());
  // One packet of data goes out and is lost with everything after it; the window shuts.
  ASSERT_FALSE(p.client().Send(p.Now()).empty());
  rec->hold = true;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(p.client().Send(p.Now()).empty());
    MonoTime t = p.client().NextTimeout();
    ASSERT_GT(t, p.Now());
    p.Advance(t - p.Now());
    p.client().OnTimeout(p.Now());
    int sent = 0;
    while (sent < 1000 && !p.client().Send(p.Now()).empty()) sent++;
    EXPECT_EQ(sent, 2);
  }
}

// An established server fed seeded random frames (mutated valid ones and noise):
// it never crashes, and some rounds end in a close (a peer's or its own).
TEST(QuicConnection, ArbitraryFramesAfterTheHandshake) {
  TransportParameters peer;
  peer.InitialMaxData = 1 << 20;
  peer.InitialMaxStreamDataBidiLocal = peer.InitialMaxStreamDataBidiRemote = peer.InitialMaxStreamDataUni = 1 << 16;
  peer.InitialMaxStreamsBidi = peer.InitialMaxStreamsUni = 4;
  std::mt19937_64 rng(42);
  const Bytes data(300, 'd');
  int closed = 0;
  for (int round = 0; round < 300; ++round) {
    MonoTime now = 1'000'000'000;
    auto c = Connection::Established({}, true, peer, now);
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 40 && !c->Closed(); ++i) {
      Frame f;
      static const FrameType kinds[] = {FrameType::kStream, FrameType::kResetStream, FrameType::kStopSending,
                                        FrameType::kMaxData, FrameType::kMaxStreamData, FrameType::kMaxStreamsBidi,
                                        FrameType::kAck, FrameType::kCrypto, FrameType::kNewConnectionID,
                                        FrameType::kPathChallenge, FrameType::kPing, FrameType::kConnectionCloseApp};
      f.Type = kinds[rng() % std::size(kinds)];
      f.StreamID = rng() % 16;
      f.Offset = rng() % 3 == 0 ? rng() % (1 << 20) : rng() % 2000;
      f.Value = rng() % (1 << 21);
      f.Code = rng() % 300;
      f.Fin = rng() % 4 == 0;
      f.Data = ByteView(data).first(rng() % data.size());
      f.Ranges = {{rng() % 3, 3 + rng() % 3}};
      f.CID = ConnectionID(Bytes(1 + rng() % 20, 7));
      Bytes payload;
      AppendFrame(payload, f);
      if (rng() % 5 == 0) payload[rng() % payload.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (rng() % 7 == 0) payload.resize(rng() % (payload.size() + 1));
      c->ReceiveFrames(payload, now);
      for (int k = 0; k < 4 && !c->Send(now).empty(); ++k) {
      }
      for (bool bidi : {true, false}) {
        if (auto id = c->AcceptStream(bidi)) (void)c->Read(*id, buf);
      }
      now += 5 * kMillisecond;
      if (MonoTime t = c->NextTimeout(); t != 0 && t <= now) c->OnTimeout(now);
    }
    if (c->CloseReason()) closed++;
  }
  EXPECT_GT(closed, 0);
}

// ---------------------------------------------------------------------------
// Path-MTU discovery

// The packet size climbs from 1280 to what the link passes (to 1452 at most), in
// rises the controller hears of one by one and never downwards; the datagram limit
// follows.
TEST(QuicPathMTU, SettlesBelowTheLinkLimitAndOnlyRises) {
  struct Case {
    const char* name;
    double loss;
    size_t mtu;
    ByteCount low, high;
  } cases[] = {
      {"no limit", 0, 0, 1452, 1452},
      {"no limit, 5 % loss", 0.05, 0, 1452, 1452},
      {"1372 (1400 of IPv4)", 0, 1372, 1340, 1372},
      {"1300", 0.02, 1300, 1280, 1300},
      {"1280: no rise", 0, 1280, 1280, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.EnableDatagrams = true;
    LinkOptions o;
    o.loss = c.loss;
    o.mtu = c.mtu;
    o.seed = 5;
    Pair p(o, cfg, cfg);
    ASSERT_TRUE(p.Run([&] { return p.HasServer() && p.client().HandshakeConfirmed(); }));
    auto owned = std::make_unique<RecordingController>();
    RecordingController* rec = owned.get();
    p.client().SetCongestionController(std::move(owned));
    p.Run([] { return false; }, 20'000 * kMillisecond);
    ByteCount size = p.client().Stats().MaxPacketSize;
    EXPECT_GE(size, c.low);
    EXPECT_LE(size, c.high);
    for (size_t i = 1; i < rec->sizes.size(); ++i) EXPECT_GT(rec->sizes[i], rec->sizes[i - 1]);
    if (size > 1280) {
      ASSERT_FALSE(rec->sizes.empty());
      EXPECT_EQ(rec->sizes.back(), size);
    } else {
      EXPECT_TRUE(rec->sizes.empty());
    }
    // A 1-RTT packet's overhead (1 + 8 + 4 + 16) and the frame's (1 + 2).
    EXPECT_EQ(p.client().MaxDatagramPayload(), size - 32);
    // Traffic at the new size passes the link.
    auto id = p.client().OpenStream(true);
    ASSERT_TRUE(id.ok());
    Bytes data = Pattern(3, 200 * 1024);
    size_t off = 0;
    ASSERT_TRUE(p.Run([&] {
      if (off < data.size()) off += *p.client().Write(*id, ByteView(data).subspan(off));
      return off == data.size() && p.client().Unacknowledged(*id) == 0;
    }));
  }
}

// ---------------------------------------------------------------------------
// Datagrams

Config Datagrams(uint64_t maxFrame = 0, size_t queue = 0) {
  Config c;
  c.EnableDatagrams = true;
  c.MaxDatagramFrameSize = maxFrame;
  c.DatagramReceiveQueue = queue;
  return c;
}

bool Established(Pair& p) {
  return p.Run([&] { return p.HasServer() && p.client().HandshakeComplete() && p.server().HandshakeComplete(); });
}

// The client's limit follows the server's max_datagram_frame_size and the packet
// size, never below 0; the refusal states the limit as text and as a value.
TEST(QuicDatagram, LimitFollowsThePeerAndThePacket) {
  struct Case {
    const char* name;
    bool clientOn, serverOn;
    uint64_t serverMax;
    size_t payload;
    int64_t wantLimit;  // -1: refused for another reason than the size
    const char* wantError;  // "" : accepted
  } cases[] = {
      // 1280 - (1 + 8 + 4) - 16 leaves a frame of 1251: type, 2 length bytes, 1248.
      {"packet bound, largest fits", true, true, 0, 1248, 1248, ""},
      {"packet bound, one more", true, true, 0, 1249, 1248, "message too large (maximum: 1248 bytes)"},
      {"peer bound 100", true, true, 100, 98, 97, "message too large (maximum: 97 bytes)"},
      {"peer bound 65: one length byte", true, true, 65, 63, 63, ""},
      {"peer takes 2: only empty", true, true, 2, 0, 0, ""},
      {"peer takes 2: one byte", true, true, 2, 1, 0, "message too large (maximum: 0 bytes)"},
      {"peer takes 1: not even empty", true, true, 1, 0, 0, "message too large (maximum: 0 bytes)"},
      {"peer has datagrams off", true, false, 0, 10, -1, "quic: the peer does not take datagrams"},
      {"ours off", false, true, 0, 10, -1, "quic: datagrams are not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cc = c.clientOn ? Datagrams() : Config{};
    Config sc = c.serverOn ? Datagrams(c.serverMax) : Config{};
    // The packet size stays the initial one.
    cc.DisablePathMTUDiscovery = sc.DisablePathMTUDiscovery = true;
    Pair p({}, cc, sc);
    ASSERT_TRUE(Established(p));
    if (c.wantLimit >= 0) EXPECT_EQ(p.client().MaxDatagramPayload(), c.wantLimit);
    Error err = p.client().SendDatagram(Bytes(c.payload, 'x'));
    if (*c.wantError == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.wantError);
    const auto* tooLarge = As<DatagramTooLargeError>(err);
    if (std::string(c.wantError).rfind("message too large", 0) == 0) {
      ASSERT_NE(tooLarge, nullptr);
      EXPECT_EQ(tooLarge->MaxPayload, c.wantLimit);
    } else {
      EXPECT_EQ(tooLarge, nullptr);
    }
  }
}

// Over a lossy, reordering, duplicating link: every datagram arrives at most once and
// intact, none is sent twice, and every one the sender lost is missing at the receiver.
TEST(QuicDatagram, LossyLinkNoDuplicatesNoCorruptionNoRetransmission) {
  Pair p({0.02, 0.01, 0.01, 10 * kMillisecond, 7}, Datagrams(), Datagrams(0, 4096));
  ASSERT_TRUE(Established(p));
  constexpr uint32_t kCount = 3000;
  uint32_t queued = 0;
  std::vector<int> seen(kCount, 0);
  uint64_t corrupt = 0;
  auto drain = [&] {
    while (auto d = p.server().ReceiveDatagram()) {
      if (d->size() < 4) {
        corrupt++;
        continue;
      }
      uint32_t id;
      std::memcpy(&id, d->data(), 4);
      if (id >= kCount || *d != [&] {
            Bytes want = Pattern(id, 4 + id % 900);
            std::memcpy(want.data(), &id, 4);
            return want;
          }()) {
        corrupt++;
        continue;
      }
      seen[id]++;
    }
  };
  ASSERT_TRUE(p.Run([&] {
    while (queued < kCount) {
      Bytes d = Pattern(queued, 4 + queued % 900);
      std::memcpy(d.data(), &queued, 4);
      Error err = p.client().SendDatagram(d);
      if (err) {
        EXPECT_NE(As<DatagramQueueFullError>(err), nullptr) << err.Text();
        break;
      }
      queued++;
    }
    drain();
    return queued == kCount && p.client().Stats().DatagramsSent == kCount;
  }));
  // Everything settles: acknowledged or declared lost.
  p.Run([] { return false; }, 3'000 * kMillisecond);
  drain();
  auto cs = p.client().Stats();
  auto ss = p.server().Stats();
  EXPECT_EQ(corrupt, 0u);
  uint64_t got = 0;
  for (int n : seen) {
    EXPECT_LE(n, 1);
    got += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(cs.DatagramsQueued, kCount);
  EXPECT_EQ(cs.DatagramsSent, kCount);  // each once: none retransmitted
  EXPECT_EQ(ss.DatagramsReceived, got);
  EXPECT_EQ(ss.DatagramsDropped, 0u);
  EXPECT_GT(cs.DatagramsLost, 0u);
  // A packet declared lost may still have arrived late (reordered), so the missing
  // ones are at most the lost ones.
  EXPECT_LE(kCount - got, cs.DatagramsLost);
  EXPECT_GT(got, kCount * 9 / 10);
}

// A flood beyond the receive queue is dropped and counted; the queue never grows.
TEST(QuicDatagram, FloodStopsAtTheReceiveQueue) {
  Pair p({}, Datagrams(), Datagrams(0, 16));
  ASSERT_TRUE(Established(p));
  uint32_t sent = 0;
  ASSERT_TRUE(p.Run([&] {
    while (sent < 500 && !p.client().SendDatagram(Bytes(200, static_cast<uint8_t>(sent)))) sent++;
    return p.server().Stats().DatagramsReceived == 500;
  }));
  auto ss = p.server().Stats();
  EXPECT_EQ(ss.DatagramsDropped, 500u - 16u);
  uint32_t queuedAtServer = 0;
  while (auto d = p.server().ReceiveDatagram()) {
    EXPECT_EQ((*d)[0], static_cast<uint8_t>(queuedAtServer));  // the first ones, in order
    queuedAtServer++;
  }
  EXPECT_EQ(queuedAtServer, 16u);
}

// A DATAGRAM frame the receiver never allowed, or larger than it allowed, closes the
// connection with PROTOCOL_VIOLATION.
TEST(QuicDatagram, UnallowedFramesAreProtocolViolations) {
  struct Case {
    const char* name;
    Config config;
    size_t payload;
    const char* reason;  // "": taken
  } cases[] = {
      {"off", Config{}, 10, "DATAGRAM frame without datagram support"},
      {"above the limit", Datagrams(50), 49, "DATAGRAM frame too large"},
      {"at the limit", Datagrams(50), 48, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Established(c.config, true, {}, 1'000'000'000);
    Frame f;
    f.Type = FrameType::kDatagramLen;
    Bytes data(c.payload, 'z');
    f.Data = data;
    Bytes payload;
    AppendFrame(payload, f);
    conn->ReceiveFrames(payload, 1'000'000'000);
    if (*c.reason == 0) {
      EXPECT_FALSE(conn->CloseReason().has_value());
      EXPECT_EQ(conn->ReceiveDatagram(), data);
      continue;
    }
    auto info = conn->CloseReason();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Code, static_cast<uint64_t>(TransportErrorCode::kProtocolViolation));
    EXPECT_EQ(info->Reason, c.reason);
  }
}

}  // namespace
}  // namespace core::quic
