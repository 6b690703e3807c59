#include "core/transport/vmesslib/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/sync.h"
#include "core/transport/vmesslib/internal.h"

namespace core::vmess {
namespace {

using network::Socksaddr;
using network::testing::IoThreads;
using network::testing::TcpPair;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Echoes streams and datagrams; counts what reached it.
class Echo final : public Handler {
 public:
  std::atomic<int> streams{0}, flows{0};
  std::string lastDest, lastUser;
  network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn,
                                          listener::sing::InboundContext m) override {
    streams++;
    lastDest = m.Destination.String();
    if (const std::string* u = ctx.Value(listener::sing::kLibraryUser)) lastUser = *u;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await conn->Read(b);
      if (r.n && (co_await conn->Write(std::span(b.data(), r.n))).err) break;
      if (r.err) break;
    }
    conn->CloseWrite();
    co_return Error();
  }
  network::awaitable<Error> NewPacketConnection(Context ctx, listener::sing::PacketConnPtr conn,
                                                listener::sing::InboundContext m) override {
    flows++;
    if (const std::string* u = ctx.Value(listener::sing::kLibraryUser)) lastUser = *u;
    lastDest = m.Destination.String();
    for (;;) {
      buf::Buffer b = buf::NewSize(4096);
      auto r = co_await conn->ReadPacket(b);
      if (r.err) break;
      // The reply names its source: the datagram's destination.
      if (co_await conn->WritePacket(std::move(b), r.destination)) break;
    }
    conn->Close();
    co_return Error();
  }
};

struct Case {
  std::string security;
  int alterId;
  ClientOptions options;
};

// A client request through the server to the echo and back; empty on refusal.
network::awaitable<std::string> RoundTrip(std::shared_ptr<Server> server, std::shared_ptr<Client> client,
                                          std::string payload, bool udp) {
  auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
  Socksaddr dest{{}, "example.com", 80};
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime::Spawn([server, b = b, done]() -> network::awaitable<void> {
    listener::sing::InboundContext md;
    co_await server->NewConnection(Background(), b, md);
    b->Close();
    done->store(true);
  });
  network::ConnPtr conn;
  if (udp) {
    auto c = co_await client->DialPacketConn(a, dest);
    conn = *c;
  } else {
    auto c = co_await client->DialConn(a, dest);
    conn = *c;
  }
  if ((co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))).err) {
    co_return "";
  }
  if (!udp) conn->CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(70000);
  conn->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
  for (;;) {
    auto r = co_await conn->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err || (udp && r.n)) break;
  }
  conn->Close();
  co_return got;
}

TEST(VmessLib, SecurityNames) {
  EXPECT_EQ(*ParseSecurity("AUTO"), Security::kAES128GCM);
  EXPECT_EQ(*ParseSecurity("chacha20-poly1305"), Security::kChacha20Poly1305);
  EXPECT_EQ(*ParseSecurity("zero"), Security::kZero);
  EXPECT_EQ(*ParseSecurity("Aes-128-CFB"), Security::kAES128CFB);
  EXPECT_EQ(ParseSecurity("AES-256-GCM").error().Text(), "vmess: unsupported security type: aes-256-gcm");
}

TEST(VmessLib, ShakeMatchesOpenSSL) {
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> want(1000);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, seed, 16);
  EVP_DigestFinalXOF(ctx, want.data(), want.size());
  EVP_MD_CTX_free(ctx);
  Shake128 s(seed);
  for (size_t i = 0; i < want.size(); i += 2) {
    ASSERT_EQ(s.Next(), static_cast<uint16_t>(want[i] << 8 | want[i + 1])) << i;
  }
}

// Every security, both headers, the body options: the payload (larger than a
// chunk) comes back whole, and the server saw the user and destination.
TEST(VmessLib, ClientAndServerRoundTrip) {
  IoThreads io;
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31 / 7);
  const std::vector<Case> setups = {
      {"auto", 0, {}},
      {"aes-128-gcm", 0, {.globalPadding = true}},
      {"chacha20-poly1305", 0, {.globalPadding = true, .authenticatedLength = true}},
      {"aes-128-gcm", 0, {.authenticatedLength = true}},
      {"none", 0, {}},
      {"zero", 0, {}},
      {"aes-128-cfb", 0, {}},
      {"aes-128-gcm", 4, {.globalPadding = true}},
      {"chacha20-poly1305", 1, {}},
      {"aes-128-cfb", 1, {}},
      {"zero", 2, {}},
  };
  for (const Case& s : setups) {
    for (bool udp : {false, true}) {
      if (udp && s.security == "zero") continue;  // datagrams need the chunk stream
      auto echo = std::make_shared<Echo>();
      auto server = std::make_shared<Server>(echo, ServerOptions{});
      ASSERT_FALSE(server->UpdateUsers({"nobody", "alice"}, {"other", kUUID}, {0, 4}));
      auto client = Client::New(kUUID, s.security, s.alterId, s.options);
      ASSERT_TRUE(client);
      const std::string sent = udp ? payload.substr(0, 1200) : payload;
      EXPECT_EQ(io.Run(RoundTrip(server, *client, sent, udp)), sent) << s.security << " " << s.alterId << " " << udp;
      EXPECT_EQ(echo->lastDest, "example.com:80");
      EXPECT_EQ(echo->lastUser, "alice");
    }
  }
}

// Closed silently, nothing relayed: a wrong user id, a clock 121 s off, a
// legacy header to a user without alternative ids, and replays.
TEST(VmessLib, RefusedRequests) {
  IoThreads io;
  auto echo = std::make_shared<Echo>();
  std::atomic<int64_t> skew{0};
  ServerOptions so{.now = [&skew] { return clock::Now() + std::chrono::seconds(skew.load()); }};
  auto server = std::make_shared<Server>(echo, so);
  ASSERT_FALSE(server->UpdateUsers({"a", "b"}, {kUUID, "plain-user"}, {0, 1}));
  EXPECT_EQ(io.Run(RoundTrip(server, *Client::New("11111111-2222-3333-4444-555555555555", "auto", 0), "x", false)), "");
  EXPECT_EQ(io.Run(RoundTrip(server, *Client::New(kUUID, "auto", 2), "x", false)), "");  // legacy to a 0-alter user
  EXPECT_EQ(io.Run(RoundTrip(server, *Client::New("plain-user", "auto", 1), "hi", false)), "hi");
  skew = 121;
  EXPECT_EQ(io.Run(RoundTrip(server, *Client::New(kUUID, "auto", 0), "x", false)), "");
  skew = 119;
  EXPECT_EQ(io.Run(RoundTrip(server, *Client::New(kUUID, "auto", 0), "ok", false)), "ok");
  EXPECT_EQ(echo->streams.load(), 2);

  // Replays: the first bytes of an accepted request sent again.
  skew = 0;
  for (int alter : {0, 1}) {
    auto client = *Client::New(alter ? "plain-user" : kUUID, "aes-128-gcm", alter);
    client->SetRandomForTest([](std::span<uint8_t> b) {
      for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i + 1);
    });
    const int before = echo->streams.load();
    EXPECT_EQ(io.Run(RoundTrip(server, client, "first", false)), "first");
    EXPECT_EQ(io.Run(RoundTrip(server, client, "again", false)), "") << alter;
    EXPECT_EQ(echo->streams.load(), before + 1);
  }
}

TEST(VmessLib, PacketAddresses) {
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendPacketAddr(out, Socksaddr{*netip::ParseAddr("10.1.2.3"), {}, 53}));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 10, 1, 2, 3, 0, 53}));
  EXPECT_EQ(AppendPacketAddr(out, Socksaddr{{}, "example.com", 53}).Text(), "packetaddr: fqdn unsupported");
  out.clear();
  ASSERT_FALSE(AppendPacketAddr(out, Socksaddr{*netip::ParseAddr("::1"), {}, 443}));
  auto p = ParsePacketAddr(out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.String(), "[::1]:443");
  EXPECT_EQ(p->second, 19u);
  EXPECT_EQ(ParsePacketAddr(std::vector<uint8_t>{3, 1, 'a', 0, 1}).error().Text(), "packetaddr: fqdn unsupported");
  EXPECT_FALSE(ParsePacketAddr(std::vector<uint8_t>{1, 1, 2}));
}

// Mux.Cool through our two halves: two TCP sessions on one VMess stream, and
// XUDP whose replies from two destinations keep their own sources.
TEST(VmessLib, MuxAndXUDP) {
  IoThreads io;
  auto echo = std::make_shared<Echo>();
  auto server = std::make_shared<Server>(echo, ServerOptions{});
  ASSERT_FALSE(server->UpdateUsers({"a"}, {kUUID}, {0}));
  auto client = *Client::New(kUUID, "chacha20-poly1305", 0);
  std::vector<std::string> got = io.Run([&]() -> network::awaitable<std::vector<std::string>> {
    // On the runtime's pool: the mux tasks there outlive io.
    auto [a, b] = co_await TcpPair(runtime::GetExecutor());
    runtime::Spawn([server, b = b]() -> network::awaitable<void> {
      listener::sing::InboundContext md;
    co_await server->NewConnection(Background(), b, md);
      b->Close();
    });
    auto stream = co_await client->DialMux(a, true);
    MuxClient mux(*stream);
    std::vector<std::string> out;
    for (int i = 0; i < 2; i++) {
      Socksaddr host{{}, "host" + std::to_string(i), 80};
      auto c = co_await mux.DialConn(host);
      const std::string msg = "session " + std::to_string(i);
      co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      std::vector<uint8_t> buf(100);
      auto r = co_await (*c)->Read(buf);
      out.emplace_back(reinterpret_cast<char*>(buf.data()), r.n);
    }
    Socksaddr first{*netip::ParseAddr("10.0.0.1"), {}, 1000};
    std::array<uint8_t, 8> globalID{1, 2, 3, 4, 5, 6, 7, 8};
    auto pc = co_await mux.DialPacket(first, true, globalID);
    for (uint16_t port : {1000, 2000}) {
      buf::Buffer b = buf::NewSize(100);
      b.Write(std::vector<uint8_t>{'u', 'd', 'p'});
      Socksaddr to{*netip::ParseAddr("10.0.0.1"), {}, port};
      co_await (*pc)->WritePacket(std::move(b), to);
    }
    for (int i = 0; i < 2; i++) {
      buf::Buffer b = buf::NewSize(100);
      auto r = co_await (*pc)->ReadPacket(b);
      out.push_back(r.destination.String() + " " + std::string(reinterpret_cast<char*>(b.Bytes().data()), b.Len()));
    }
    mux.Close();
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"session 0", "session 1", "10.0.0.1:1000 udp", "10.0.0.1:2000 udp"}));
  EXPECT_EQ(echo->streams.load(), 2);
  EXPECT_EQ(echo->flows.load(), 1);
}

// A carrier whose server answers early: at the client's first write (the
// session is in the client's table by then) the peer sends `early`, and the
// write is held until the reader has taken those bytes and come back for
// more (so the frames in them were handled).
class EarlyReplyConn final : public network::Conn {
 public:
  EarlyReplyConn(network::ConnPtr c, network::ConnPtr peer, std::vector<uint8_t> early)
      : c_(std::move(c)), peer_(std::move(peer)), early_(std::move(early)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    if (read_ >= early_.size()) handled_.Set();
    auto r = co_await c_->Read(p);
    read_ += r.n;
    co_return r;
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    if (!wrote_.exchange(true)) {
      co_await peer_->Write(early_);
      co_await handled_.Wait();
    }
    co_return co_await c_->Write(p);
  }
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  network::ConnPtr c_, peer_;
  const std::vector<uint8_t> early_;
  std::atomic<size_t> read_{0};
  std::atomic<bool> wrote_{false};
  runtime::Event handled_;
};

// A Keep frame with data, made outside the coroutine (g++ 12 destroys an
// aggregate temporary made inside one twice).
std::vector<uint8_t> KeepFrame(uint16_t session, const std::string& data) {
  FrameMeta m;
  m.session = session;
  m.status = kStatusKeep;
  m.option = kOptionData;
  std::vector<uint8_t> out;
  AppendFrame(out, m, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return out;
}

// The server's first data of a session can arrive while the client's New
// frame is still being written (a loaded carrier): the client takes it into
// the session's stream.
TEST(VmessLib, MuxReplyBeforeNewFrameIsWritten) {
  IoThreads io;
  const std::string got = io.Run([]() -> network::awaitable<std::string> {
    auto [a, b] = co_await TcpPair(runtime::GetExecutor());
    MuxClient mux(std::make_shared<EarlyReplyConn>(a, b, KeepFrame(1, "early")));
    Socksaddr dest{{}, "inner.example", 443};
    auto c = co_await mux.DialConn(dest);
    if (!c) co_return std::string(c.error().Text());
    std::vector<uint8_t> buf(16);
    (*c)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    auto r = co_await (*c)->Read(buf);
    mux.Close();
    b->Close();
    co_return std::string(reinterpret_cast<char*>(buf.data()), r.n);
  }());
  EXPECT_EQ(got, "early");
}

// The frame reader waits this long (ms) for room in a session's full queue.
const bool kShortStall = [] { return ::setenv("CORE_TEST_MUX_STALL_MS", "300", 1) == 0; }();

// Echoes every session but "stuck.example", whose handler reads nothing until
// released.
class StuckOrEcho final : public Handler {
 public:
  runtime::Event release;
  network::awaitable<Error> NewConnection(Context, network::ConnPtr conn, listener::sing::InboundContext m) override {
    if (m.Destination.fqdn == "stuck.example") {
      co_await release.Wait();
      conn->Close();
      co_return Error();
    }
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await conn->Read(b);
      if (r.n && (co_await conn->Write(std::span(b.data(), r.n))).err) break;
      if (r.err) break;
    }
    conn->Close();
    co_return Error();
  }
  network::awaitable<Error> NewPacketConnection(Context, listener::sing::PacketConnPtr conn,
                                                listener::sing::InboundContext) override {
    conn->Close();
    co_return Error();
  }
};

// A session whose handler takes nothing while more frames arrive than its
// queue holds is ended on its own once the reader has waited the stall limit;
// a later session of the same connection is served.
TEST(VmessLib, MuxStuckSessionEndsAlone) {
  ASSERT_TRUE(kShortStall);
  IoThreads io;
  auto handler = std::make_shared<StuckOrEcho>();
  const std::vector<std::string> got = io.Run([handler]() -> network::awaitable<std::vector<std::string>> {
    auto [a, b] = co_await TcpPair(runtime::GetExecutor());
    runtime::Spawn([b = b, handler]() -> network::awaitable<void> {
      listener::sing::InboundContext md;
      co_await ServeMux(Background(), b, md, handler);
      b->Close();
    });
    MuxClient mux(a);
    std::vector<std::string> out;
    Socksaddr stuckAt{{}, "stuck.example", 80};
    auto stuck = co_await mux.DialConn(stuckAt);
    if (!stuck) co_return std::vector<std::string>{std::string(stuck.error().Text())};
    const std::vector<uint8_t> chunk(1000, 'x');
    for (int i = 0; i < 100; i++) co_await (*stuck)->Write(chunk);
    Socksaddr freeAt{{}, "free.example", 80};
    auto other = co_await mux.DialConn(freeAt);
    if (!other) co_return std::vector<std::string>{std::string(other.error().Text())};
    const std::string hello = "hello";
    co_await (*other)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    std::vector<uint8_t> buf(100);
    (*other)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    auto r = co_await (*other)->Read(buf);
    out.emplace_back(reinterpret_cast<char*>(buf.data()), r.n);
    (*stuck)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    auto s = co_await (*stuck)->Read(buf);
    out.push_back(s.n ? "data" : s.err ? (Is(s.err, ErrEOF) ? "ended" : std::string(s.err.Text())) : "nothing");
    handler->release.Set();
    mux.Close();
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "ended"}));
}

// Counts the carrier writes of a client.
class CountingConn final : public network::Conn {
 public:
  explicit CountingConn(network::ConnPtr c) : c_(std::move(c)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    sizes.push_back(p.size());
    return c_->Write(p);
  }
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return c_->SetWriteDeadline(t); }
  std::vector<size_t> sizes;

 private:
  network::ConnPtr c_;
};

// The early form: the header and the first payload leave in one carrier
// write. The immediate form writes the header at the dial, alone.
TEST(VmessLib, EarlyAndImmediateForms) {
  IoThreads io;
  auto client = *Client::New(kUUID, "aes-128-gcm", 0);
  for (bool early : {true, false}) {
    std::vector<size_t> sizes = io.Run([&]() -> network::awaitable<std::vector<size_t>> {
      auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
      auto counting = std::make_shared<CountingConn>(a);
      Socksaddr dest{{}, "example.com", 80};
      auto c = co_await client->DialConn(counting, dest, early);
      const size_t atDial = counting->sizes.size();
      const std::string hello = "hello";
      co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      std::vector<size_t> out = counting->sizes;
      out.insert(out.begin(), atDial);
      b->Close();
      (*c)->Close();
      co_return out;
    }());
    if (early) {
      ASSERT_EQ(sizes.size(), 2u);
      EXPECT_EQ(sizes[0], 0u);  // nothing at the dial
      EXPECT_GT(sizes[1], 42u + 16 + 2 + 5 + 16);  // header and the first chunk together
    } else {
      ASSERT_EQ(sizes.size(), 3u);
      EXPECT_EQ(sizes[0], 1u);  // the header at the dial
      EXPECT_LT(sizes[2], 2u + 5 + 16 + 64);  // then the chunk alone
    }
  }
}

// A packet connection whose datagrams all travel to one place, as the VMess
// server's UDP flow to the packet-address marker gives it.
class OnePlacePackets final : public listener::sing::PacketConn {
 public:
  std::vector<std::vector<uint8_t>> in, out;
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    network::ReadPacketResult r;
    if (in.empty()) {
      r.err = ErrEOF;
      co_return r;
    }
    b.Write(in.front());
    in.erase(in.begin());
    r.destination.fqdn = "sp.packet-addr.v2fly.arpa";
    r.destination.port = 443;
    co_return r;
  }
  network::awaitable<Error> WritePacket(buf::Buffer b, Socksaddr) override {
    out.emplace_back(b.Bytes().begin(), b.Bytes().end());
    b.Release();
    co_return Error();
  }
  Error Close() override { return Error(); }
};

// Each datagram's own address comes off the front on the way in and goes in
// front on the way out; one without a usable address is dropped.
TEST(VmessLib, PacketAddrConn) {
  IoThreads io;
  auto inner = std::make_shared<OnePlacePackets>();
  std::vector<uint8_t> a, c;
  ASSERT_FALSE(AppendPacketAddr(a, Socksaddr{*netip::ParseAddr("10.0.0.9"), {}, 53}));
  a.push_back('q');
  c = {3, 1, 'x', 0, 1, 'n'};  // a name: dropped
  inner->in = {c, a};
  auto pc = NewPacketAddrConn(inner);
  const std::string got = io.Run([&]() -> network::awaitable<std::string> {
    buf::Buffer b = buf::NewSize(100);
    auto r = co_await pc->ReadPacket(b);
    std::string s = r.destination.String() + " " + std::string(reinterpret_cast<char*>(b.Bytes().data()), b.Len());
    buf::Buffer reply = buf::NewSize(10);
    reply.Write(std::vector<uint8_t>{'r'});
    Socksaddr from{*netip::ParseAddr("2001:db8::1"), {}, 5353};
    co_await pc->WritePacket(std::move(reply), from);
    Socksaddr name{{}, "example.com", 1};
    buf::Buffer bad = buf::NewSize(10);
    Error e = co_await pc->WritePacket(std::move(bad), name);
    co_return s + " | " + std::string(e.Text());
  }());
  EXPECT_EQ(got, "10.0.0.9:53 q | packetaddr: fqdn unsupported");
  ASSERT_EQ(inner->out.size(), 1u);
  EXPECT_EQ(inner->out[0].size(), 1u + 16 + 2 + 1);
  EXPECT_EQ(inner->out[0][0], 2);
  EXPECT_EQ(inner->out[0].back(), 'r');
}

}  // namespace
}  // namespace core::vmess

namespace core::vmess {
namespace {

// Keeps what a client writes, each write's size apart.
class RecordingConn final : public network::Conn {
 public:
  network::awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{0, ErrEOF}; }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    sizes.push_back(p.size());
    bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  network::AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  std::string bytes;
  std::vector<size_t> sizes;
};

// The server's handler: a first read under a deadline that passes before the
// rest of the chunk is there, then plain reads of the whole payload.
class CutShort final : public Handler {
 public:
  explicit CutShort(size_t want) : want_(want) {}
  runtime::Event cut, done;
  Error firstErr, lastErr;
  size_t firstN = 0;
  std::string got;
  network::awaitable<Error> NewConnection(Context, network::ConnPtr conn, listener::sing::InboundContext) override {
    std::vector<uint8_t> b(65536);
    conn->SetReadDeadline(clock::Now() + std::chrono::milliseconds(100));
    network::IOResult r = co_await conn->Read(b);
    firstErr = r.err;
    firstN = r.n;
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    conn->SetReadDeadline(network::kNoDeadline);
    cut.Set();
    while (got.size() < want_) {
      r = co_await conn->Read(b);
      got.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) {
        lastErr = r.err;
        break;
      }
    }
    conn->Close();
    done.Set();
    co_return Error();
  }
  network::awaitable<Error> NewPacketConnection(Context, listener::sing::PacketConnPtr conn,
                                                listener::sing::InboundContext) override {
    conn->Close();
    co_return Error();
  }

 private:
  size_t want_;
};

// A read deadline that passes while a chunk is half in (its length field or
// its body) fails that read alone: the stream goes on whole once the rest
// arrives. (The tunnel cuts its first-byte look short this way when the dial
// is done; the stream then ended with "i/o timeout".)
TEST(VmessLib, DeadlineInsideAChunkLosesNothing) {
  IoThreads io;
  std::string payload(40000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 / 3);
  const std::vector<Case> setups = {
      {"aes-128-gcm", 0, {}},
      {"chacha20-poly1305", 0, {.globalPadding = true, .authenticatedLength = true}},
      {"aes-128-cfb", 1, {}},
      {"none", 0, {}},
  };
  for (const Case& s : setups) {
    for (size_t into : {size_t{1}, size_t{100}}) {  // inside the length field, inside the body
      auto client = *Client::New(kUUID, s.security, s.alterId, s.options);
      auto rec = std::make_shared<RecordingConn>();
      auto handler = std::make_shared<CutShort>(payload.size());
      auto server = std::make_shared<Server>(handler, ServerOptions{});
      ASSERT_FALSE(server->UpdateUsers({"alice"}, {kUUID}, {4}));
      io.Run([&]() -> network::awaitable<void> {
        Socksaddr dest{{}, "example.com", 80};  // named: g++ 12 destroys a temporary in a co_await twice
        auto c = co_await client->DialConn(rec, dest, false);
        co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
        const std::string wire = rec->bytes;
        const size_t at = rec->sizes.at(0) + into;  // the header went alone, at the dial
        auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
        runtime::Spawn([server, b = b]() -> network::awaitable<void> {
          listener::sing::InboundContext md;
          co_await server->NewConnection(Background(), b, md);
        });
        co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), at));
        co_await handler->cut.Wait();
        co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()) + at, wire.size() - at));
        co_await handler->done.Wait();
        a->Close();
      }());
      const std::string what = s.security + " cut " + std::to_string(into);
      EXPECT_TRUE(Is(handler->firstErr, ErrDeadlineExceeded)) << what << ": " << handler->firstErr.Text();
      EXPECT_EQ(handler->firstN, 0u) << what;
      EXPECT_FALSE(handler->lastErr) << what << ": " << handler->lastErr.Text();
      EXPECT_TRUE(handler->got == payload) << what << ": " << handler->got.size() << " bytes";
    }
  }
}


// The server's handler: reads the stream to its end with reads of one size.
class ReadAll final : public Handler {
 public:
  explicit ReadAll(size_t size) : size_(size) {}
  runtime::Event done;
  Error err;
  std::string got;
  network::awaitable<Error> NewConnection(Context, network::ConnPtr conn, listener::sing::InboundContext) override {
    std::vector<uint8_t> b(size_);
    for (;;) {
      network::IOResult r = co_await conn->Read(b);
      got.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) {
        err = r.err;
        break;
      }
    }
    conn->Close();
    done.Set();
    co_return Error();
  }
  network::awaitable<Error> NewPacketConnection(Context, listener::sing::PacketConnPtr conn,
                                                listener::sing::InboundContext) override {
    conn->Close();
    co_return Error();
  }

 private:
  size_t size_;
};

// A whole stream that reaches the server in one piece (many chunks in one
// read of the carrier) comes out whole and in order with reads of any size,
// then ends; with a chunk spoilt, every byte before it comes out and the read
// after them fails (nothing is handed out of the spoilt chunk or after it).
TEST(VmessLib, ChunksReadTogetherComeOutWholeAndInOrder) {
  IoThreads io;
  const std::vector<size_t> writes = {1, 300, 16256, 16257, 40000, 5, 70000};
  std::string payload;
  for (size_t w : writes) {
    for (size_t i = 0; i < w; i++) payload.push_back(static_cast<char>((payload.size() * 131) / 7));
  }
  const std::vector<Case> setups = {
      {"aes-128-gcm", 0, {}},
      {"chacha20-poly1305", 0, {.globalPadding = true, .authenticatedLength = true}},
      {"none", 0, {}},
  };
  for (const Case& s : setups) {
    for (bool spoil : {false, true}) {
      for (size_t size : {size_t{1000}, size_t{32768}, size_t{100000}}) {
        auto client = *Client::New(kUUID, s.security, s.alterId, s.options);
        auto rec = std::make_shared<RecordingConn>();
        auto handler = std::make_shared<ReadAll>(size);
        auto server = std::make_shared<Server>(handler, ServerOptions{});
        ASSERT_FALSE(server->UpdateUsers({"alice"}, {kUUID}, {0}));
        size_t before = 0;  // the payload bytes ahead of the spoilt chunk
        io.Run([&]() -> network::awaitable<void> {
          Socksaddr dest{{}, "example.com", 80};  // named: g++ 12 destroys a temporary in a co_await twice
          auto c = co_await client->DialConn(rec, dest, false);
          size_t off = 0, spoilAt = 0;
          for (size_t w : writes) {
            if (w == 40000) {
              before = off;
              spoilAt = rec->bytes.size() + 40;  // inside the first chunk of this write
            }
            co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()) + off, w));
            off += w;
          }
          std::string wire = rec->bytes;
          if (spoil) wire[spoilAt] = static_cast<char>(wire[spoilAt] ^ 0x20);
          auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
          runtime::Spawn([server, b = b]() -> network::awaitable<void> {
            listener::sing::InboundContext md;
            co_await server->NewConnection(Background(), b, md);
          });
          co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
          a->CloseWrite();  // the stream's end: the carrier's
          co_await handler->done.Wait();
          a->Close();
        }());
        const std::string what = s.security + (spoil ? " spoilt" : "") + " reads of " + std::to_string(size);
        if (!spoil || s.security == "none") {
          // "none" has no tag: a spoilt byte is only a changed byte.
          EXPECT_TRUE(Is(handler->err, ErrEOF)) << what << ": " << handler->err.Text();
          ASSERT_EQ(handler->got.size(), payload.size()) << what;
          if (!spoil) EXPECT_TRUE(handler->got == payload) << what;
        } else {
          EXPECT_EQ(handler->err.Text(), "vmess: chunk authentication failed") << what;
          EXPECT_TRUE(handler->got == payload.substr(0, before)) << what << ": " << handler->got.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace core::vmess
