#include "core/transport/shadowsocks/ss2022.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"
#include "core/common/utils/base64.h"
#include "core/transport/shadowsocks/udp2022.h"

namespace core::shadowsocks {
namespace {
namespace asio = boost::asio;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::ReadAll;
using network::testing::TcpPair;

std::string Key(size_t n, uint8_t seed = 1) {
  std::string k(n, '\0');
  for (size_t i = 0; i < n; i++) k[i] = static_cast<char>(seed + i * 11);
  return utils::EncodeBase64(k);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

const char* const kMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                                "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm", "2022-blake3-chacha8-poly1305"};

size_t KeySizeOf(std::string_view m) { return m.find("128") != std::string_view::npos ? 16 : 32; }

std::shared_ptr<const Method2022> Method(std::string_view m, NowFunc now = {}) {
  auto r = Method2022::New(m, Key(KeySizeOf(m)), std::move(now));
  EXPECT_TRUE(r.ok()) << m << " " << (r.ok() ? "" : r.error().Text());
  return *r;
}

TEST(Method2022Test, KeysAndTheirErrors) {
  const std::string secret = Key(20);
  struct Case {
    std::string method, password, err;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", Key(16), ""},
      {"2022-blake3-aes-256-gcm", Key(32), ""},
      {"2022-blake3-aes-128-gcm", Key(32), "2022-blake3-aes-128-gcm: the password must be the Base64 of a 16-byte key"},
      {"2022-blake3-chacha20-poly1305", secret,
       "2022-blake3-chacha20-poly1305: the password must be the Base64 of a 32-byte key"},
      {"2022-blake3-aes-256-gcm", "not base64!", "2022-blake3-aes-256-gcm: the password must be the Base64 of a 32-byte key"},
      {"2022-blake3-aes-256-gcm", Key(32) + ":" + Key(32),
       "2022-blake3-aes-256-gcm: a key list (identity keys) is not supported; give one key"},
      {"2022-blake3-chacha8-poly1305", Key(32), ""},
      {"2022-BLAKE3-AES-128-GCM", Key(16), "2022-BLAKE3-AES-128-GCM: not a 2022 method"},
  };
  for (const auto& c : cases) {
    auto m = Method2022::New(c.method, c.password);
    EXPECT_EQ(m.ok() ? "" : m.error().Text(), c.err) << c.method;
    if (!m.ok()) {
      EXPECT_EQ(m.error().Text().find(c.password), std::string::npos);
    }
  }
}

// The session subkey is BLAKE3 derive-key over the key and the salt.
TEST(Method2022Test, SessionKeyIsDerivedFromKeyAndSalt) {
  auto m = Method("2022-blake3-aes-128-gcm");
  std::vector<uint8_t> salt(16, 9);
  std::vector<uint8_t> material = m->PSK();
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> sub(16);
  crypto::Blake3DeriveKey(Bytes(kSubkeyContext), material, sub);
  auto ref = std::move(*NewAead(AeadKind::kAESGCM, sub));
  auto ours = m->SessionAead(salt);
  const std::vector<uint8_t> nonce(12, 0);
  std::vector<uint8_t> a(5 + kTagSize), b(5 + kTagSize);
  ASSERT_TRUE(ours->Seal(a.data(), nonce, Bytes("hello")));
  ASSERT_TRUE(ref->Seal(b.data(), nonce, Bytes("hello")));
  EXPECT_EQ(a, b);
}

struct Served {
  std::string destination;
  std::string received;
  Error err;
};

// A server conn that reads the request, echoes "reply:" and everything it gets
// until the client half-closes.
awaitable<Served> Serve(ConnPtr raw, std::shared_ptr<const Method2022> m, bool reply = true) {
  auto s = std::make_shared<ServerConn2022>(raw, m);
  Served out;
  auto dest = co_await s->Handshake();
  if (!dest) {
    out.err = dest.error();
    co_await DrainAndClose(raw, 1 << 16, std::chrono::milliseconds(500));
    co_return out;
  }
  out.destination = dest->String();
  // The server speaks first, then echoes.
  if (reply) co_await s->Write(Bytes("reply:"));
  out.received = co_await ReadAll(s);
  if (reply && !out.received.empty()) co_await s->Write(Bytes(out.received));
  s->CloseWrite();
  co_return out;
}

// Writes data (nothing: the first read sends the request alone, padded),
// half-closes and reads everything back.
awaitable<std::string> Client(ConnPtr c, std::shared_ptr<const Method2022> m, std::string data) {
  auto client = std::make_shared<ClientConn2022>(c, m, socks5::ParseAddr("example.com:443"));
  if (!data.empty()) {
    IOResult w = co_await client->Write(Bytes(data));
    EXPECT_EQ(w.n, data.size());
    EXPECT_FALSE(w.err);
    client->CloseWrite();
    co_return co_await ReadAll(client);
  }
  std::vector<uint8_t> b(6);
  IOResult got = co_await network::ReadFull(*client, b);
  EXPECT_FALSE(got.err);
  client->CloseWrite();
  std::string out(reinterpret_cast<char*>(b.data()), got.n);
  co_return out + co_await ReadAll(client);
}

TEST(Conn2022Test, RoundTripEveryMethod) {
  IoThreads io;
  for (const char* name : kMethods) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{300000}}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
      auto m = Method(name);
      auto [c, s] = io.Run(TcpPair(io.ex()));
      auto served = io.Start(Serve(s, m));
      const std::string data = Pattern(size);
      std::string got = io.Run(Client(c, m, data));
      Served sv = served.get();
      EXPECT_FALSE(sv.err) << sv.err.Text();
      EXPECT_EQ(sv.destination, "example.com:443");
      EXPECT_EQ(sv.received, data);
      EXPECT_EQ(got, "reply:" + data);
      c->Close();
      s->Close();
    }
  }
}

// The bytes a client sends for one request with this payload.
awaitable<std::string> FirstFlight(std::shared_ptr<const Method2022> m, std::string data) {
  auto [c, s] = co_await TcpPair(co_await asio::this_coro::executor);
  auto client = std::make_shared<ClientConn2022>(c, m, socks5::ParseAddr("10.0.0.1:80"));
  co_await client->Write(Bytes(data));
  client->CloseWrite();
  std::string raw = co_await ReadAll(s);
  c->Close();
  s->Close();
  co_return raw;
}

// What a server makes of raw bytes.
awaitable<Served> Replay(std::shared_ptr<const Method2022> m, std::string raw) {
  auto [c, s] = co_await TcpPair(co_await asio::this_coro::executor);
  co_await c->Write(Bytes(raw));
  c->CloseWrite();
  Served out = co_await Serve(s, m, false);
  c->Close();
  co_return out;
}

TEST(Conn2022Test, ReplayAndClockAreRefused) {
  IoThreads io;
  auto m = Method("2022-blake3-aes-256-gcm");
  const std::string raw = io.Run(FirstFlight(m, "GET / HTTP/1.1\r\n\r\n"));
  Served first = io.Run(Replay(m, raw));
  EXPECT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.received, "GET / HTTP/1.1\r\n\r\n");
  Served again = io.Run(Replay(m, raw));
  EXPECT_TRUE(Is(again.err, ErrBadRequest));
  EXPECT_EQ(again.err.Text(), "bad request: salt replayed");

  // Clients whose clocks are off by the offset, against a server on time.
  const std::string key = Key(32);
  for (int offset : {-31, -29, 29, 31}) {
    auto client = *Method2022::New("2022-blake3-aes-256-gcm", key, [offset] {
      return clock::Now() + std::chrono::seconds(offset);
    });
    auto server = *Method2022::New("2022-blake3-aes-256-gcm", key);
    Served sv = io.Run(Replay(server, io.Run(FirstFlight(client, "x"))));
    EXPECT_EQ(sv.err.Text(), std::abs(offset) > 30 ? "bad request: time stamp out of range" : "") << offset;
  }
  // Another key: refused before anything is remembered.
  auto other = *Method2022::New("2022-blake3-aes-256-gcm", Key(32, 7));
  EXPECT_EQ(io.Run(Replay(other, raw)).err.Text(), "bad request: header authentication failed");
}

TEST(Conn2022Test, RequestHeaderBounds) {
  const std::vector<uint8_t> dest = {1, 10, 0, 0, 1, 0, 80};
  auto header = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> h(dest);
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
  };
  std::vector<uint8_t> pad900 = {0x03, 0x84};
  pad900.resize(2 + 900);
  std::vector<uint8_t> pad901 = {0x03, 0x85};
  pad901.resize(2 + 901);
  struct Case {
    std::vector<uint8_t> header;
    std::string err;
    size_t payload;
  } cases[] = {
      {header({0, 0, 'h', 'i'}), "", 2},
      {header({0, 1, 0}), "", 0},
      {header(pad900), "", 0},
      {header(pad901), "bad request: padding longer than 900 bytes", 0},
      {header({0, 0}), "bad request: a request with neither payload nor padding", 0},
      {header({0, 5, 0, 0}), "bad request: the padding runs past the header", 0},
      {header({0}), "bad request: the padding length runs past the header", 0},
      {{1, 10, 0}, "bad request: the destination runs past the header", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHeader(c.header);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.err);
    if (r.ok()) {
      EXPECT_EQ(r->payload.size(), c.payload);
      EXPECT_EQ(r->destination.size(), dest.size());
    }
  }
}

network::AddrPtr From(const std::string& text) { return socks5::ParseAddr(text).UDPAddr(); }

TEST(Udp2022Test, WindowDropsRepeatsAndStaleIDs) {
  SlidingWindow w;
  EXPECT_TRUE(w.Check(5));
  EXPECT_FALSE(w.Check(5));
  EXPECT_TRUE(w.Check(3));  // late but inside the window
  EXPECT_FALSE(w.Check(3));
  EXPECT_TRUE(w.Check(5000));
  EXPECT_FALSE(w.Check(5000 - SlidingWindow::kSize));  // out of the window
  EXPECT_TRUE(w.Check(5000 - SlidingWindow::kSize + 1));
  EXPECT_TRUE(w.Check(4000));
  EXPECT_TRUE(w.Check(5001));
  EXPECT_FALSE(w.Check(4000));
}

// Client messages through the server's session table and back, for both
// constructions: repeats dropped, answers to the last address, the client
// session echoed, and a second client session getting a server session of its own.
TEST(Udp2022Test, ServerSessionsAndReplies) {
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                           "2022-blake3-chacha8-poly1305"}) {
    SCOPED_TRACE(name);
    auto m = Method(name);
    Udp2022 client(m);
    ServerSessions2022 server(m);
    const uint64_t session = 0x1122334455667788;
    auto sealer = client.SessionAead(session);
    const socks5::Addr dest = socks5::ParseAddr("10.1.2.3:53");
    // Each packet's bytes stay for the loop's round: an opened message points into them.
    std::list<std::vector<uint8_t>> wires;
    auto send = [&](uint64_t packetID, std::string_view payload, std::string from) {
      std::vector<uint8_t> pkt(2048);
      auto sealed = client.Seal(pkt, sealer.get(), session, packetID, nullptr, dest.Bytes(), Bytes(payload));
      EXPECT_TRUE(sealed.ok());
      std::vector<uint8_t> sent(sealed->begin(), sealed->end());  // kept as sent: Open decrypts in place
      std::vector<uint8_t>& wire = wires.emplace_back(sealed->begin(), sealed->end());
      return std::make_pair(sent, server.Open(wire, From(from)));
    };
    auto [wire1, first] = send(0, "query", "127.0.0.1:4000");
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(std::string(first->second.payload.begin(), first->second.payload.end()), "query");
    EXPECT_EQ(socks5::Addr(first->second.address), dest);
    // The same packet again, and the wire bytes again: both dropped.
    EXPECT_EQ(send(0, "again", "127.0.0.1:4000").second.error().Text(), "ss2022: packet replayed");
    EXPECT_FALSE(server.Open(wire1, From("127.0.0.1:4000")).ok());
    // A later packet from a new address: the same session, now answered there.
    auto second = send(7, "moved", "127.0.0.1:4001").second;
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->first, first->first);
    EXPECT_EQ(second->first->lastAddr->String(), "127.0.0.1:4001");

    // The reply opens at the client with its session echoed.
    std::vector<uint8_t> reply(2048);
    auto sealed = server.Seal(*second->first, reply, dest.Bytes(), Bytes("answer"));
    ASSERT_TRUE(sealed.ok());
    auto opener = client.SessionAead(second->first->serverID);
    std::vector<uint8_t> wire(sealed->begin(), sealed->end());
    auto opened = client.Open(wire, opener.get(), true);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(opened->clientSessionID, session);
    EXPECT_EQ(opened->sessionID, second->first->serverID);
    EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), "answer");
    // A server message does not open as a client's.
    std::vector<uint8_t> again(sealed->begin(), sealed->end());
    EXPECT_FALSE(client.Open(again, opener.get(), false).ok());
  }
}

// OpenSSL's ChaCha20-Poly1305 of msg, in one context of its own (no associated data).
std::vector<uint8_t> PlatformChachaSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, const std::string& msg) {
  std::vector<uint8_t> out(msg.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  if (!msg.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + msg.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Our ChaCha-Poly1305 with a round count, at 20 rounds, equals the platform's
// ChaCha20-Poly1305 and our XChaCha20-Poly1305 byte for byte: the 8-round
// methods are the same code with 8. The stream method's own context (which
// takes our pass for short messages, a chunk's length part) equals OpenSSL's
// one-shot too.
TEST(RoundsChachaTest, TwentyRoundsEqualThePlatform) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 29 + 3);
  for (bool extended : {false, true}) {
    auto ours = NewRoundsChachaAead(key, 20, extended);
    auto ref = std::move(*NewAead(extended ? AeadKind::kXChacha20Poly1305 : AeadKind::kChacha20Poly1305, key));
    auto eight = NewRoundsChachaAead(key, 8, extended);
    std::vector<uint8_t> nonce(extended ? 24 : 12);
    for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(i + 1);
    // Past 1216 bytes the vector pass MACs the message in more than one piece.
    // 256 and 257: either side of the scalar MAC's limit.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{64}, size_t{65}, size_t{256}, size_t{257},
                     size_t{1000}, size_t{1216}, size_t{1217}, size_t{5000}}) {
      const std::string msg = Pattern(n);
      std::vector<uint8_t> a(n + kTagSize), b(n + kTagSize), c(n + kTagSize);
      ASSERT_TRUE(ours->Seal(a.data(), nonce, Bytes(msg)));
      ASSERT_TRUE(ref->Seal(b.data(), nonce, Bytes(msg)));
      EXPECT_EQ(a, b) << n << " extended " << extended;
      if (!extended) {
        EXPECT_EQ(b, PlatformChachaSeal(key, nonce, msg)) << n;
        std::vector<uint8_t> back(b);
        ASSERT_TRUE(ref->Open(back.data(), nonce, back)) << n;
        EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), msg);
        back = b;
        back[back.size() - 1] ^= 0x80;
        EXPECT_FALSE(ref->Open(back.data(), nonce, back)) << n;
      }
      // Opened in place, as datagrams are.
      std::vector<uint8_t> inPlace(b);
      ASSERT_TRUE(ours->Open(inPlace.data(), nonce, inPlace)) << n;
      EXPECT_EQ(std::string(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(n)), msg);
      ASSERT_TRUE(eight->Seal(c.data(), nonce, Bytes(msg)));
      if (n > 0) {
        EXPECT_NE(c, b);
      }
      std::vector<uint8_t> back(n);
      EXPECT_TRUE(eight->Open(back.data(), nonce, c));
      EXPECT_EQ(std::string(back.begin(), back.end()), msg);
      c[n / 2] ^= 1;
      EXPECT_FALSE(eight->Open(back.data(), nonce, c));
      // What fails its tag leaves no plaintext behind.
      EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<std::ptrdiff_t>(n)) << n;
    }
  }
}

}  // namespace
}  // namespace core::shadowsocks
