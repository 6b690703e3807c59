// The endpoints on loopback UDP: our client dials our listener, streams carry data
// both ways as network::Conn, deadlines end reads with "i/o timeout", and closing
// the listener ends Accept while accepted connections run on.
#include "core/common/quic/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "core/common/format/format.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

// Checks the QUIC endpoints by driving both ends inside one process, over real loopback sockets.
// Each test builds its own certificates and TLS settings, starts a listener, and runs the client
// as a coroutine that blocks the test thread until it finishes. Server work runs in spawned
// coroutines, which leave their loops when an accept or read reports an error, so closing the
// connection, listener or socket is what stops them. Where the handshake itself is the subject,
// packets are also built and parsed by hand, without a connection.
struct Fixture {
  catest::Issued root = catest::MakeCA("Quic Endpoint Root");
  catest::Issued leaf = catest::MakeLeaf(&root, "example.test");
  // Runs during construction and reads `root`, so it must stay declared below it; `server` depends
  // on `leaf` in the same way.
  std::shared_ptr<ca::TLSConfig> client = [&] {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = "example.test";
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root.cert);
    c->NextProtos = {"test"};
    return c;
  }();
  std::shared_ptr<ca::ServerTLSConfig> server = [&] {
    auto s = std::make_shared<ca::ServerTLSConfig>();
    s->Certificates = {leaf.Pair({})};
    s->NextProtos = {"test"};
    return s;
  }();
};

// Port 0 lets the system pick a free port; tests learn it from the listener's or the socket's
// address.
network::PacketConnPtr Udp() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(pc.ok());
  return *pc;
}

// Reads until the first error and returns what came before it. A plain end of stream leaves `err`
// untouched, so one string can collect failures over several calls. `err` is a reference and must
// outlive the coroutine.
rt::awaitable<Bytes> ReadAll(network::ConnPtr c, std::string& err) {
  Bytes out;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    // Appended before the error is looked at, so bytes delivered together with the end of the
    // stream are kept.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      if (!Is(r.err, ErrEOF)) err = std::string(r.err.Text());
      break;
    }
  }
  co_return out;
}

TEST(QuicEndpoint, EchoOverLoopbackAndDeadlines) {
  Fixture f;
  auto l = Listener::Listen({Udp()}, f.server, {});
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  Bytes payload(1 << 20);
  // Byte 0 is 7, byte 1 is 38, and byte 9 wraps to 30 (286 - 256). The pattern repeats every 256
  // bytes, so data shifted by any other distance shows up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);

  // The server echoes every stream back.
  rt::Spawn([listener]() -> rt::awaitable<void> {
    auto c = co_await listener->Accept(Background());
    if (!c.ok()) co_return;
    QuicConnPtr conn = *c;
    for (;;) {
      auto s = co_await conn->AcceptStream(Background());
      if (!s.ok()) co_return;
      StreamPtr st = *s;
      // A coroutine for each stream keeps the accept loop free, so a stream that stays open and
      // silent does not hold up the next one.
      rt::Spawn([st]() -> rt::awaitable<void> {
        std::string err;
        // The echo starts only at the end of the client's data. The client must therefore call
        // CloseWrite before it reads back, or both sides would wait for each other.
        Bytes all = co_await ReadAll(st, err);
        co_await st->Write(all);
        st->CloseWrite();
      });
    }
  });

  const Config config;  // named: GCC 12 mishandles braced temporaries in co_await calls
  std::string err, idle, afterClose;
  std::string alpn;
  // gtest's ASSERT macros contain a plain return, which a coroutine cannot have, so results leave
  // through the captured strings and are checked after the run.
  Bytes got = rt::RunSync([&]() -> rt::awaitable<Bytes> {
    auto c = co_await Dial(Background(), Udp(), listener->Addr(), f.client, config);
    if (!c.ok()) {
      err = std::string(c.error().Text());
      co_return Bytes{};
    }
    QuicConnPtr conn = *c;
    alpn = conn->NegotiatedProtocol();
    // A read past its deadline ends with "i/o timeout" and the stream goes on.
    auto quiet = conn->OpenStream();
    // Nothing is written on this stream, so only the deadline ends the read. A failed open leaves
    // `idle` empty, which the comparison below reports.
    if (quiet.ok()) {
      (*quiet)->SetReadDeadline(clock::Now() + std::chrono::milliseconds(50));
      std::vector<uint8_t> one(1);
      auto r = co_await (*quiet)->Read(one);
      idle = std::string(r.err.Text());
    }
    auto s = co_await conn->OpenStreamSync(Background());
    if (!s.ok()) {
      err = std::string(s.error().Text());
      co_return Bytes{};
    }
    co_await (*s)->Write(payload);
    (*s)->CloseWrite();
    Bytes back = co_await ReadAll(*s, err);
    // A closed listener takes no new connections; this one runs on.
    listener->Close();
    // A new stream, rather than leftover data, shows that the server side still accepts streams
    // and echoes after the listener closed.
    auto again = co_await conn->OpenStreamSync(Background());
    if (again.ok()) {
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      co_await (*again)->Write(ping);
      (*again)->CloseWrite();
      Bytes pong = co_await ReadAll(*again, err);
      afterClose = std::string(pong.begin(), pong.end());
    }
    // Comes after the last echo has been read; the close also ends the server's AcceptStream loop.
    conn->CloseWithError(0x10, "done");
    co_return back;
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(alpn, "test");
  EXPECT_EQ(idle, "i/o timeout");
  EXPECT_EQ(got.size(), payload.size());
  // Compared as a bool so that a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(afterClose, "ping");

  // Closing the listener ended Accept.
  auto a = rt::RunSync(listener->Accept(Background()));
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Is(a.error(), ErrNetClosing));
}

TEST(QuicEndpoint, RefusedHandshakeReachesTheClient) {
  Fixture f;
  auto l = Listener::Listen({Udp()}, f.server, {});
  ASSERT_TRUE(l.ok());
  // Changed before the dial, so the two protocol lists share no entry. The fixture belongs to this
  // test alone.
  f.client->NextProtos = {"other"};
  const Config config;
  auto c = rt::RunSync(Dial(Background(), Udp(), (*l)->Addr(), f.client, config));
  ASSERT_FALSE(c.ok());
  // QUIC reports a TLS alert as 0x100 plus its number: no_application_protocol is 120 (0x78),
  // giving 0x178.
  EXPECT_EQ(c.error().Text(), "CRYPTO_ERROR 0x178 (remote): tls: no application protocol");
  (*l)->Close();
}

// A Version Negotiation packet answering `hello` with `versions`.
Bytes VersionNegotiationFor(ByteView hello, std::vector<uint32_t> versions) {
  auto h = ParseHeader(hello, 8);
  Bytes vn = VersionNegotiation(h->DCID, h->SCID);
  // Cuts off the one four-byte version already in the packet, so that only `versions` are offered.
  vn.resize(vn.size() - 4);
  for (uint32_t v : versions) {
    // Highest byte first: 0x1a2a3a4a is appended as 1a 2a 3a 4a.
    for (int i = 3; i >= 0; --i) vn.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return vn;
}

// The listener answers another version with Version Negotiation (the client's IDs
// swapped, version 1 offered), but only in a datagram big enough to start a
// connection; a responder that offers only unknown versions ends our dial with the
// versions named.
TEST(QuicEndpoint, VersionNegotiationBothWays) {
  Fixture f;
  auto l = Listener::Listen({Udp()}, f.server, {});
  ASSERT_TRUE(l.ok());
  network::PacketConnPtr probe = Udp();
  std::vector<Bytes> answers = rt::RunSync([&]() -> rt::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> out;
    // One byte below the limit and exactly on it, so just one answer may come back.
    for (size_t size : {1199u, 1200u}) {
      // After the first byte come the version 0x1a2a3a4a, then each ID behind its length: 4 for
      // {1, 2, 3, 4} and 2 for {9, 8}. The answer's IDs are checked against these.
      Bytes d = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 4, 1, 2, 3, 4, 2, 9, 8};
      d.resize(size, 0);
      (void)co_await probe->WriteTo(d, (*l)->Addr());
    }
    // The deadline ends the loop below; waiting it out also catches an unwanted second answer.
    probe->SetReadDeadline(clock::Now() + std::chrono::milliseconds(500));
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await probe->ReadFrom(buf);
      if (r.err) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    co_return out;
  }());
  ASSERT_EQ(answers.size(), 1u);
  auto h = ParseHeader(answers[0], 8);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Type, PacketType::kVersionNegotiation);
  EXPECT_EQ(h->DCID, ConnectionID(Bytes{9, 8}));
  EXPECT_EQ(h->SCID, ConnectionID(Bytes{1, 2, 3, 4}));
  EXPECT_EQ(*OfferedVersions(answers[0], *h), std::vector<uint32_t>{kVersion1});
  (*l)->Close();

  network::PacketConnPtr responder = Udp();
  rt::Spawn([responder]() -> rt::awaitable<void> {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await responder->ReadFrom(buf);
      if (r.err) co_return;
      // Only the `r.n` bytes received are parsed, and the IDs come from the client's own packet,
      // so the answer matches its dial.
      Bytes vn = VersionNegotiationFor(ByteView(buf.data(), r.n), {0x1a2a3a4a, 0xff00001d});
      (void)co_await responder->WriteTo(vn, r.addr);
    }
  });
  const Config config;
  auto c = rt::RunSync(Dial(Background(), Udp(), responder->LocalAddr(), f.client, config));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "no compatible QUIC version found (we support [v1], server offered [0x1a2a3a4a 0xff00001d])");
  // Callers can get the offered versions from the typed error without parsing its text.
  auto* vn = As<VersionNegotiationError>(c.error());
  ASSERT_NE(vn, nullptr);
  EXPECT_EQ(vn->Theirs, (std::vector<uint32_t>{0x1a2a3a4a, 0xff00001d}));
  responder->Close();
}

// With address validation on, our client's first Initial gets a Retry and the
// handshake completes on the second; the token opens only for the address it was
// given to and the ID the Retry chose, and not once a byte of it changed.
TEST(QuicEndpoint, RetryBothHalvesAndTokens) {
  Fixture f;
  Config sc;
  sc.RequireAddressValidation = true;
  auto l = Listener::Listen({Udp()}, f.server, sc);
  ASSERT_TRUE(l.ok());
  const Config config;
  auto c = rt::RunSync(Dial(Background(), Udp(), (*l)->Addr(), f.client, config));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "test");
  (*c)->CloseWithError(0, "");
  (*l)->Close();

  const Bytes key(32, 3);
  Header initial;
  initial.DCID = ConnectionID(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  initial.SCID = ConnectionID(Bytes{9, 9});
  Bytes retry = RetryPacket(key, "127.0.0.1:5000", initial);
  auto h = ParseHeader(retry, 8);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->Type, PacketType::kRetry);
  EXPECT_EQ(h->DCID, initial.SCID);
  // The tag fills the last 16 bytes and covers the rest of the packet together with the client's
  // original destination ID, which the Retry does not carry.
  auto tag = RetryIntegrityTag(initial.DCID.View(), ByteView(retry.data(), retry.size() - 16));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), retry.end() - 16));
  auto opened = OpenRetryToken(key, "127.0.0.1:5000", h->Token, h->SCID);
  ASSERT_TRUE(opened.has_value());
  // The token hands back the original destination ID, which the server needs because the client's
  // next Initial goes to the ID chosen by the Retry.
  EXPECT_EQ(*opened, initial.DCID);
  // Each of these calls changes one input: the port, then the ID, then the key.
  EXPECT_FALSE(OpenRetryToken(key, "127.0.0.1:5001", h->Token, h->SCID));
  EXPECT_FALSE(OpenRetryToken(key, "127.0.0.1:5000", h->Token, initial.DCID));
  EXPECT_FALSE(OpenRetryToken(Bytes(32, 4), "127.0.0.1:5000", h->Token, h->SCID));
  Bytes bent = h->Token;
  bent[20] ^= 1;
  EXPECT_FALSE(OpenRetryToken(key, "127.0.0.1:5000", bent, h->SCID));
}

// A listener with the same static key on the address of one that is gone resets the
// client's connection, which ends with the Temporary reset error; one with another
// key answers too, but its reset is not taken.
TEST(QuicEndpoint, StatelessResetFromAListenerWithTheSameKey) {
  Fixture f;
  Config sc;
  sc.StatelessResetKey = Bytes(32, 0x5a);
  network::PacketConnPtr first = Udp();
  auto bind = first->LocalAddr();
  auto l = Listener::Listen({first}, f.server, sc);
  ASSERT_TRUE(l.ok());
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    const Config config;
    auto c = co_await Dial(Background(), Udp(), bind, f.client, config);
    if (!c.ok()) co_return std::string(c.error().Text());
    QuicConnPtr conn = *c;
    auto accepted = co_await (*l)->Accept(Background());
    if (!accepted.ok()) co_return std::string(accepted.error().Text());
    // Saved while the server's connection is at hand; the expected reset token is derived from
    // this ID.
    ConnectionID serverID = (*accepted)->Core().LocalConnectionID();
    // Closes the socket under the listener, so the server cannot tell the client that it is going
    // away.
    first->Close();
    network::PacketConnPtr taken;
    // Binds a new socket to the old port and starts a listener with `key` on it. The socket is
    // kept in `taken` so that it can be closed before the next bind.
    auto at = [&](Bytes key) -> Result<std::shared_ptr<Listener>> {
      std::string port = bind->String();
      port = port.substr(port.rfind(':') + 1);
      auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                             static_cast<uint16_t>(std::stoi(port))});
      if (!pc.ok()) return pc.error();
      taken = *pc;
      Config c;
      c.StatelessResetKey = std::move(key);
      return Listener::Listen({*pc}, f.server, c);
    };
    auto s = conn->OpenStream();
    if (!s.ok()) co_return std::string(s.error().Text());
    StreamPtr stream = *s;
    std::vector<uint8_t> buf(64);
    const Bytes hello = {'h', 'i'};
    // The write makes the client send a packet the new listener has no connection for; the read
    // then allows up to `wait` for the answer. Both results are ignored because callers inspect
    // the connection instead.
    auto poke = [&](Duration wait) -> rt::awaitable<void> {
      (void)co_await stream->Write(hello);
      stream->SetReadDeadline(clock::Now() + std::chrono::nanoseconds(wait));
      (void)co_await stream->Read(buf);
    };
    auto other = at(Bytes(32, 0x11));
    if (!other.ok()) co_return std::string(other.error().Text());
    uint64_t dropped = conn->Core().Stats().PacketsDropped;
    // Up to 30 tries of 100 ms, about 3 s, stopping once the drop counter moves: a reset with an
    // unknown token counts as a dropped packet.
    for (int i = 0; i < 30 && conn->Core().Stats().PacketsDropped == dropped; ++i) co_await poke(100 * kMillisecond);
    if (conn->Core().Stats().PacketsDropped == dropped) co_return std::string("the other listener sent no reset");
    if (conn->Err()) co_return "ended by another key's reset: " + std::string(conn->Err().Text());
    (*other)->Close();
    // The port must be free again before `at` can bind it a second time.
    taken->Close();
    auto same = at(sc.StatelessResetKey);
    if (!same.ok()) co_return std::string(same.error().Text());
    co_await poke(3000 * kMillisecond);
    Error e = conn->Err();
    auto* reset = As<StatelessResetError>(e);
    if (!reset || !reset->Temporary()) co_return "not a reset: " + std::string(e.Text());
    auto token = StatelessResetToken(sc.StatelessResetKey, serverID.View());
    std::string hex;
    // Two digits for each byte, so 0x0a becomes "0a" and the text lines up with the error's.
    for (uint8_t b : token) hex += Sprintf("%02x", b);
    if (e.Text() != "received a stateless reset with token " + hex) co_return std::string(e.Text());
    (*same)->Close();
    (*l)->Close();
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace core::quic
