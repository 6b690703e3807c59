// VLESS encryption between our own client and server halves: the record layer's
// nonces, bounds, splits and rekeying, header masking, the configuration values
// and padding grammar, and the handshakes (full, 0-RTT, refused tickets, replay,
// tampering) in every mode and key chain over loopback TCP.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/base64.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/transport/vless/encryption/common.h"
#include "core/transport/vless/encryption/handshake.h"

namespace core::vless::encryption {
namespace {

namespace rt = core::runtime;
using network::ConnPtr;
using network::IOResult;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Produces the unpadded URL-safe alphabet. The configuration values join their fields with dots,
// and none of these characters is a dot.
std::string B64(ByteView b) {
  std::string s = utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A server key and the client's matching public form.
struct KeyPair {
  std::string server, client;
};
// The server's half is the private key and the client's is the public key derived from it, so a
// matching pair always comes from one call.
KeyPair X25519Pair() {
  Bytes priv = Random(32);
  auto k = X25519Key::FromPrivate(priv);
  return {B64(priv), B64(k->Public())};
}
// The server's half is the 64-byte seed, from which the decapsulation key is rebuilt; the client
// gets the much longer encapsulation key.
KeyPair MLKEMPair() {
  Bytes seed = Random(64);
  auto dk = tls::engine::mlkem::DecapsulationKey::FromSeed(seed);
  return {B64(seed), B64(dk.EncapsulationKey())};
}

// Records what passes in each direction; may flip one byte of the read stream.
class Tap final : public network::ConnWrapper {
 public:
  explicit Tap(ConnPtr c) : ConnWrapper(std::move(c)) {}
  network::awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    {
      // The lock covers the bookkeeping alone and is released before the co_await, so it is not
      // held while the carrier write is suspended. Recording first also means that a write shows
      // up here even if the carrier then fails.
      std::lock_guard lk(mu);
      written.insert(written.end(), p.begin(), p.end());
      writes.emplace_back(p.begin(), p.end());
    }
    IOResult r = co_await conn_->Write(p);
    co_return r;
  }
  network::awaitable<IOResult> Read(std::span<uint8_t> p) override {
    IOResult r = co_await conn_->Read(p);
    // Taken only after the read has finished, for the same reason as in Write: nothing is locked
    // while waiting for the peer.
    std::lock_guard lk(mu);
    for (size_t i = 0; i < r.n; i++) {
      if (readCount + i == flipAt) p[i] ^= 0x01;
    }
    read.insert(read.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    readCount += r.n;
    co_return r;
  }
  // Names Conn's version explicitly, so the buffer calls bypass ConnWrapper's own handling; the
  // same holds for WriteBuffer below.
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::mutex mu;
  Bytes written, read;
  std::vector<Bytes> writes;
  size_t readCount = 0;
  size_t flipAt = SIZE_MAX;
};

bool Contains(const Bytes& hay, std::initializer_list<uint8_t> needle) {
  Bytes n(needle);
  return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

struct Pair {
  std::shared_ptr<Tap> client, server;  // the client's and the server's view of the carrier
};
// Both ends are wrapped, so a test can look at what either side wrote without touching the
// handshake code.
Pair Connect() {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  return {std::make_shared<Tap>(a), std::make_shared<Tap>(b)};
}

using ConnResult = Result<std::shared_ptr<CommonConn>>;

struct Handshaken {
  // Both results start as errors, so a side that never ran cannot be taken for a success.
  ConnResult client = Error::New("not run");
  ConnResult server = Error::New("not run");
  Pair pair;
};

// Runs both handshakes; for a 0-RTT client the server's handshake only ends once
// the client's first record has been written, so `firstWrite` goes out at once.
Handshaken Dial(ClientInstance& c, ServerInstance& s, std::string firstWrite = "hello") {
  Handshaken h;
  h.pair = Connect();
  // The server has to run in the background: the client's handshake below blocks this thread and
  // may need the server's answer. s is taken by reference, which works because the future is
  // collected before Dial returns.
  auto fs = rt::SpawnFuture(s.Handshake(h.pair.server));
  h.client = rt::RunSync(c.Handshake(h.pair.client));
  if (h.client.ok()) {
    auto cc = *h.client;
    // The connection and text are passed as parameters, not captured, so the coroutine holds its
    // own copies of them.
    rt::RunSync([](std::shared_ptr<CommonConn> cc, std::string s) -> network::awaitable<void> {
      co_await cc->Write(network::testing::Bytes(s));
    }(cc, firstWrite));
  } else {
    // Closing the carrier ends the server's pending read; without it the get() below could wait
    // forever.
    h.pair.client->Close();
  }
  h.server = fs.get();
  return h;
}

// Reads exactly n bytes as text.
std::string ReadN(std::shared_ptr<CommonConn> c, size_t n) {
  return rt::RunSync([](std::shared_ptr<CommonConn> c, size_t n) -> network::awaitable<std::string> {
    std::string out(n, '\0');
    // An error comes back as text, so a failed comparison in a test prints the cause instead of an
    // empty or partial string.
    IOResult r = co_await network::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
    if (r.err) co_return "error: " + r.err.String();
    co_return out;
  }(c, n));
}
Error ReadErr(std::shared_ptr<CommonConn> c) {
  // Does a single read and drops any data, so it suits places where the very next read is expected
  // to fail.
  return rt::RunSync([](std::shared_ptr<CommonConn> c) -> network::awaitable<Error> {
    uint8_t b[64];
    IOResult r = co_await c->Read(b);
    co_return r.err;
  }(c));
}
// Starts the write (an in-memory pipe's write ends only once the peer has read it).
std::future<Error> WriteStr(std::shared_ptr<CommonConn> c, std::string s) {
  // Takes the string by value and moves it into the coroutine, because the write may still be
  // running after the caller's own string is gone.
  return rt::SpawnFuture([](std::shared_ptr<CommonConn> c, std::string s) -> network::awaitable<Error> {
    IOResult r = co_await c->Write(network::testing::Bytes(s));
    co_return r.err;
  }(c, std::move(s)));
}

// ---- record layer ----

TEST(VlessEncryptionRecords, CounterNonces) {
  // Two AEADs with the same key stand for the two ends. One seals with its counter and the other
  // with explicit nonces, which shows that the counter is increased before use: the first record
  // has nonce 1, not 0.
  Bytes key = Random(32);
  for (bool aes : {true, false}) {
    auto a = NewAEAD(network::testing::Bytes("ctx"), key, aes);
    auto b = NewAEAD(network::testing::Bytes("ctx"), key, aes);
    const uint8_t msg[] = {1, 2, 3};
    Bytes first = a->Seal(nullptr, msg), second = a->Seal(nullptr, msg);
    Nonce n1{}, n2{};
    n1[11] = 1;
    n2[11] = 2;
    EXPECT_EQ(first, b->Seal(&n1, msg)) << "first nonce 00..01";
    EXPECT_EQ(second, b->Seal(&n2, msg)) << "second nonce 00..02";
    EXPECT_EQ(b->nonce, Nonce{}) << "an explicit nonce leaves the counter alone";
    // Open advances even when it fails: after a failure the next record opens.
    Bytes bad = first;
    bad[0] ^= 1;
    // This failed Open uses up counter value 1, which is why the second record, sealed with 2,
    // opens right after it.
    EXPECT_TRUE(b->Open(nullptr, bad).error() == ErrOpen);
    auto ok = b->Open(nullptr, second);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, Bytes(msg, msg + 3));
  }
  AEAD carry(std::span<const uint8_t, 32>(key.data(), 32), true);
  carry.nonce.fill(0);
  // With bytes 10 and 11 at FF, adding one must clear both and carry into byte 9.
  carry.nonce[11] = 0xFF;
  carry.nonce[10] = 0xFF;
  carry.IncreaseNonce();
  Nonce want{};
  want[9] = 1;
  EXPECT_EQ(carry.nonce, want);
  carry.nonce = kMaxNonce;
  carry.IncreaseNonce();
  EXPECT_EQ(carry.nonce, Nonce{}) << "all ones wraps to zero";
}

// Tries both sides of the length limits: 00 10 is 16 and 00 11 is 17; 42 68 is 66 * 256 + 104 =
// 17000 and 42 69 is one more. A wrong prefix reports length 0, while an out-of-range length is
// kept in the result.
TEST(VlessEncryptionRecords, HeaderBounds) {
  struct Case {
    std::vector<uint8_t> h;
    size_t length;
    std::string err;
  } cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x00, 0x11}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0x00, 0x20}, 0, "invalid header: [22 3 3 0 32]"},
      {{0x17, 3, 1, 0x00, 0x20}, 0, "invalid header: [23 3 1 0 32]"},
  };
  for (const auto& c : cases) {
    HeaderResult r = DecodeHeader(c.h.data());
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.err.String(), c.err);
    if (r.err) EXPECT_TRUE(Is(r.err, ErrInvalidHeader));
  }
}

// A CommonConn pair over an in-memory pipe with fixed keys.
struct RecordPair {
  std::shared_ptr<CommonConn> a, b;
  std::shared_ptr<Tap> tapA;
};
// Sets up by hand what a handshake would leave behind. ivA belongs to the direction from a to b
// and ivB to the other, so one end's aead matches the other end's peerAEAD. As peerAEAD is preset,
// CommonConn::Read starts with a header and not with 16 key bytes.
RecordPair Records(bool aes, bool xorHeaders) {
  auto [x, y] = deadline::Pipe();
  auto tapA = std::make_shared<Tap>(x);
  Bytes united = Random(96), ivA = Random(16), ivB = Random(16);
  ConnPtr belowA = tapA, belowB = y;
  if (xorHeaders) {
    // Each end gets its own CTR objects, even where material and IV are equal, because a CTR holds
    // its position in the keystream. Both skips are 0: a header comes first in the stream.
    belowA = std::make_shared<XorConn>(tapA, NewCTR(united, ivA), NewCTR(united, ivB), 0, 0);
    belowB = std::make_shared<XorConn>(y, NewCTR(united, ivB), NewCTR(united, ivA), 0, 0);
  }
  auto a = std::make_shared<CommonConn>(belowA, aes);
  auto b = std::make_shared<CommonConn>(belowB, aes);
  // The united key is needed after setup too: a rekey derives the next key from it on either end.
  a->unitedKey = b->unitedKey = united;
  a->aead = NewAEAD(ivA, united, aes);
  b->peerAEAD = NewAEAD(ivA, united, aes);
  b->aead = NewAEAD(ivB, united, aes);
  a->peerAEAD = NewAEAD(ivB, united, aes);
  return {a, b, tapA};
}

TEST(VlessEncryptionRecords, SplitsReadsAndRekeys) {
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes ? "aes-256-gcm" : "chacha20-poly1305");
    auto p = Records(aes, false);
    std::string big(20000, 'x');
    // A repeating alphabet makes a swapped or repeated record visible: 8192 % 26 is 2, so the
    // second record starts with 'c' and not with 'a'.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    // The write runs in the background because the pipe holds it until the peer has read, and the
    // reading happens on this thread.
    auto w = rt::SpawnFuture([](std::shared_ptr<CommonConn> c, std::string s) -> network::awaitable<Error> {
      IOResult r = co_await c->Write(network::testing::Bytes(s));
      co_return r.err;
    }(p.a, big));
    EXPECT_EQ(ReadN(p.b, big.size()), big);
    EXPECT_FALSE(w.get());
    // Three records of 8192, 8192 and 3616 plaintext bytes.
    ASSERT_EQ(p.tapA->writes.size(), 3u);
    // Each length is the chunk plus the 16-byte tag: 8192 + 16 = 8208 and 20000 - 2 * 8192 + 16 =
    // 3632. The 5 header bytes are added in the check below.
    const size_t want[] = {8208, 8208, 3632};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(p.tapA->writes[i].size(), 5 + want[i]);
      EXPECT_EQ(DecodeHeader(p.tapA->writes[i].data()).length, want[i]);
    }

    // A 100-byte read of a 1000-byte record; the rest comes from what was kept.
    std::string thousand(1000, 'k');
    WriteStr(p.a, thousand);
    auto b = p.b;
    auto [n, rest, cached] = rt::RunSync([](std::shared_ptr<CommonConn> b) -> network::awaitable<std::tuple<size_t, size_t, size_t>> {
      uint8_t small[100];
      IOResult r = co_await b->Read(small);
      // Measured between the two reads, while 1000 - 100 = 900 bytes are still kept; the second
      // read empties the store.
      const size_t cached = b->Input().size();
      // The buffer has room for more than is left, yet the read returns 900: kept bytes are handed
      // out without waiting for another record.
      std::vector<uint8_t> more(2000);
      IOResult r2 = co_await b->Read(more);
      co_return std::make_tuple(r.n, r2.n, cached);
    }(b));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(cached, 900u);
    EXPECT_EQ(rest, 900u);

    // Rekeying: a counter at all ones seals with the wrapped nonce, then both ends
    // move to the key of that record; later records still open.
    p.a->aead->nonce = kMaxNonce;
    p.b->peerAEAD->nonce = kMaxNonce;
    // Record 0 is sealed with nonce 0 and triggers the rekey; records 1 and 2 use nonces 1 and 2
    // of the new key. The counter therefore stands at 2 when the loop ends.
    for (int i = 0; i < 3; i++) {
      WriteStr(p.a, "record " + std::to_string(i));
      EXPECT_EQ(ReadN(p.b, 8), "record " + std::to_string(i));
    }
    EXPECT_NE(p.a->aead->nonce, Nonce{}) << "counter of the new key";
  }
}

TEST(VlessEncryptionRecords, BadRecordsFail) {
  struct Case {
    std::string what;
    Bytes wire;
    std::string err;
  } cases[] = {
      {"length 16", {0x17, 3, 3, 0, 16}, "invalid header: [23 3 3 0 16]"},
      {"not application data", {0x15, 3, 3, 0, 40}, "invalid header: [21 3 3 0 40]"},
      {"forged body", [] {
         // A valid header announcing 20 bytes, followed by 20 bytes of filler: 5 + 20 = 25 in all.
         // The header passes its checks, so the failure has to come from the tag.
         Bytes b{0x17, 3, 3, 0, 20};
         b.resize(25, 0xAA);
         return b;
       }(),
       "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [x, y] = deadline::Pipe();
    auto conn = std::make_shared<CommonConn>(y, true);
    conn->unitedKey = Random(96);
    // Presetting the key makes the reader take the first wire bytes as a header. client stays
    // empty, so a bad header is reported as it is and not turned into "new handshake needed".
    conn->peerAEAD = NewAEAD(Random(16), conn->unitedKey, true);
    auto w = rt::SpawnFuture([](ConnPtr x, Bytes b) -> network::awaitable<void> {
      co_await x->Write(b);
    }(x, c.wire));
    EXPECT_EQ(ReadErr(conn).String(), c.err);
    // Closed before the wait, so that a write the reader did not fully take in can end.
    x->Close();
    w.wait();
  }
}

TEST(VlessEncryptionRecords, XorConnMasksHeadersOnly) {
  // The same records written whole and split inside a header give the same bytes.
  Bytes united = Random(96), iv = Random(16);
  Bytes rec{0x17, 3, 3, 0, 20};
  Bytes body = Random(20);
  rec.insert(rec.end(), body.begin(), body.end());
  Bytes two = rec;
  two.insert(two.end(), rec.begin(), rec.end());
  auto outWhole = [&](std::vector<size_t> cuts) {
    auto [x, y] = deadline::Pipe();
    auto tap = std::make_shared<Tap>(x);
    // No peer keystream is given because this XorConn is never read from.
    auto xc = std::make_shared<XorConn>(tap, NewCTR(united, iv), nullptr, 0, 0);
    // Drains the far end, since a pipe write does not finish until its bytes are read.
    auto f = rt::SpawnFuture([](ConnPtr y, size_t n) -> network::awaitable<void> {
      std::vector<uint8_t> b(n);
      co_await network::ReadFull(*y, b);
    }(y, two.size()));
    size_t off = 0;
    for (size_t cut : cuts) {
      Bytes part(two.begin() + static_cast<ptrdiff_t>(off), two.begin() + static_cast<ptrdiff_t>(cut));
      rt::RunSync([](std::shared_ptr<XorConn> xc, Bytes b) -> network::awaitable<void> { co_await xc->Write(b); }(xc, part));
      off = cut;
    }
    f.wait();
    return tap->written;
  };
  Bytes whole = outWhole({two.size()});
  // Two records of 25 bytes make 50. The cuts fall inside the first header (3), at its end (5),
  // two bytes into the second header (27) and inside the second body (40), so the saved header
  // state and the skip count are both carried across writes.
  Bytes split = outWhole({3, 5, 27, 40, two.size()});
  EXPECT_EQ(whole, split);
  // Bodies pass unchanged; headers do not.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), whole.begin() + 5));
  // Only the header is compared here; the body check above has already shown that masking starts
  // and stops at the right byte.
  EXPECT_FALSE(std::equal(rec.begin(), rec.begin() + 5, whole.begin()));

  // Through CommonConn with masked headers on both ends.
  auto p = Records(true, true);
  WriteStr(p.a, "masked");
  EXPECT_EQ(ReadN(p.b, 6), "masked");
  EXPECT_FALSE(Contains(p.tapA->written, {0x17, 3, 3}));
}

// ---- configuration values and padding ----

TEST(VlessEncryptionValues, ParseTable) {
  // The client rows use the public halves and the server rows the private ones; two rows swap them
  // on purpose and expect the value to be refused.
  KeyPair x = X25519Pair(), m = MLKEMPair();
  std::string hdr = "mlkem768x25519plus.native.";
  // Error texts are compared whole, spelling included. The relay sizes add up per key: 32 bytes
  // for X25519, 1088 for ML-KEM-768, and for both in a chain 32 more between them, 32 + 32 + 1088
  // = 1152. In the padding rows 65553 is still accepted, while a further part with maximum 1 goes
  // over the total.
  struct Case {
    std::string value;
    bool server;
    std::string err;  // empty: ok
    size_t relays;    // client R when ok
  } cases[] = {
      {"", false, "", 0},
      {"none", true, "", 0},
      {"mlkem768x25519plus.native.1rtt", false, "invaild vless encryption value: mlkem768x25519plus.native.1rtt", 0},
      {"mlkem768x25519plus.native.600", true, "invaild vless decryption value: mlkem768x25519plus.native.600", 0},
      {"other.native.1rtt." + x.client, false, "invaild vless encryption value: other.native.1rtt." + x.client, 0},
      {"mlkem768x25519plus.plain.1rtt." + x.client, false, "invaild vless encryption value: mlkem768x25519plus.plain.1rtt." + x.client, 0},
      {hdr + "2rtt." + x.client, false, "invaild vless encryption value: " + hdr + "2rtt." + x.client, 0},
      {hdr + "1rtt." + m.server, false, "invaild vless encryption value: " + hdr + "1rtt." + m.server, 0},
      {hdr + "600." + m.client, true, "invaild vless decryption value: " + hdr + "600." + m.client, 0},
      {hdr + "1rtt.AAAAAAAAAAAAAAAAAAAA*", false, "invaild vless encryption value: " + hdr + "1rtt.AAAAAAAAAAAAAAAAAAAA*", 0},
      {hdr + "1rtt.100-35", false, "failed to use encryption: empty nfsPKeysBytes", 0},
      {hdr + "600.100-35", true, "failed to use decryption: empty nfsSKeysBytes", 0},
      {hdr + "1rtt." + x.client, false, "", 32},
      {hdr + "0rtt." + m.client, false, "", 1088},
      {hdr + "0rtt." + x.client + "." + m.client, false, "", 1152},
      {hdr + "1rtt." + x.client + ".100-35", false, "failed to use encryption: invalid padding lenth/gap parameter: 100-35", 0},
      {hdr + "1rtt." + x.client + ".99-100-200", false, "failed to use encryption: first padding length must not be smaller than 35", 0},
      {hdr + "1rtt." + x.client + ".100-34-200", false, "failed to use encryption: first padding length must not be smaller than 35", 0},
      {hdr + "1rtt." + x.client + ".100--200", false, "failed to use encryption: invalid padding lenth/gap parameter: 100--200", 0},
      {hdr + "1rtt." + x.client + ".100-35-x", false, "failed to use encryption: strconv.ParseInt: parsing \"x\": invalid syntax", 0},
      {hdr + "1rtt." + x.client + ".100-35-65553", false, "", 32},
      {hdr + "1rtt." + x.client + ".100-35-65553.0-0-0.1-0-1", false, "failed to use encryption: total padding length must not be larger than 65553", 0},
      {hdr + "600-1200s." + x.server, true, "", 0},
      {hdr + "0." + m.server + ".100-111-1111.75-0-111.50-0-3333", true, "", 0},
      {hdr + "x." + x.server, true, "invaild vless decryption value: " + hdr + "x." + x.server, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.server) {
      auto s = NewServer(c.value);
      EXPECT_EQ(s.ok() ? std::string() : s.error().String(), c.err);
      if (s.ok() && *s) (*s)->Close();
      // An empty value and "none" succeed without an instance, so a caller has to test the pointer
      // as well as the result.
      if (s.ok() && (c.value.empty() || c.value == "none")) EXPECT_EQ(*s, nullptr);
    } else {
      auto cl = NewClient(c.value);
      EXPECT_EQ(cl.ok() ? std::string() : cl.error().String(), c.err);
      if (cl.ok() && *cl) EXPECT_EQ((*cl)->RelaysLength(), c.relays);
      if (cl.ok() && c.value.empty()) EXPECT_EQ(*cl, nullptr);
    }
  }
  auto cl = NewClient(hdr + "1rtt." + x.client);
  // An instance made from a value is already set up, so a second Init must be refused; the bare
  // one below shows the opposite case, a handshake without any setup.
  EXPECT_EQ((*cl)->Init({Random(32)}, 0, 0, "").String(), "already initialized");
  ClientInstance bare;
  auto pair = Connect();
  auto r = rt::RunSync(bare.Handshake(pair.client));
  EXPECT_EQ(r.error().String(), "uninitialized");
}

TEST(VlessEncryptionValues, PaddingDraws) {
  // Equal bounds must return the bound itself, although the upper bound is otherwise excluded.
  EXPECT_EQ(randBetween(7, 7), 7);
  std::vector<PaddingPart> lens, gaps;
  // The parts alternate between lengths and gaps, so three parts give two lengths and one gap.
  ASSERT_FALSE(ParsePadding("100-111-1111.75-0-111.50-0-3333", lens, gaps));
  ASSERT_EQ(lens.size(), 2u);
  ASSERT_EQ(gaps.size(), 1u);
  // The second round passes empty lists, and the draws must then stay within the same limits as
  // the parsed example.
  for (auto parts : {std::make_pair(lens, gaps), std::make_pair(std::vector<PaddingPart>{}, std::vector<PaddingPart>{})}) {
    // The second length has to be absent in some draws and present in others. The 400 rounds make
    // it practically certain that both are seen.
    bool sawSecond = false, sawNoSecond = false;
    for (int i = 0; i < 400; i++) {
      PaddingDraw d = CreatPadding(parts.first, parts.second);
      ASSERT_EQ(d.lens.size(), 2u);
      ASSERT_EQ(d.gaps.size(), 1u);
      EXPECT_GE(d.lens[0], 111u);
      EXPECT_LE(d.lens[0], 1110u);  // the larger bound is never reached
      EXPECT_LE(d.lens[1], 3332u);
      EXPECT_LE(d.gaps[0].count(), 110);
      EXPECT_EQ(d.total, d.lens[0] + d.lens[1]);
      (d.lens[1] ? sawSecond : sawNoSecond) = true;
    }
    EXPECT_TRUE(sawSecond && sawNoSecond);
  }
  for (int i = 0; i < 200; i++) {
    int64_t v = randBetween(600, 1200);
    EXPECT_GE(v, 600);
    EXPECT_LT(v, 1200);
    // Swapped bounds must give the same range as ordered ones, with 1200 still excluded.
    v = randBetween(1200, 600);
    EXPECT_GE(v, 600);
    EXPECT_LT(v, 1200);
  }
}

// ---- handshakes ----

struct Chain {
  std::string what;
  std::vector<KeyPair> keys;
};
// Joins the fields with dots: mode, the third field, one key per relay, then the optional padding.
// The keys keep the same order for both halves, so the two values describe the same chain.
std::string Value(const std::string& mode, const std::string& third, const std::vector<KeyPair>& keys, bool server,
                  const std::string& padding = "") {
  std::string v = "mlkem768x25519plus." + mode + "." + third;
  for (const auto& k : keys) v += "." + (server ? k.server : k.client);
  if (!padding.empty()) v += "." + padding;
  return v;
}

// Goes through three chains, three modes and two ciphers, 18 combinations, each with a fresh
// server and client. One combination dials twice with the same client: the first dial has no
// ticket and earns one, the second uses it.
TEST(VlessEncryptionHandshake, FullAndZeroRTTInEveryModeAndChain) {
  const std::vector<Chain> chains = {
      {"x25519", {X25519Pair()}},
      {"mlkem768", {MLKEMPair()}},
      {"x25519 then mlkem768", {X25519Pair(), MLKEMPair()}},
  };
  for (const auto& chain : chains) {
    for (std::string mode : {"native", "xorpub", "random"}) {
      for (bool aes : {true, false}) {
        SCOPED_TRACE(chain.what + " " + mode + (aes ? " aes" : " chacha"));
        auto s = *NewServer(Value(mode, "600-1200s", chain.keys, true));
        auto c = *NewClient(Value(mode, "0rtt", chain.keys, false));
        // Set on the client alone; the check on the server's useAES below shows that the choice
        // reaches it through the handshake.
        c->SetUseAES(aes);
        auto full = Dial(*c, *s);
        ASSERT_TRUE(full.client.ok()) << full.client.error().String();
        ASSERT_TRUE(full.server.ok()) << full.server.error().String();
        EXPECT_EQ((*full.server)->useAES, aes) << "the server follows the client's cipher";
        EXPECT_EQ(ReadN(*full.server, 5), "hello");
        WriteStr(*full.server, "world");
        EXPECT_EQ(ReadN(*full.client, 5), "world");
        EXPECT_TRUE(c->HasTicket());
        EXPECT_EQ(s->SessionCount(), 1u);

        // The second dial: 0-RTT. The hello leaves with the first record, in one write.
        auto zero = Dial(*c, *s, "early data");
        ASSERT_TRUE(zero.client.ok());
        ASSERT_TRUE(zero.server.ok()) << zero.server.error().String();
        EXPECT_EQ(ReadN(*zero.server, 10), "early data");
        EXPECT_FALSE((*zero.client)->NeedHandshake()) << "the hello went with the first record";
        EXPECT_FALSE((*zero.server)->NeedHandshake());
        EXPECT_FALSE((*full.client)->NeedHandshake());
        WriteStr(*zero.server, "answer");
        EXPECT_EQ(ReadN(*zero.client, 6), "answer");
        ASSERT_FALSE(zero.pair.client->writes.empty());
        // The record for "early data" takes 5 header bytes, 10 of text and a 16-byte tag. With a
        // single X25519 relay the whole write is 66 + 32 + 31 = 129 bytes.
        EXPECT_EQ(zero.pair.client->writes[0].size(), 66 + c->RelaysLength() + 5 + 10 + 16)
            << "the first flight carries the hello and the data";

        if (mode == "random") {
          // All four taps are searched, so both directions are covered, in the full handshake as
          // well as in the 0-RTT one.
          for (auto* tap : {full.pair.client.get(), full.pair.server.get(), zero.pair.client.get(), zero.pair.server.get()}) {
            EXPECT_FALSE(Contains(tap->written, {0x17, 3, 3})) << "no record header reaches the carrier";
          }
        } else {
          // Outside "random" mode the headers travel unmasked; finding one here also shows that
          // the search itself works.
          EXPECT_TRUE(Contains(full.pair.client->written, {0x17, 3, 3}));
        }
        s->Close();
      }
    }
  }
}

TEST(VlessEncryptionHandshake, TicketRefusals) {
  std::vector<KeyPair> keys = {X25519Pair()};
  auto s = *NewServer(Value("native", "600", keys, true));
  auto c = *NewClient(Value("native", "0rtt", keys, false));
  auto full = Dial(*c, *s);
  ASSERT_TRUE(full.server.ok());
  ASSERT_TRUE(c->HasTicket());

  // A server that does not hold the ticket (restarted): a random answer that never
  // starts with a record header, then "new handshake needed" and a full exchange.
  auto restarted = *NewServer(Value("native", "600", keys, true));
  auto unknown = Dial(*c, *restarted);
  // The client's handshake succeeds although the ticket is useless, because a 0-RTT client sends
  // nothing until it writes. The refusal surfaces at its first read.
  ASSERT_TRUE(unknown.client.ok());
  EXPECT_EQ(unknown.server.error().String(), "expired ticket");
  unknown.pair.server->Close();
  EXPECT_EQ(ReadErr(*unknown.client).String(), "new handshake needed");
  // The refused read has expired the ticket, so the next dial has to fall back to the full
  // exchange.
  EXPECT_FALSE(c->HasTicket());
  const size_t answer = unknown.pair.server->written.size();
  EXPECT_GE(answer, 1279u);
  EXPECT_LT(answer, 2279u);
  EXPECT_TRUE(DecodeHeader(unknown.pair.server->written.data()).err);
  auto again = Dial(*c, *restarted);
  ASSERT_TRUE(again.server.ok());
  // The size tells the two kinds of hello apart: a 0-RTT flight with "hello" would be 66 + 32 + 5
  // + 5 + 16 = 124 bytes, far below 1266.
  EXPECT_EQ(again.pair.client->writes.size() > 0 && again.pair.client->writes[0].size() > 1266, true) << "full exchange";
  EXPECT_TRUE(c->HasTicket());

  // A 0-RTT stream has sent nothing until its first write, which carries the hello.
  {
    auto idle = Connect();
    auto pending = rt::RunSync(c->Handshake(idle.client));
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE((*pending)->NeedHandshake());
    EXPECT_TRUE(idle.client->writes.empty());
    idle.client->Close();
    idle.server->Close();
  }

  // Replaying the captured 0-RTT first flight.
  auto zero = Dial(*c, *restarted);
  ASSERT_TRUE(zero.server.ok());
  // The first write holds the complete hello and the first record, so sending it again on a new
  // connection repeats the whole flight.
  Bytes flight = zero.pair.client->writes[0];
  auto replay = Connect();
  // Must go to the same server that accepted the flight: it still holds the ticket, so the refusal
  // is due to the repetition and not to an unknown ticket.
  auto fs = rt::SpawnFuture(restarted->Handshake(replay.server));
  rt::RunSync([](ConnPtr c, Bytes b) -> network::awaitable<void> { co_await c->Write(b); }(replay.client, flight));
  EXPECT_EQ(fs.get().error().String(), "replay detected");

  // Tickets off on the server: ticket hellos are refused.
  auto noTickets = *NewServer(Value("native", "0", keys, true));
  // The client still holds its ticket from the restarted server, so it opens with a ticket hello
  // here.
  auto off = Dial(*c, *noTickets);
  EXPECT_EQ(off.server.error().String(), "0-RTT is not allowed");

  s->Close();
  restarted->Close();
  noTickets->Close();
}

// Checks that a late refusal is tied to the key its connection was made with. CommonConn::Read
// passes its own unitedKey to ExpireTicketOf, so a ticket obtained in the meantime has to survive.
TEST(VlessEncryptionHandshake, StaleTicketLeavesNewerAlone) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  std::vector<KeyPair> keys = {X25519Pair()};
  const std::string pad = "100-35-36.0-0-0";  // no pauses: the fake clock does not move by itself
  auto s = *NewServer(Value("native", "600", keys, true, pad));
  auto c = *NewClient(Value("native", "0rtt", keys, false, pad));
  ASSERT_TRUE(Dial(*c, *s).server.ok());
  // A connection made with the first ticket, refused only after a newer ticket came.
  auto restarted = *NewServer(Value("native", "600", keys, true, pad));
  // The refusal is already on its way to this client but is left unread until a newer ticket
  // exists.
  auto stale = Dial(*c, *restarted);
  ASSERT_TRUE(stale.client.ok());
  fake.Advance(std::chrono::seconds(600));  // the first ticket has ended on the client
  EXPECT_FALSE(c->HasTicket());
  // With the first ticket ended this is a full exchange, and it supplies the newer ticket.
  ASSERT_TRUE(Dial(*c, *s).server.ok());
  EXPECT_TRUE(c->HasTicket());
  stale.pair.server->Close();
  EXPECT_EQ(ReadErr(*stale.client).String(), "new handshake needed");
  EXPECT_TRUE(c->HasTicket()) << "the newer ticket stays";
  s->Close();
  restarted->Close();
  fake.Advance(std::chrono::seconds(61));  // the cleanup tasks see Close and end
  // A pause in real time: the tasks woken by the fake clock run on other threads and need a moment
  // to end before the clock is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Changes one byte of what passes through, at a stream offset, in one direction.
class Mutate final : public network::ConnWrapper {
 public:
  Mutate(ConnPtr c, bool onWrite, size_t at, uint8_t mask) : ConnWrapper(std::move(c)), onWrite_(onWrite), at_(at), mask_(mask) {}
  network::awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    // The caller's bytes are const, so the change is made in a copy.
    Bytes b(p.begin(), p.end());
    if (onWrite_) Apply(b.data(), b.size());
    IOResult r = co_await conn_->Write(b);
    co_return r;
  }
  network::awaitable<IOResult> Read(std::span<uint8_t> p) override {
    IOResult r = co_await conn_->Read(p);
    if (!onWrite_) Apply(p.data(), r.n);
    co_return r;
  }
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }

 private:
  // at_ counts from the start of the stream and not from the start of one call, so the target is
  // found however the data is split. With 16 bytes seen, offset 47 is index 31 of the next piece.
  void Apply(uint8_t* p, size_t n) {
    if (at_ >= seen_ && at_ < seen_ + n) p[at_ - seen_] ^= mask_;
    seen_ += n;
  }
  bool onWrite_;
  size_t at_, seen_ = 0;
  uint8_t mask_;
};

TEST(VlessEncryptionHandshake, TamperedMessagesFail) {
  // Each chain puts a different field behind the first 16 bytes of the hello: an X25519 key, such
  // a key followed by the hash of the next key, or an ML-KEM ciphertext.
  std::vector<KeyPair> one = {X25519Pair()}, two = {X25519Pair(), X25519Pair()}, kem = {MLKEMPair()};
  // The offsets follow the hello: 16 leading bytes, 32 for an X25519 relay, then the sealed length
  // of 2 + 16 = 18 bytes, then the sealed client keys. So 16 + 31 is the last byte of the public
  // key, whose top bit 0x80 sets. A changed ML-KEM ciphertext gives another shared secret instead
  // of an error, so that case fails only at the next tag.
  struct Case {
    std::string what;
    std::vector<KeyPair> keys;
    bool clientWrite;  // else the client's reads (the server's reply)
    size_t at;
    uint8_t mask;
    std::string serverErr, clientErr;  // prefixes; empty: not checked
  } cases[] = {
      {"x25519 top bit", one, true, 16 + 31, 0x80,
       "the highest bit of the last byte of the peer-sent X25519 public key is not 0", ""},
      {"hash of the next key", two, true, 16 + 32, 0x01, "unexpected hash32: [", ""},
      {"ml-kem ciphertext (implicit rejection)", kem, true, 16 + 5, 0x01, "cipher: message authentication failed", ""},
      {"sealed length", one, true, 16 + 32 + 3, 0x01, "cipher: message authentication failed", ""},
      {"sealed client keys", one, true, 16 + 32 + 18 + 100, 0x01, "cipher: message authentication failed", ""},
      {"a reply byte", one, false, 500, 0x01, "", "cipher: message authentication failed"},
      {"the sealed ticket", one, false, 1140, 0x01, "", "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = *NewServer(Value("native", "600", c.keys, true));
    // With "1rtt" the client makes a full exchange, so the offsets point at the same fields in
    // each run.
    auto cl = *NewClient(Value("native", "1rtt", c.keys, false));
    auto pair = Connect();
    auto fs = rt::SpawnFuture(s->Handshake(pair.server));
    // Wrapping the client's end is enough for both directions: its writes are the hello and its
    // reads are the server's reply.
    auto fc = rt::SpawnFuture(cl->Handshake(std::make_shared<Mutate>(pair.client, c.clientWrite, c.at, c.mask)));
    // The server's result is collected first, because a client waiting for a reply that will not
    // come can end only after the close below.
    auto sr = fs.get();
    pair.server->Close();  // a failed handshake leaves the connection to its caller
    auto cr = fc.get();
    if (!c.serverErr.empty()) {
      ASSERT_FALSE(sr.ok());
      // Compared as a prefix, since some messages go on with values that differ from run to run.
      EXPECT_EQ(sr.error().String().substr(0, c.serverErr.size()), c.serverErr);
    }
    if (!c.clientErr.empty()) {
      ASSERT_FALSE(cr.ok());
      EXPECT_EQ(cr.error().String().substr(0, c.clientErr.size()), c.clientErr);
    }
    pair.client->Close();
    s->Close();
  }
}

TEST(VlessEncryptionHandshake, ServerRefusesShortFullHello) {
  // A hand-made hello whose sealed length is below 1232.
  Bytes priv = Random(32);
  auto serverKey = X25519Key::FromPrivate(priv);
  auto s = *NewServer("mlkem768x25519plus.native.0." + B64(priv));
  auto pair = Connect();
  auto fs = rt::SpawnFuture(s->Handshake(pair.server));
  Bytes hello = Random(16);
  // The steps repeat a client's opening by hand: an ephemeral key for the relay exchange, then an
  // AEAD keyed with the shared secret, with the 16 leading bytes as context.
  auto eph = X25519Key::Generate();
  hello.insert(hello.end(), eph->Public().begin(), eph->Public().end());
  auto ss = eph->ECDH(serverKey->Public());
  auto relay = NewAEAD(ByteView(hello).first(16), *ss, true);
  // Big-endian 01 00 is 256. It is sealed correctly, so the server can open it and has to judge
  // the number itself.
  const uint8_t len[2] = {0x01, 0x00};
  Bytes sealed = relay->Seal(nullptr, len);
  hello.insert(hello.end(), sealed.begin(), sealed.end());
  rt::RunSync([](ConnPtr c, Bytes b) -> network::awaitable<void> { co_await c->Write(b); }(pair.client, hello));
  // Nothing follows the 16 + 32 + 18 = 66 bytes, so this get() returns only if the server rejects
  // the length before it waits for the body.
  EXPECT_EQ(fs.get().error().String(), "too short length");
  s->Close();
}

TEST(VlessEncryptionHandshake, PausesBetweenPiecesOnTheClock) {
  // The client's hello goes in two pieces with a drawn pause of exactly 50 ms between;
  // the server answers before it reads the client's padding, then waits for the rest.
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  std::vector<KeyPair> keys = {X25519Pair()};
  auto s = *NewServer(Value("native", "0", keys, true, "100-35-36.0-0-0"));
  // The bounds leave one value per draw, since the upper one is excluded: 35 bytes, a pause of 50
  // ms, then 10 bytes.
  auto c = *NewClient(Value("native", "1rtt", keys, false, "100-35-36.100-50-51.100-10-11"));
  auto pair = Connect();
  // Both halves run in the background because this thread has to move the clock while they wait.
  auto fs = rt::SpawnFuture(s->Handshake(pair.server));
  auto fc = rt::SpawnFuture(c->Handshake(pair.client));
  // Waits until the client's pause is registered; advancing the clock earlier would not count
  // towards it.
  ASSERT_TRUE(fake.WaitForTimers(1));
  EXPECT_EQ(fs.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the padding's second piece is due";
  ASSERT_EQ(pair.client->writes.size(), 1u);
  // The first piece holds the hello and the first 35 padding bytes: 1266 + 32 + 35 = 1333.
  EXPECT_EQ(pair.client->writes[0].size(), 1266u + 32 + 35);
  // One millisecond short of the pause, so nothing may happen yet. The wait below is real time and
  // does not depend on the fake clock.
  fake.Advance(std::chrono::milliseconds(49));
  EXPECT_EQ(fs.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fake.Advance(std::chrono::milliseconds(1));
  auto sr = fs.get();
  auto cr = fc.get();
  ASSERT_TRUE(sr.ok()) << sr.error().String();
  ASSERT_TRUE(cr.ok()) << cr.error().String();
  ASSERT_EQ(pair.client->writes.size(), 2u);
  EXPECT_EQ(pair.client->writes[1].size(), 10u);
  s->Close();
}

TEST(VlessEncryptionHandshake, CleanupRemovesTicketsOnTheClock) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  std::vector<KeyPair> keys = {X25519Pair()};
  auto s = *NewServer(Value("native", "120", keys, true, "100-35-36.0-0-0"));
  // A "1rtt" client makes a full exchange at each dial, so two dials leave two sessions on the
  // server.
  auto c = *NewClient(Value("native", "1rtt", keys, false, "100-35-36.0-0-0"));
  ASSERT_TRUE(Dial(*c, *s).server.ok());
  ASSERT_TRUE(Dial(*c, *s).server.ok());
  EXPECT_EQ(s->SessionCount(), 2u);
  // Called directly, so the result does not depend on when the background task next runs.
  s->CleanupRound();
  EXPECT_EQ(s->SessionCount(), 2u) << "not yet due";
  // The last ticket ends in minute (now + 120) / 60 + 2; a round then removes both.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(fake.Now().time_since_epoch()).count();
  // The division drops the seconds, so the wall clock lands on a whole minute. With now at 1000,
  // (1120 / 60 + 2) * 60 = (18 + 2) * 60 = 1200.
  fake.SetWall(clock::WallTime(std::chrono::seconds(((now + 120) / 60 + 2) * 60)));
  s->CleanupRound();
  EXPECT_EQ(s->SessionCount(), 0u);
  s->Close();
  fake.Advance(std::chrono::seconds(61));  // the cleanup task sees Close and ends
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace core::vless::encryption
