// Vision between our own halves: the inner-TLS filter, the padding sizes and cuts,
// the commands over a VLESS encryption carrier and over OpenSSL TLS 1.3, the switch
// to the raw connection (buffered bytes first), and the refusals.
#include "core/transport/vless/vision/vision.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/deadline/pipe.h"
#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"
#include "core/transport/vless/encryption/common.h"

namespace core::vless::vision {
namespace {

namespace rt = core::runtime;
namespace enc = core::vless::encryption;
using network::ConnPtr;
using network::IOResult;

// The bytes count up from a0 to af, so the id is easy to read in error text, and flipping the
// lowest bit of the last one gives ae.
const UUID kID = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// New bytes on each call matter for Tap::Saw: a record with thousands of random bytes will not
// turn up in the tapped traffic by chance.
Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An inner server hello record: TLS 1.3 (supported_versions) or 1.2, with a suite.
Bytes ServerHello(uint16_t suite, bool tls13) {
  // 0x0303 stands here for TLS 1.2 and 1.3 alike, so the version field cannot tell them apart;
  // only the supported_versions extension at the end does.
  Bytes body = {0x03, 0x03};
  Bytes random = Random(32);
  body.insert(body.end(), random.begin(), random.end());
  // With a 32-byte session id the suite lands at record offsets 76 and 77: 5 record header, 4
  // handshake header, 2 version, 32 random, 1 length, 32 id.
  body.push_back(32);
  Bytes sid = Random(32);
  body.insert(body.end(), sid.begin(), sid.end());
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);
  // The key share extension has length 0x24 = 36: 2 for the group, 2 for the key length 0x20 and
  // the 32 key bytes appended next.
  Bytes ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  Bytes share = Random(32);
  ext.insert(ext.end(), share.begin(), share.end());
  // Kept last on purpose of the split case: in a 127-byte hello these six bytes sit at offsets 121
  // to 126, beyond a cut at 80.
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake length has three bytes and the top one is fixed at 0, which holds for bodies
  // under 65536. With supported_versions the body is 118 bytes, the handshake 122 and the record
  // 127.
  Bytes hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}
// The lengths agree with the size: record length 0x0100 = 256 is the 4-byte handshake header plus
// 0xfc = 252, and 252 is the 2 version bytes plus 250 random ones. What follows the version is
// noise, so a test must not expect it to parse.
Bytes ClientHello() {
  Bytes b = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0xfc, 0x03, 0x03};
  Bytes rest = Random(250);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
// The length field has 16 bits, so n must stay below 65536. The result is n + 5 bytes long.
Bytes AppData(size_t n) {
  Bytes b = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  Bytes body = Random(n);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Taking Bytes elements lets callers mix built records with brace literals such as {0x14, 3, 3, 0,
// 1, 1}.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VisionFilter, RecognisesInnerTLS) {
  // Built once because the split case slices it twice; two separate calls would differ in their
  // random fields and the halves would not belong together.
  Bytes sh13 = ServerHello(0x1301, true);
  struct Case {
    std::string what;
    std::vector<Bytes> chunks;
    bool isTLS, tls12, xtls;
    int packetsLeft;
    uint16_t cipher;
  } cases[] = {
      {"client hello", {ClientHello()}, true, false, false, 7, 0},
      {"tls 1.3 aes-128-gcm", {ServerHello(0x1301, true)}, true, true, true, 0, 0x1301},
      {"tls 1.3 chacha20", {ServerHello(0x1303, true)}, true, true, true, 0, 0x1303},
      {"tls 1.3 ccm_8", {ServerHello(0x1305, true)}, true, true, false, 0, 0x1305},
      {"tls 1.3 unknown suite", {ServerHello(0x1310, true)}, true, true, false, 0, 0x1310},
      {"tls 1.2", {ServerHello(0xc02f, false)}, true, true, false, 0, 0xc02f},
      {"server hello in two chunks", {Bytes(sh13.begin(), sh13.begin() + 80), Bytes(sh13.begin() + 80, sh13.end())},
       true, true, true, 0, 0x1301},
      {"plain http", {Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}}, false, false, false, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with the full count of 8. One chunk that settles nothing leaves 7, while a
    // server hello with its version determined drops the count to 0. Suites 0x1305 and 0x1310
    // still count as TLS 1.2 or above but must leave enableXTLS off.
    Detection d;
    for (const auto& ch : c.chunks) FilterTLS(d, ch);
    EXPECT_EQ(d.isTLS, c.isTLS);
    EXPECT_EQ(d.isTLS12orAbove, c.tls12);
    EXPECT_EQ(d.enableXTLS, c.xtls);
    EXPECT_EQ(d.packetsToFilter, c.packetsLeft);
    EXPECT_EQ(d.cipher, c.cipher);
  }
  Detection d;
  // Ten chunks against a count of 8 also check that it stops at 0 and does not go on to -2.
  for (int i = 0; i < 10; i++) FilterTLS(d, Bytes(10, 'x'));
  EXPECT_EQ(d.packetsToFilter, 0) << "8 chunks at most";
}

TEST(VisionFilter, PaddingAndCuts) {
  // The bounds follow from the target size: long padding brings 100 content bytes to 900..1399,
  // hence 800..1299 of padding. Content of 900 bytes already meets the target and gets none.
  struct Pad {
    size_t content;
    bool longPadding;
    size_t min, max;  // padding bytes
  } pads[] = {{0, true, 900, 1399}, {100, true, 800, 1299}, {100, false, 0, 255}, {900, true, 0, 0}, {5000, false, 0, 0}};
  for (const auto& p : pads) {
    // The padding length is random, so a single draw would say little about its bounds.
    for (int i = 0; i < 50; i++) {
      // Rebuilt every round, since ApplyPadding empties the id it is given.
      Bytes id(kID.begin(), kID.end());
      Bytes block = ApplyPadding(Bytes(p.content, 7), 0, id, p.longPadding);
      EXPECT_TRUE(id.empty()) << "the id goes out once";
      // Must stop the test on failure, because bytes 17 to 20 are indexed below. The 21 is 16 id
      // bytes, 1 command, 2 content length and 2 padding length.
      ASSERT_GE(block.size(), 21 + p.content);
      EXPECT_TRUE(std::equal(kID.begin(), kID.end(), block.begin()));
      // Both lengths are big-endian: content of 5000 is stored as 0x13 0x88, and 0x13 << 8 | 0x88
      // gives 5000 back.
      const size_t L = size_t{block[17]} << 8 | block[18], P = size_t{block[19]} << 8 | block[20];
      EXPECT_EQ(L, p.content);
      EXPECT_GE(P, p.min);
      EXPECT_LE(P, p.max);
      EXPECT_EQ(block.size(), 21 + L + P);
    }
  }
  Bytes none;
  Bytes noID = ApplyPadding(Bytes(3, 1), 2, none, false);
  // Without an id the header is 5 bytes and the command moves from offset 16 to the front.
  EXPECT_EQ(noID[0], 2);

  struct Cut {
    std::string what;
    Bytes buf;
    std::vector<size_t> pieces;
  } cuts[] = {
      {"short", Bytes(8170, 0), {8170}},
      {"20000 without records", Bytes(20000, 0), {4096, 4096, 4096, 7712}},
      {"a record header at 5000", [] {
         Bytes b(12000, 0);
         // The start of an application-data record header; the rest of the buffer is zero, so this
         // is the one place a cut can align to.
         b[5000] = 0x17, b[5001] = 3, b[5002] = 3;
         return b;
       }(),
       {5000, 7000}},
      {"a header too early", [] {
         Bytes b(9000, 0);
         b[10] = 0x17, b[11] = 3, b[12] = 3;
         return b;
       }(),
       {4096, 4904}},
  };
  // Cutting goes on until the rest is below 8171: 20000 loses 4096 three times and leaves 7712.
  // The header at 5000 moves the cut there, leaving 7000, while the one at 10 is passed over and
  // the cut falls at 4096, leaving 4904.
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> got;
    for (auto p : ReshapeBuffer(c.buf)) got.push_back(p.size());
    EXPECT_EQ(got, c.pieces);
  }
}

// Records what the connection beneath a carrier sends.
class Tap final : public network::ConnWrapper {
 public:
  explicit Tap(ConnPtr c) : ConnWrapper(std::move(c)) {}
  network::awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    {
      // The lock ends before the co_await below: a std::mutex held across a suspension could be
      // released on another thread. Recording before forwarding means that whatever the peer has
      // received is already visible to Saw.
      std::lock_guard lk(mu);
      written.insert(written.end(), p.begin(), p.end());
    }
    IOResult r = co_await conn_->Write(p);
    co_return r;
  }
  // Picks Conn's implementation over the one Tap would inherit from ConnWrapper.
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  bool Saw(const Bytes& needle) {
    std::lock_guard lk(mu);
    // Finds only an unbroken run, but one that may span several writes, since they are all
    // appended to one buffer. Encrypted or split by framing, the needle does not match.
    return std::search(written.begin(), written.end(), needle.begin(), needle.end()) != written.end();
  }
  std::mutex mu;
  Bytes written;
};

// Two VLESS encryption ends over an in-memory pipe, the client's carrier tapped.
struct Carriers {
  std::shared_ptr<enc::CommonConn> client, server;
  std::shared_ptr<Tap> tap;
};
Carriers EncryptedPair() {
  auto [x, y] = deadline::Pipe();
  // Only the client's end is wrapped, so the tap records client-to-server traffic and nothing the
  // server sends.
  auto tap = std::make_shared<Tap>(x);
  Bytes united = Random(96), ivA = Random(16), ivB = Random(16);
  auto a = std::make_shared<enc::CommonConn>(tap, true);
  auto b = std::make_shared<enc::CommonConn>(y, true);
  // No handshake runs here; the keys are set by hand. Each direction has its own IV, and a
  // sender's aead must be built from the same IV as the other end's peerAEAD: ivA for client to
  // server, ivB for the way back.
  a->unitedKey = b->unitedKey = united;
  a->aead = enc::NewAEAD(ivA, united, true);
  b->peerAEAD = enc::NewAEAD(ivA, united, true);
  b->aead = enc::NewAEAD(ivB, united, true);
  a->peerAEAD = enc::NewAEAD(ivB, united, true);
  return {a, b, tap};
}

// Starts the write and returns, so the caller can read at the other end meanwhile; waiting first
// could hang when a write finishes only as the peer reads. The connection and bytes are coroutine
// parameters, not captures, because the lambda object is gone before the coroutine ends.
std::future<Error> Send(std::shared_ptr<Conn> c, Bytes b) {
  return rt::SpawnFuture([](std::shared_ptr<Conn> c, Bytes b) -> network::awaitable<Error> {
    IOResult r = co_await c->Write(b);
    co_return r.err;
  }(std::move(c), std::move(b)));
}
Bytes Recv(std::shared_ptr<Conn> c, size_t n) {
  return rt::RunSync([](std::shared_ptr<Conn> c, size_t n) -> network::awaitable<Bytes> {
    Bytes out(n);
    // Vision may hand content out in pieces, so this reads on until n bytes are there. An error
    // gives empty Bytes, which then fails the caller's comparison.
    IOResult r = co_await network::ReadFull(*c, out);
    if (r.err) co_return Bytes();
    co_return out;
  }(std::move(c), n));
}
Error RecvErr(std::shared_ptr<Conn> c) {
  return rt::RunSync([](std::shared_ptr<Conn> c) -> network::awaitable<Error> {
    uint8_t b[256];
    IOResult r = co_await c->Read(b);
    co_return r.err;
  }(std::move(c)));
}

// One inner TLS exchange through the two Vision ends; returns the last app record
// the client sent after the switch.
struct Exchange {
  Bytes late;  // sent by the client after its first application-data record
};
// Plays the handshake in strict turns, each write read in full before the next, so both ends have
// inspected the same chunks when a switch is due. The suite in the server hello decides whether
// padding ends with command 2 or 1.
Exchange InnerTLS(std::shared_ptr<Conn> cv, std::shared_ptr<Conn> sv, uint16_t suite) {
  Bytes ch = ClientHello();
  auto w = Send(cv, ch);
  EXPECT_EQ(Recv(sv, ch.size()), ch);
  EXPECT_FALSE(w.get());
  // Hello, change cipher spec and first application data go out in one write, so the server's end
  // has to learn the suite and end padding within the same buffer.
  Bytes flight = Cat({ServerHello(suite, true), {0x14, 3, 3, 0, 1, 1}, AppData(900)});
  w = Send(sv, flight);
  EXPECT_EQ(Recv(cv, flight.size()), flight);
  EXPECT_FALSE(w.get());
  Bytes fin = Cat({{0x14, 3, 3, 0, 1, 1}, AppData(53)});
  w = Send(cv, fin);
  EXPECT_EQ(Recv(sv, fin.size()), fin);
  EXPECT_FALSE(w.get());
  // A second application-data record from the client, this time at the very start of a write;
  // padding in this direction should be over before the late record follows.
  Bytes request = AppData(200);
  w = Send(cv, request);
  EXPECT_EQ(Recv(sv, request.size()), request);
  EXPECT_FALSE(w.get());
  Exchange e;
  e.late = AppData(3000);
  w = Send(cv, e.late);
  EXPECT_EQ(Recv(sv, e.late.size()), e.late);
  EXPECT_FALSE(w.get());
  // 20000 bytes with the header, more than one padded block or one TLS record holds, so the answer
  // also tests reassembly after the switch.
  Bytes answer = AppData(20000 - 5);
  w = Send(sv, answer);
  EXPECT_EQ(Recv(cv, answer.size()), answer);
  EXPECT_FALSE(w.get());
  return e;
}

TEST(VisionConn, OverEncryptionGoesDirectForTLS13) {
  struct Case {
    // 0x1305 is the CCM_8 suite, which is TLS 1.3 but must stay inside the carrier.
    uint16_t suite;
    bool direct;
  } cases[] = {{0x1301, true}, {0x1302, true}, {0x1305, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    auto carriers = EncryptedPair();
    // The same connection serves as stream and as the one beneath, as no VLESS layer lies between
    // in these tests.
    auto cv = NewConn(carriers.client, carriers.client, kID);
    auto sv = NewConn(carriers.server, carriers.server, kID);
    ASSERT_TRUE(cv.ok() && sv.ok());
    // True until the first write, which carries the user id.
    EXPECT_TRUE((*cv)->NeedHandshake());
    Exchange e = InnerTLS(*cv, *sv, c.suite);
    EXPECT_EQ((*cv)->WriterReplaceable(), c.direct);
    EXPECT_EQ((*cv)->ReaderReplaceable(), c.direct);
    EXPECT_EQ((*sv)->ReaderReplaceable(), c.direct);
    EXPECT_EQ((*sv)->WriterReplaceable(), c.direct);
    EXPECT_FALSE((*cv)->WriterPossiblyReplaceable()) << "padding ended either way";
    EXPECT_EQ(carriers.tap->Saw(e.late), c.direct) << "the inner record travels raw only when direct";
    // Once direct, unwrapping must lead past the carrier to the raw connection; otherwise it must
    // not, or a relay would skip the encryption.
    EXPECT_EQ((*cv)->Upstream() == (*cv)->NetConn(), c.direct);
  }
}

TEST(VisionConn, PlainInsideEndsWithCommandOne) {
  auto carriers = EncryptedPair();
  auto cv = *NewConn(carriers.client, carriers.client, kID);
  auto sv = *NewConn(carriers.server, carriers.server, kID);
  std::string all;
  int writes = 0;
  // The limit of 20 ends the loop if padding never stops. Each write uses up one of 8 packets, so
  // the seventh leaves 8 - 7 = 1 and goes out with command 1.
  while (cv->WriterPossiblyReplaceable() && writes < 20) {
    std::string line = "GET /" + std::to_string(writes) + " HTTP/1.1\r\n";
    Bytes b(line.begin(), line.end());
    auto w = Send(cv, b);
    EXPECT_EQ(Recv(sv, b.size()), b);
    EXPECT_FALSE(w.get());
    writes++;
  }
  EXPECT_EQ(writes, 7) << "command 1 once packetsToFilter is 1 or less";
  Bytes tail(5000, 'z');
  auto w = Send(cv, tail);
  EXPECT_EQ(Recv(sv, tail.size()), tail);
  EXPECT_FALSE(w.get());
  EXPECT_FALSE(cv->WriterReplaceable());
  EXPECT_FALSE(sv->ReaderReplaceable());
  EXPECT_FALSE(carriers.tap->Saw(tail)) << "still inside the carrier";
}

TEST(VisionConn, ReadRefusals) {
  UUID other = kID;
  // Turns af into ae, a difference in the last byte alone, so the whole id has to be compared.
  other[15] ^= 1;
  struct Case {
    std::string what;
    Bytes wire;
    std::string err;
  } cases[] = {
      {"another user id", Cat({Bytes(other.begin(), other.end()), {0, 0, 1, 0, 0, 'x'}}),
       "XTLS Vision server responded unknown UUID: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeae"},
      {"unknown command", Cat({Bytes(kID.begin(), kID.end()), {5, 0, 0, 0, 0}}), "XTLS Vision read unknown command: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto carriers = EncryptedPair();
    auto sv = *NewConn(carriers.server, carriers.server, kID);
    // Written to the encryption layer directly, with no Vision at this end, so the hand-made block
    // reaches the server's Vision unchanged.
    auto w = rt::SpawnFuture([](std::shared_ptr<enc::CommonConn> c, Bytes b) -> network::awaitable<void> {
      co_await c->Write(b);
    }(carriers.client, c.wire));
    EXPECT_EQ(RecvErr(sv).String(), c.err);
    w.wait();
  }
}

TEST(VisionConn, DirectDeliversCarrierBytesFirst) {
  // The peer's command-2 block and its first raw bytes arrive together: the bytes the
  // carrier holds decrypted come before those read from the raw connection.
  auto carriers = EncryptedPair();
  auto sv = *NewConn(carriers.server, carriers.server, kID);
  // A 25-byte block: 16 id bytes, command 2, content length 4, padding length 0 and the content.
  Bytes block = Cat({Bytes(kID.begin(), kID.end()), {2, 0, 4, 0, 0}, {'a', 'b', 'c', 'd'}});
  Bytes more = {'e', 'f'};
  auto w = rt::SpawnFuture([](std::shared_ptr<enc::CommonConn> c, Bytes b) -> network::awaitable<void> {
    co_await c->Write(b);
  }(carriers.client, Cat({block, more})));  // one record: "ef" stays in the carrier's input
  auto got = rt::RunSync([](std::shared_ptr<Conn> c) -> network::awaitable<std::string> {
    uint8_t b[2];
    std::string out;
    // Three reads of two bytes: "ab" and "cd" from the block, then "ef" from the carrier's buffer.
    // A fourth would have to wait for the raw connection, where nothing has been sent yet.
    for (int i = 0; i < 3; i++) {
      IOResult r = co_await c->Read(b);
      out.append(reinterpret_cast<char*>(b), r.n);
    }
    co_return out;
  }(sv));
  w.wait();
  // Inner() is the connection under the encryption, so these bytes go out unencrypted. Sending
  // them only after the three reads makes sure they come from the raw connection and not from the
  // carrier's buffers.
  auto raw = rt::SpawnFuture([](ConnPtr c) -> network::awaitable<void> {
    const uint8_t g[] = {'g', 'h'};
    co_await c->Write(g);
  }(carriers.client->Inner()));
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(Recv(sv, 2), (Bytes{'g', 'h'})) << "then the raw connection";
  raw.wait();
  EXPECT_TRUE(sv->ReaderReplaceable());
}

TEST(VisionConn, NeedsATLS13OrEncryptionCarrier) {
  // A bare pipe has neither TLS nor encryption, so there is no carrier to find.
  auto [x, y] = deadline::Pipe();
  auto r = NewConn(x, x, kID);
  EXPECT_EQ(r.error().String(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");

  catest::Issued root = catest::MakeCA("Vision Root");
  catest::Issued leaf = catest::MakeLeaf(&root, "example.test");
  struct Case {
    std::string what;
    bool engine;
    uint16_t max;
  } cases[] = {{"openssl tls 1.2", false, 0x0303}, {"openssl tls 1.3", false, 0x0304}, {"engine tls 1.3", true, 0x0304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sc = std::make_shared<ca::ServerTLSConfig>();
    sc->Certificates = {leaf.Pair({&root})};
    // Only the server is capped; the client sets no limit, so this value decides the negotiated
    // version.
    sc->MaxVersion = c.max;
    auto serverCtx = ca::NewServerContext(sc);
    ASSERT_TRUE(serverCtx.ok());
    auto cc = std::make_shared<ca::TLSConfig>();
    // Has to match the name in the leaf certificate, and the root has to be in the pool, for the
    // client to accept the server.
    cc->ServerName = "example.test";
    cc->RootCAs = ca::CertPool::New();
    cc->RootCAs->AddCert(root.cert);
    auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
    auto tap = std::make_shared<Tap>(a);
    ConnPtr client, server;
    if (c.engine) {
      // The server's handshake must already be running, since RunSync blocks this thread until the
      // client's is done and each side waits for the other.
      auto fs = rt::SpawnFuture(tls::engine::Server(Background(), b, sc, {}));
      auto cr = rt::RunSync(tls::engine::Client(Background(), tap, cc));
      auto sr = fs.get();
      ASSERT_TRUE(cr.ok() && sr.ok());
      client = *cr, server = *sr;
    } else {
      auto fs = rt::SpawnFuture(tls::Server(Background(), b, serverCtx->get()));
      auto cr = rt::RunSync(tls::Client(Background(), tap, cc));
      auto sr = fs.get();
      ASSERT_TRUE(cr.ok() && sr.ok()) << (cr.ok() ? std::string() : cr.error().String()) << " / "
                                      << (sr.ok() ? std::string() : sr.error().String());
      client = *cr, server = *sr;
    }
    auto cv = NewConn(client, client, kID);
    if (c.max == 0x0303) {
      EXPECT_EQ(cv.error().String(), "XTLS Vision based on TLS 1.3 outer connection");
      continue;
    }
    ASSERT_TRUE(cv.ok());
    auto sv = NewConn(server, server, kID);
    ASSERT_TRUE(sv.ok());
    EXPECT_EQ((*cv)->NetConn(), tap) << "the raw connection is the one TLS runs on";
    Exchange e = InnerTLS(*cv, *sv, 0x1301);
    EXPECT_TRUE(tap->Saw(e.late)) << "the inner record in clear on the outer connection";
    EXPECT_TRUE((*cv)->ReaderReplaceable() && (*cv)->WriterReplaceable());
    EXPECT_TRUE((*sv)->ReaderReplaceable() && (*sv)->WriterReplaceable());
    // The relay sees through Vision and the tap to the socket on both sides.
    EXPECT_EQ(network::UnwrapReader(*cv), a);
    EXPECT_EQ(network::UnwrapWriter(*cv), a);
    EXPECT_EQ(network::UnwrapReader(*sv), b);
    (*cv)->Close();
    (*sv)->Close();
  }
}

}  // namespace
}  // namespace core::vless::vision
