#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/shadowsocks/stream.h"
#include "core/transport/socks5/socks5.h"
#include "tests/support/child.h"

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

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::shared_ptr<const AeadCipher> Aead(std::string_view method, std::string_view password) {
  auto c = PickCipher(method, {}, password);
  EXPECT_TRUE(c.ok()) << method;
  return c->Aead();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(PickCipherTest, NamesAliasesAndKeys) {
  struct Case {
    std::string name;
    std::vector<uint8_t> key;
    size_t keySize;  // 0: dummy
    std::string err;
  } cases[] = {
      {"aes-128-gcm", {}, 16, ""},
      {"AES-128-GCM", {}, 16, ""},
      {"aead_aes_128_gcm", {}, 16, ""},
      {"aes-192-gcm", {}, 24, ""},
      {"AES-256-gcm", {}, 32, ""},
      {"chacha20-ietf-poly1305", {}, 32, ""},
      {"AEAD_CHACHA20_POLY1305", {}, 32, ""},
      {"xchacha20-ietf-poly1305", {}, 32, ""},
      {"aes-192-ccm", {}, 24, ""},
      {"chacha8-ietf-poly1305", {}, 32, ""},
      {"AEAD_XCHACHA8_POLY1305", {}, 32, ""},
      {"xchacha8-ietf-poly1305", std::vector<uint8_t>(24, 1), 0, "key size error: need 32 bytes"},
      {"xchacha20", {}, 32, ""},
      {"dummy", {}, 0, ""},
      {"DuMmY", {}, 0, ""},
      {"chacha20-poly1305", {}, 0, "cipher not supported"},
      {"none", {}, 0, "cipher not supported"},
      {"", {}, 0, "cipher not supported"},
      {"AEAD_AES_256_GCM", std::vector<uint8_t>(16, 1), 0, "key size error: need 32 bytes"},
      {"aes-128-gcm", std::vector<uint8_t>(16, 1), 16, ""},
      {"AES-256-CTR", {}, 32, ""},
      {"aes-192-cfb", {}, 24, ""},
      {"rc4-md5", {}, 16, ""},
      {"chacha20", {}, 32, ""},
      {"CHACHA20-IETF", {}, 32, ""},
      {"aes-128-ctr", std::vector<uint8_t>(32, 1), 0, "key size error: need 16 bytes"},
  };
  for (const auto& c : cases) {
    auto got = PickCipher(c.name, c.key, "pw");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    if (c.keySize == 0) {
      EXPECT_TRUE(got->IsDummy()) << c.name;
      continue;
    }
    ASSERT_FALSE(got->IsDummy()) << c.name;
    if (got->Stream()) {
      EXPECT_EQ(got->Stream()->Key().size(), c.keySize) << c.name;
      continue;
    }
    EXPECT_EQ(got->Aead()->KeySize(), c.keySize) << c.name;
    EXPECT_EQ(got->Aead()->SaltSize(), c.keySize) << c.name;
    if (!c.key.empty()) {
      EXPECT_EQ(got->Aead()->Key(), c.key) << c.name;
    }
  }
}

TEST(KdfTest, Md5Blocks) {
  // MD5("foobar") || MD5(MD5("foobar") || "foobar"), cut to the length.
  EXPECT_EQ(Hex(Kdf("foobar", 32)), "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(Hex(Kdf("foobar", 24)), "3858f62230ac3c915f300c664312c63f5683785296" "14d22d");
  EXPECT_EQ(Kdf("foobar", 16).size(), 16u);
}

TEST(KdfTest, StreamMethodKeyFromPassword) {
  // AES-192-CFB with a password: MD5(P) followed by the first 8 bytes of MD5(MD5(P) || P).
  auto c = PickCipher("AES-192-CFB", {}, "foobar");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Hex(c->Stream()->Key()), "3858f62230ac3c915f300c664312c63f5683785296" "14d22d");
}

TEST(RC4Test, KnownAnswers) {
  struct Case {
    std::string key, plain, want;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const auto& c : cases) {
    RC4 rc4(Bytes(c.key));
    std::vector<uint8_t> out(c.plain.size());
    rc4.XOR(out.data(), reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size());
    EXPECT_EQ(Hex(out), c.want) << c.key;
  }
}

TEST(NonceTest, LittleEndianCarry) {
  std::vector<uint8_t> n = {0xFF, 0xFF, 0x00, 0x07};
  IncrementNonce(n);
  EXPECT_EQ(n, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x07}));
  std::vector<uint8_t> all(12, 0xFF);
  IncrementNonce(all);
  EXPECT_EQ(all, std::vector<uint8_t>(12, 0));
}

// How a test hands its data to a connection: Write, or WriteBuffer of a
// pooled buffer with the connection's headroom around the content (sealed in
// place), with room for one chunk's length part only (in place, a write per
// chunk), of one without room, or of a view over the caller's memory.
enum class Handed { kWrite, kHeadroom, kLengthRoom, kNoHeadroom, kView };

awaitable<Error> Hand(network::Conn& conn, const std::string& w, Handed how) {
  if (how == Handed::kWrite) {
    IOResult r = co_await conn.Write(Bytes(w));
    EXPECT_EQ(r.n, w.size());
    co_return r.err;
  }
  if (how == Handed::kView) {
    std::string copy = w;
    Error e = co_await conn.WriteBuffer(buf::As(std::span(reinterpret_cast<uint8_t*>(copy.data()), copy.size())));
    EXPECT_EQ(copy, w) << "a view is left as it was";
    co_return e;
  }
  const size_t front = how == Handed::kHeadroom ? conn.FrontHeadroom() : how == Handed::kLengthRoom ? 2 + kTagSize : 0;
  const size_t rear = how == Handed::kNoHeadroom ? 0 : conn.RearHeadroom();
  buf::Buffer b = buf::NewSize(front + w.size() + rear);
  b.Resize(front, 0);
  b.Write(Bytes(w));
  co_return co_await conn.WriteBuffer(std::move(b));
}

// The bytes a writer puts on the carrier for these writes.
awaitable<std::string> Capture(std::shared_ptr<const AeadCipher> cipher, std::vector<std::string> writes,
                               std::vector<size_t>* sizes = nullptr, Handed how = Handed::kWrite) {
  auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
  auto conn = std::make_shared<AeadConn>(client, cipher);
  for (const auto& w : writes) {
    Error e = co_await Hand(*conn, w, how);
    EXPECT_FALSE(e);
  }
  conn->CloseWrite();
  std::string raw = co_await ReadAll(server);
  if (sizes != nullptr) sizes->push_back(raw.size());
  client->Close();
  server->Close();
  co_return raw;
}

struct Decoded {
  std::string data;
  Error err;
};

// What a reader makes of raw carrier bytes, read with reads of `bufSize`.
awaitable<Decoded> Decode(std::shared_ptr<const AeadCipher> cipher, std::string raw, size_t bufSize = 65536) {
  auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
  co_await client->Write(Bytes(raw));
  client->CloseWrite();
  auto conn = std::make_shared<AeadConn>(server, cipher);
  Decoded out;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    IOResult r = co_await conn->Read(buf);
    EXPECT_LE(r.n, bufSize);
    out.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  client->Close();
  server->Close();
  co_return out;
}

TEST(AeadStreamTest, RoundTripAndChunkSizes) {
  IoThreads io;
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                             "aes-128-ccm", "aes-256-ccm"}) {
    auto cipher = Aead(method, "secret");
    const size_t salt = cipher->SaltSize();
    struct Case {
      std::vector<size_t> writes;
      size_t wire;  // bytes after the salt
    } cases[] = {
        {{1}, 1 + 34},
        {{16383}, 16383 + 34},
        {{16384}, 16383 + 34 + 1 + 34},
        {{32734}, 16383 + 34 + 16351 + 34},
        {{100000, 5}, 100000 + 7 * 34 + 5 + 34},
    };
    for (const auto& c : cases) {
      std::vector<std::string> writes;
      std::string all;
      for (size_t n : c.writes) {
        writes.push_back(Pattern(n));
        all += writes.back();
      }
      for (Handed how : {Handed::kWrite, Handed::kHeadroom, Handed::kLengthRoom, Handed::kNoHeadroom, Handed::kView}) {
        std::string raw = io.Run(Capture(cipher, writes, nullptr, how));
        EXPECT_EQ(raw.size(), salt + c.wire) << method << " handed " << static_cast<int>(how);
        for (size_t bufSize : {size_t{1}, size_t{1000}, size_t{65536}}) {
          if (bufSize == 1 && (all.size() > 20000 || how != Handed::kWrite)) continue;
          Decoded d = io.Run(Decode(cipher, raw, bufSize));
          EXPECT_TRUE(Is(d.err, ErrEOF)) << method << " " << d.err.Text();
          EXPECT_EQ(d.data, all) << method << " read size " << bufSize << " handed " << static_cast<int>(how);
        }
      }
    }
  }
}

// Seals one chunk whose length field is given, with the payload behind it.
std::string CraftedStream(const AeadCipher& cipher, uint16_t lengthField, std::string_view payload) {
  std::vector<uint8_t> salt(cipher.SaltSize(), 7);
  auto aead = std::move(*cipher.Encrypter(salt));
  std::vector<uint8_t> nonce(aead->NonceSize(), 0);
  std::vector<uint8_t> out(salt);
  const uint8_t len[2] = {static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
  std::vector<uint8_t> part(2 + kTagSize);
  aead->Seal(part.data(), nonce, len);
  out.insert(out.end(), part.begin(), part.end());
  IncrementNonce(nonce);
  part.resize(payload.size() + kTagSize);
  aead->Seal(part.data(), nonce, Bytes(payload));
  out.insert(out.end(), part.begin(), part.end());
  return std::string(out.begin(), out.end());
}

// A stream whose first chunk is the writer's explicit empty chunk (Snell's end
// of a request), then `after`.
awaitable<std::string> WithZeroChunk(std::shared_ptr<const AeadCipher> cipher, std::string after) {
  auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
  std::vector<uint8_t> salt(cipher->SaltSize(), 7);
  co_await client->Write(salt);
  AeadWriter w(std::move(*cipher->Encrypter(salt)));
  co_await w.Write(*client, {});
  if (!after.empty()) co_await w.Write(*client, Bytes(after));
  client->CloseWrite();
  std::string out = co_await ReadAll(server);
  client->Close();
  server->Close();
  co_return out;
}

TEST(AeadStreamTest, DamagedStreamsEndCleanly) {
  IoThreads io;
  auto cipher = Aead("aes-256-gcm", "secret");
  const size_t salt = cipher->SaltSize();
  const std::string good = io.Run(Capture(cipher, {"hello", "world"}));
  const std::string zero = io.Run(WithZeroChunk(cipher, "after"));
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 1;
    return s;
  };
  struct Case {
    std::string name;
    std::shared_ptr<const AeadCipher> reader;
    std::string raw;
    std::string want;
    Error err;
  } cases[] = {
      {"wrong password", Aead("aes-256-gcm", "other"), good, "", ErrAuthFailed},
      {"other method, same size", Aead("chacha20-ietf-poly1305", "secret"), good, "", ErrAuthFailed},
      {"flipped length tag", cipher, flip(good, salt + 3), "", ErrAuthFailed},
      {"flipped second payload", cipher, flip(good, good.size() - 1), "hello", ErrAuthFailed},
      {"truncated chunk", cipher, good.substr(0, good.size() - 5), "hello", ErrUnexpectedEOF},
      {"truncated length", cipher, good.substr(0, salt + 35 + 7), "hello", ErrUnexpectedEOF},
      {"truncated salt", cipher, good.substr(0, salt - 1), "", ErrUnexpectedEOF},
      {"empty stream", cipher, "", "", ErrEOF},
      {"zero chunk", cipher, zero, "", ErrZeroChunk},
      {"high bits masked", cipher, CraftedStream(*cipher, 0xC005, "abcde"), "abcde", ErrEOF},
      {"oversize length is masked, then missing", cipher, CraftedStream(*cipher, 0xFFFF, "abc"), "", ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Decoded d = io.Run(Decode(c.reader, c.raw));
    EXPECT_EQ(d.data, c.want) << c.name;
    EXPECT_TRUE(Is(d.err, c.err)) << c.name << ": " << d.err.Text();
  }
}

// AES-CCM (no peer speaks it) against OpenSSL's one-shot CCM: same ciphertext and
// tag under the subkey, and a flipped tag is refused.
TEST(AeadCcmTest, EqualsOneShot) {
  auto cipher = Aead("aes-128-ccm", "secret");
  std::vector<uint8_t> salt(16, 9);
  auto aead = std::move(*cipher->Encrypter(salt));
  std::vector<uint8_t> sub = Subkey(cipher->Key(), salt);
  for (size_t len : {size_t{0}, size_t{2}, size_t{1000}}) {
    std::string plain = Pattern(len);
    std::vector<uint8_t> nonce(12, 0);
    nonce[0] = static_cast<uint8_t>(len);
    std::vector<uint8_t> ours(len + kTagSize);
    ASSERT_TRUE(aead->Seal(ours.data(), nonce, Bytes(plain)));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> theirs(len + kTagSize);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, sub.data(), nonce.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(len)), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(len)), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, theirs.data() + n, &n), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + len), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Hex(ours), Hex(theirs)) << len;

    std::vector<uint8_t> opened(len + 1);
    EXPECT_TRUE(aead->Open(opened.data(), nonce, ours)) << len;
    EXPECT_EQ(std::string(opened.begin(), opened.begin() + static_cast<long>(len)), plain);
    ours.back() ^= 1;
    EXPECT_FALSE(aead->Open(opened.data(), nonce, ours)) << len;
  }
}

// A write of nothing on a stream sends nothing (no salt, no zero-length chunk
// that the peer would read as the end); the writer's explicit empty chunk is
// the length part alone, and the peer reads it as "zero chunk".
TEST(AeadStreamTest, EmptyWrites) {
  IoThreads io;
  auto cipher = Aead("aes-128-gcm", "secret");
  EXPECT_EQ(io.Run(Capture(cipher, {""})).size(), 0u);
  EXPECT_EQ(io.Run(Capture(cipher, {"", "x", ""})).size(), 16u + 2 + 16 + 1 + 16);
  std::string raw = io.Run(WithZeroChunk(cipher, ""));
  EXPECT_EQ(raw.size(), 16u + 2 + 16);
  Decoded d = io.Run(Decode(cipher, raw));
  EXPECT_TRUE(Is(d.err, ErrZeroChunk)) << d.err.Text();
}

// A carrier that counts the writes it is given.
class CountingConn final : public CipherConnBase {
 public:
  explicit CountingConn(ConnPtr c) : CipherConnBase(std::move(c)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override { co_return co_await conn_->Read(p); }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    writes++;
    co_return co_await conn_->Write(p);
  }
  int writes = 0;
};

// The client's stream holds its request until the first write: a write of
// nothing sends it alone (the normal form), the first data takes it along
// (the early form); either way the salt or IV, the request and the data
// leave in one carrier write, and the server reads the request, then the data.
TEST(ClientStreamTest, RequestLeavesWithTheFirstWrite) {
  IoThreads io;
  const std::string request("\x01\x7f\x00\x00\x01\x00\x50", 7);
  const std::string big = Pattern(40000);
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20", "dummy"}) {
    auto c = *PickCipher(method, {}, "secret");
    for (const std::string& first : {std::string(), std::string("early data"), big}) {
      SCOPED_TRACE(std::string(method) + " first write of " + std::to_string(first.size()));
      std::string got = io.Run([&]() -> awaitable<std::string> {
        auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
        auto counted = std::make_shared<CountingConn>(client);
        ConnPtr conn = c.ClientStreamConn(counted, std::vector<uint8_t>(request.begin(), request.end()));
        EXPECT_TRUE(conn->NeedHandshake());
        IOResult r = co_await conn->Write(Bytes(first));
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, first.size());
        EXPECT_EQ(counted->writes, 1);
        EXPECT_FALSE(conn->NeedHandshake());
        co_await conn->Write(Bytes("after"));
        conn->CloseWrite();
        std::string out = co_await ReadAll(c.StreamConn(server));
        client->Close();
        server->Close();
        co_return out;
      }());
      EXPECT_TRUE(got == request + first + "after") << got.size();
    }
  }
}

// A relay's buffer (four chunks) with the connection's headroom leaves in one
// carrier write after the salt's; with room for a length part only, in one
// write per chunk. The reading end's relay buffer takes the four back in one
// read once they have arrived.
TEST(AeadStreamTest, RelayBufferInOneWrite) {
  IoThreads io;
  auto cipher = Aead("aes-128-gcm", "secret");
  const std::string data = Pattern(AeadWriter::kCopyBuffer - AeadWriter::kFrontHeadroom - AeadWriter::kRearHeadroom);
  ASSERT_GT(data.size(), 3 * kPayloadLimit);
  for (Handed how : {Handed::kHeadroom, Handed::kLengthRoom}) {
    io.Run([&]() -> awaitable<void> {
      auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
      auto counted = std::make_shared<CountingConn>(client);
      auto conn = std::make_shared<AeadConn>(counted, cipher);
      EXPECT_FALSE(co_await Hand(*conn, data, how));
      EXPECT_EQ(counted->writes, how == Handed::kHeadroom ? 2 : 5);
      conn->CloseWrite();
      auto in = std::make_shared<AeadConn>(server, cipher);
      std::vector<uint8_t> got(AeadWriter::kCopyBuffer);
      IOResult r = co_await in->Read(got);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, data.size());
      EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(r.n)), data);
      r = co_await in->Read(got);
      EXPECT_TRUE(Is(r.err, ErrEOF));
      client->Close();
      server->Close();
    }());
  }
}

// A relay may wait for a stream's bytes before it takes a buffer: the wait
// ends once the carrier has bytes and at once while a chunk's plaintext is
// pending; a client whose request is unsent does not offer it (the server
// answers only after the request).
TEST(AeadStreamTest, RelayWaitsForBytes) {
  IoThreads io;
  const std::vector<uint8_t> request = {1, 127, 0, 0, 1, 0, 80};
  for (const char* method : {"aes-128-gcm", "aes-256-cfb"}) {
    SCOPED_TRACE(method);
    auto c = *PickCipher(method, {}, "secret");
    io.Run([&]() -> awaitable<void> {
      auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
      ConnPtr out = c.ClientStreamConn(client, request);
      ConnPtr in = c.StreamConn(server);
      EXPECT_FALSE(out->CanWaitReadable());
      EXPECT_TRUE(in->CanWaitReadable());
      co_await out->Write(Bytes("hello world"));
      EXPECT_TRUE(out->CanWaitReadable());
      // A wait that does not end is cut by the deadline and fails the test.
      in->SetReadDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() + std::chrono::seconds(5)));
      EXPECT_FALSE(co_await in->WaitReadable());
      std::vector<uint8_t> got(request.size() + 5);
      IOResult r = co_await network::ReadFull(*in, got);
      EXPECT_FALSE(r.err);
      EXPECT_FALSE(co_await in->WaitReadable()) << "pending plaintext or bytes on the carrier";
      std::vector<uint8_t> rest(64);
      r = co_await in->Read(rest);
      EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<long>(r.n)), " world");
      client->Close();
      server->Close();
    }());
  }
}

TEST(AeadStreamTest, SaltsDifferPerConnection) {
  IoThreads io;
  auto cipher = Aead("aes-128-gcm", "secret");
  std::string a = io.Run(Capture(cipher, {"same"}));
  std::string b = io.Run(Capture(cipher, {"same"}));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(16), b.substr(16));
}

TEST(AeadPacketTest, PackUnpack) {
  auto cipher = Aead("chacha20-ietf-poly1305", "secret");
  const size_t salt = cipher->SaltSize();
  std::vector<uint8_t> buf(65536);
  std::string msg = "datagram payload";
  auto packed = Pack(buf, Bytes(msg), *cipher);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->size(), salt + msg.size() + kTagSize);
  std::vector<uint8_t> pkt(packed->begin(), packed->end());

  std::vector<uint8_t> out(65536);
  auto opened = Unpack(out, pkt, *cipher);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), msg);

  // In place, behind the salt.
  std::vector<uint8_t> inplace(pkt);
  auto again = Unpack(std::span(inplace).subspan(salt), inplace, *cipher);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again->begin(), again->end()), msg);

  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    size_t dst;
    std::shared_ptr<const AeadCipher> cipher;
    Error err;
  } cases[] = {
      {"shorter than salt", std::vector<uint8_t>(pkt.begin(), pkt.begin() + salt - 1), 65536, cipher, ErrShortPacket},
      {"salt and part of a tag", std::vector<uint8_t>(pkt.begin(), pkt.begin() + salt + 15), 65536, cipher, ErrShortPacket},
      {"destination too small", pkt, msg.size() - 1, cipher, network::ErrShortBuffer},
      {"wrong password", pkt, 65536, Aead("chacha20-ietf-poly1305", "other"), ErrAuthFailed},
      {"empty", {}, 65536, cipher, ErrShortPacket},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(c.dst);
    auto r = Unpack(dst, c.pkt, *c.cipher);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), c.err)) << c.name << ": " << r.error().Text();
  }

  // A payload that leaves no room for salt and tag in the buffer is not sent.
  std::string big(65536 - salt - kTagSize + 1, 'x');
  auto tooBig = Pack(buf, Bytes(big), *cipher);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_TRUE(Is(tooBig.error(), network::ErrShortBuffer));
}

// Salts come from a block of random bytes the thread drew before: a forked
// child must not send the salts its parent sends next (the same salt under
// the same key repeats the key stream).
TEST(RandomBytesTest, ForkedChildDrawsAfresh) {
  std::array<uint8_t, 16> first{}, parent{}, child{};
  RandomBytes(first);  // the parent now holds a drawn block
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RandomBytes(child);
    const ssize_t n = ::write(fds[1], child.data(), child.size());
    ::_exit(n == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  RandomBytes(parent);
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(Hex(parent), Hex(child));
  EXPECT_NE(Hex(first), Hex(parent));
}

// The subkey is RFC 5869's HKDF-SHA1 as OpenSSL computes it, for every key
// size of the tables and salts of each size, on both of its paths.
TEST(SubkeyTest, EqualsPlatformHkdf) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  for (size_t keySize : {size_t{16}, size_t{24}, size_t{32}}) {
    for (size_t saltSize : {size_t{16}, size_t{24}, size_t{32}}) {
      std::vector<uint8_t> key(keySize), salt(saltSize);
      for (size_t i = 0; i < keySize; i++) key[i] = static_cast<uint8_t>(i * 29 + keySize);
      for (size_t i = 0; i < saltSize; i++) salt[i] = static_cast<uint8_t>(i * 7 + 100);
      std::vector<uint8_t> theirs(keySize);
      char digest[] = "SHA1";
      char info[] = "ss-subkey";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string("digest", digest, 0),
          OSSL_PARAM_construct_octet_string("key", key.data(), key.size()),
          OSSL_PARAM_construct_octet_string("salt", salt.data(), salt.size()),
          OSSL_PARAM_construct_octet_string("info", info, sizeof info - 1),
          OSSL_PARAM_construct_end(),
      };
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      ASSERT_EQ(EVP_KDF_derive(ctx, theirs.data(), theirs.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EXPECT_EQ(Hex(Subkey(key, salt)), Hex(theirs)) << keySize << "/" << saltSize;
      // The digest library's path too, which CPUs without the SHA extensions take.
      std::vector<uint8_t> portable(keySize);
      SubkeyIntoPortable(key, salt, portable);
      EXPECT_EQ(Hex(portable), Hex(theirs)) << keySize << "/" << saltSize;
    }
  }
  EVP_KDF_free(kdf);
}

// Datagrams are sealed and opened on contexts the thread keeps and re-keys:
// every AEAD method's datagram equals the construction by the connection's
// AEAD (subkey of the salt, all-zero nonce), in place too, and a datagram
// that fails to open leaves the next one unharmed.
TEST(AeadPacketTest, DatagramsEqualTheConnectionConstruction) {
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "aes-128-ccm", "chacha8-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    auto cipher = Aead(method, "datagram pw");
    auto other = Aead(method, "another pw");
    const size_t salt = cipher->SaltSize();
    // Around the 16-byte block and the eight-block stride of the AES datagram path.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{128}, size_t{143}, size_t{1500}}) {
      const std::string msg = Pattern(n);
      std::vector<uint8_t> pkt(salt + n + kTagSize);
      std::memcpy(pkt.data() + salt, msg.data(), n);
      auto packed = Pack(pkt, std::span<const uint8_t>(pkt.data() + salt, n), *cipher);
      ASSERT_TRUE(packed.ok());
      auto aead = std::move(*cipher->Decrypter(std::span(pkt.data(), salt)));
      const std::vector<uint8_t> zero(aead->NonceSize(), 0);
      std::vector<uint8_t> plain(n + 1);
      ASSERT_TRUE(aead->Open(plain.data(), zero, std::span(pkt).subspan(salt)));
      EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(n)), msg);

      std::vector<uint8_t> refused(pkt), dst(n + 1);
      EXPECT_TRUE(Is(Unpack(dst, refused, *other).error(), ErrAuthFailed));
      auto opened = Unpack(std::span(pkt).subspan(salt), pkt, *cipher);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      EXPECT_EQ(std::string(opened->begin(), opened->end()), msg);
    }
  }
}

TEST(StreamCipherTest, RoundTripIVAndDamage) {
  IoThreads io;
  for (const char* method : {"rc4-md5", "aes-128-ctr", "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20"}) {
    auto c = PickCipher(method, {}, "secret");
    ASSERT_TRUE(c.ok());
    const size_t iv = c->Stream()->IVSize();
    const std::string data = Pattern(70000);
    std::string raw = io.Run([&]() -> awaitable<std::string> {
      auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
      auto conn = std::make_shared<StreamCipherConn>(client, c->Stream());
      auto first = conn->ObtainWriteIV();
      auto again = conn->ObtainWriteIV();
      EXPECT_EQ(*first, *again);
      co_await conn->Write(Bytes(data.substr(0, 5000)));
      // The rest in the other ways a relay hands bytes over (in place once
      // the direction has started).
      EXPECT_FALSE(co_await Hand(*conn, data.substr(5000, 30000), Handed::kHeadroom));
      EXPECT_FALSE(co_await Hand(*conn, data.substr(35000, 30000), Handed::kView));
      EXPECT_FALSE(co_await Hand(*conn, data.substr(65000), Handed::kWrite));
      conn->CloseWrite();
      std::string out = co_await ReadAll(server);
      EXPECT_EQ(out.substr(0, iv), std::string(first->begin(), first->end())) << method;
      client->Close();
      server->Close();
      co_return out;
    }());
    ASSERT_EQ(raw.size(), iv + data.size()) << method;
    auto decode = [&](std::string bytes, size_t bufSize) {
      return io.Run([&, bytes, bufSize]() -> awaitable<Decoded> {
        auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
        co_await client->Write(Bytes(bytes));
        client->CloseWrite();
        auto conn = c->StreamConn(server);
        Decoded d;
        std::vector<uint8_t> buf(bufSize);
        for (;;) {
          IOResult r = co_await conn->Read(buf);
          d.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (r.err) {
            d.err = r.err;
            break;
          }
        }
        client->Close();
        server->Close();
        co_return d;
      }());
    };
    for (size_t bufSize : {size_t{7}, size_t{65536}}) {
      Decoded d = decode(raw, bufSize);
      EXPECT_EQ(d.data, data) << method << " " << bufSize;
      EXPECT_TRUE(Is(d.err, ErrEOF));
    }
    // A peer that stops inside the IV: the first read ends unexpectedly.
    Decoded cut = decode(raw.substr(0, iv - 1), 100);
    EXPECT_TRUE(Is(cut.err, ErrUnexpectedEOF)) << method << ": " << cut.err.Text();
    EXPECT_EQ(cut.data, "");
    // Another password decodes to other bytes, without an error.
    Decoded wrong = [&] {
      auto other = PickCipher(method, {}, "other");
      auto saved = c;
      c = other;
      Decoded d = decode(raw, 65536);
      c = saved;
      return d;
    }();
    EXPECT_EQ(wrong.data.size(), data.size());
    EXPECT_NE(wrong.data, data);

    // Datagrams: exactly an IV opens to nothing, less is "short packet".
    std::vector<uint8_t> pkt(65536);
    auto packed = c->SealPacket(pkt, Bytes("dgram"));
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(packed->size(), iv + 5);
    std::vector<uint8_t> copy(packed->begin(), packed->end());
    auto opened = c->OpenPacket(copy);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "dgram");
    std::vector<uint8_t> ivOnly(copy.begin(), copy.begin() + iv);
    EXPECT_TRUE(c->OpenPacket(ivOnly).ok() && c->OpenPacket(ivOnly)->empty());
    std::vector<uint8_t> shorter(copy.begin(), copy.begin() + iv - 1);
    EXPECT_TRUE(Is(c->OpenPacket(shorter).error(), ErrShortPacket));
  }
}

TEST(StreamCipherTest, RC4MD5KeyIsMD5OfKeyAndIV) {
  auto c = PickCipher("rc4-md5", {}, "secret");
  std::vector<uint8_t> iv(16, 3);
  auto ks = c->Stream()->Encrypter(iv);
  std::vector<uint8_t> zero(8, 0), out(8);
  ks->XOR(out.data(), zero.data(), zero.size());
  std::vector<uint8_t> input(c->Stream()->Key());
  input.insert(input.end(), iv.begin(), iv.end());
  // MD5(key || IV), computed as the key derivation does for one block.
  std::string keyAndIV(input.begin(), input.end());
  std::vector<uint8_t> rc4Key = Kdf(keyAndIV, 16);
  RC4 ref(rc4Key);
  std::vector<uint8_t> want(8);
  ref.XOR(want.data(), zero.data(), zero.size());
  EXPECT_EQ(out, want);
}

// The XChaCha20 stream method's key stream is libsodium's crypto_stream_xchacha20,
// also when it is drawn in pieces that end inside a block.
TEST(StreamCipherTest, XChaCha20EqualsLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto c = PickCipher("xchacha20", {}, "secret");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->Stream()->IVSize(), 24u);
  std::vector<uint8_t> iv(24);
  for (size_t i = 0; i < iv.size(); i++) iv[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string msg = Pattern(5000);
  std::vector<uint8_t> want(msg.size());
  crypto_stream_xchacha20_xor(want.data(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), iv.data(),
                              c->Stream()->Key().data());
  auto ks = c->Stream()->Encrypter(iv);
  std::vector<uint8_t> got(msg.size());
  for (size_t off = 0, step = 1; off < msg.size(); off += step, step = step * 3 + 1) {
    const size_t n = std::min(step, msg.size() - off);
    ks->XOR(got.data() + off, reinterpret_cast<const uint8_t*>(msg.data()) + off, n);
    step = n;
  }
  EXPECT_EQ(got, want);
}

// "xchacha8-ietf-poly1305" keeps twenty rounds: its datagrams open under
// "xchacha20-ietf-poly1305" with the same password. "chacha8-ietf-poly1305"
// runs eight, so its datagrams open only under itself.
TEST(AeadPacketTest, ChaCha8MethodsAndTheirRounds) {
  struct Case {
    const char *sealer, *opener;
    bool opens;
  } cases[] = {
      {"xchacha8-ietf-poly1305", "xchacha20-ietf-poly1305", true},
      {"xchacha20-ietf-poly1305", "xchacha8-ietf-poly1305", true},
      {"chacha8-ietf-poly1305", "chacha8-ietf-poly1305", true},
      {"chacha8-ietf-poly1305", "chacha20-ietf-poly1305", false},
      {"chacha20-ietf-poly1305", "chacha8-ietf-poly1305", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.sealer) + " -> " + k.opener);
    auto sealer = PickCipher(k.sealer, {}, "pw");
    auto opener = PickCipher(k.opener, {}, "pw");
    ASSERT_TRUE(sealer.ok() && opener.ok());
    std::vector<uint8_t> buf(65536);
    for (size_t n : {size_t{0}, size_t{63}, size_t{64}, size_t{1500}}) {
      const std::string msg = Pattern(n);
      auto sealed = sealer->SealPacket(buf, Bytes(msg));
      ASSERT_TRUE(sealed.ok());
      std::vector<uint8_t> pkt(sealed->begin(), sealed->end());
      auto opened = opener->OpenPacket(pkt);
      EXPECT_EQ(opened.ok(), k.opens) << n;
      if (opened.ok()) {
        EXPECT_EQ(std::string(opened->begin(), opened->end()), msg);
      }
    }
  }
}

TEST(DummyTest, StreamPassesThrough) {
  auto c = PickCipher("dummy", {}, "");
  ASSERT_TRUE(c.ok());
  IoThreads io;
  io.Run([&]() -> awaitable<void> {
    auto [a, b] = co_await TcpPair(co_await asio::this_coro::executor);
    EXPECT_EQ(c->StreamConn(a), a);
    a->Close();
    b->Close();
  }());
}

// Against shadowsocks-libev's ss-server: our client stream and datagrams reach
// a TCP and a UDP echo behind it, for each AEAD method both speak.
class SsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ss-server") || !std::filesystem::exists("/usr/bin/socat")) {
      GTEST_SKIP() << "ss-server or socat is not installed";
    }
  }
};

awaitable<std::string> TcpThrough(uint16_t ssPort, Cipher cipher, uint16_t echoPort,
                                  std::string payload, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await network::DialTCP(ex, {asio::ip::make_address("127.0.0.1"), ssPort});
  EXPECT_TRUE(dialed.ok());
  if (!dialed.ok()) co_return "";
  ConnPtr conn = cipher.StreamConn(*dialed);
  conn->SetReadDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() + patience));
  auto addr = socks5::ParseAddr("127.0.0.1:" + std::to_string(echoPort));
  std::string first(reinterpret_cast<const char*>(addr.Bytes().data()), addr.Bytes().size());
  auto writer = [](ConnPtr c, std::string first, std::string payload) -> awaitable<void> {
    IOResult r = co_await c->Write(Bytes(first + payload.substr(0, 100)));
    EXPECT_FALSE(r.err);
    r = co_await c->Write(Bytes(payload.substr(100)));
    EXPECT_FALSE(r.err);
  };
  co_await writer(conn, first, payload);
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < payload.size()) {
    IOResult r = co_await conn->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  conn->Close();
  co_return got;
}

TEST_F(SsServerTest, TcpAndUdpThroughSsServer) {
  uint16_t echoPort = network::testing::FreeLoopbackPort();
  testsupport::Child echo({"socat", "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
                          {.quiet = true});
  ASSERT_TRUE(echo.WaitListening(echoPort));
  uint16_t udpEchoPort = network::testing::FreeLoopbackPort(SOCK_DGRAM);
  testsupport::Child uecho({"socat", "UDP-RECVFROM:" + std::to_string(udpEchoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"},
                           {.quiet = true});
  IoThreads io;
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "rc4-md5",
                             "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                             "chacha20", "chacha20-ietf"}) {
    uint16_t ssPort = network::testing::FreeLoopbackPort();
    testsupport::Child ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "p@ss word", "-m", method, "-u"},
                          {.quiet = true});
    ASSERT_TRUE(ss.WaitListening(ssPort)) << method;
    auto cipher = *PickCipher(method, {}, "p@ss word");
    const std::string payload = Pattern(1 << 20);
    EXPECT_EQ(io.Run(TcpThrough(ssPort, cipher, echoPort, payload)) == payload, true) << method;

    if (cipher.Aead()) {
      // The wrong password: ss-server holds the connection without an answer
      // (it does not tell a prober anything), so nothing is ever delivered.
      auto wrong = *PickCipher(method, {}, "not it");
      std::string got = io.Run(TcpThrough(ssPort, wrong, echoPort, Pattern(1000), std::chrono::milliseconds(300)));
      EXPECT_EQ(got, "") << method;
    }

    // UDP: one datagram with the address in front, answered from the echo.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = network::testing::LoopbackAddress(ssPort);
    auto addr = socks5::ParseAddr("127.0.0.1:" + std::to_string(udpEchoPort));
    std::vector<uint8_t> plain(addr.Bytes().begin(), addr.Bytes().end());
    std::string msg = std::string("ping over ") + method;
    plain.insert(plain.end(), msg.begin(), msg.end());
    std::vector<uint8_t> pkt(65536);
    auto packed = cipher.SealPacket(pkt, plain);
    ASSERT_TRUE(packed.ok());
    std::string answer;
    for (int attempt = 0; attempt < 5 && answer.empty(); attempt++) {
      ::sendto(fd, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::vector<uint8_t> in(65536);
      tv = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n <= 0) continue;
      std::vector<uint8_t> out(65536);
      auto opened = cipher.OpenPacket(std::span(in.data(), static_cast<size_t>(n)));
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      auto rest = socks5::SplitAddr(*opened);
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(socks5::AddrString(rest), "127.0.0.1:" + std::to_string(udpEchoPort));
      answer.assign(opened->begin() + rest.size(), opened->end());
    }
    ::close(fd);
    EXPECT_EQ(answer, msg) << method;
  }
}

}  // namespace
}  // namespace core::shadowsocks

namespace core::shadowsocks {
namespace {

// Holds back the rest of the next write, after its first `first` bytes (all of
// it for 0), until the flag `go` is up.
class SplitWrite final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  std::optional<size_t> first;
  std::atomic<bool> go{false};
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    const std::optional<size_t> cut = std::exchange(first, std::nullopt);
    if (!cut || *cut >= p.size()) co_return co_await conn_->Write(p);
    const size_t n = *cut;
    IOResult r{0, Error()};
    if (n) r = co_await conn_->Write(p.first(n));
    if (r.err) co_return r;
    while (!go.load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    IOResult rest = co_await conn_->Write(p.subspan(n));
    co_return IOResult{n + rest.n, rest.err};
  }
};

// A read deadline that passes while a chunk is half in (its length or its
// body), or before any byte of it, fails that read alone: the stream goes on
// whole once the rest arrives.
TEST(AeadStreamTest, DeadlineInsideAChunkLosesNothing) {
  IoThreads io;
  const std::string request("\x01\x7f\x00\x00\x01\x00\x50", 7);
  const std::string body = Pattern(5000);
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    for (size_t into : {size_t{0}, size_t{5}, size_t{100}}) {
      SCOPED_TRACE(std::string(method) + " cut " + std::to_string(into));
      auto c = *PickCipher(method, {}, "secret");
      io.Run([&]() -> awaitable<void> {
        auto [client, server] = co_await TcpPair(co_await asio::this_coro::executor);
        auto split = std::make_shared<SplitWrite>(client);
        ConnPtr out = c.ClientStreamConn(split, std::vector<uint8_t>(request.begin(), request.end()));
        ConnPtr in = c.StreamConn(server);
        co_await out->Write(Bytes("first"));  // salt, request and "first"
        std::vector<uint8_t> got(64);
        IOResult r = co_await network::ReadFull(*in, std::span(got.data(), request.size() + 5));
        EXPECT_FALSE(r.err);
        split->first = into;
        auto writer = std::make_shared<std::atomic<bool>>(false);
        runtime::Spawn([out, body, writer]() -> awaitable<void> {
          co_await out->Write(Bytes(body));
          writer->store(true);
        });
        in->SetReadDeadline(clock::Now() + std::chrono::milliseconds(150));
        std::vector<uint8_t> b(65536);
        IOResult cut = co_await in->Read(b);
        EXPECT_TRUE(Is(cut.err, ErrDeadlineExceeded)) << cut.err.Text() << " " << cut.n;
        std::string rest(reinterpret_cast<const char*>(b.data()), cut.n);
        in->SetReadDeadline(clock::Now() + std::chrono::seconds(5));  // a lost stream fails, never hangs
        split->go = true;
        while (rest.size() < body.size()) {
          IOResult m = co_await in->Read(b);
          rest.append(reinterpret_cast<const char*>(b.data()), m.n);
          if (m.err) {
            ADD_FAILURE() << m.err.Text();
            break;
          }
        }
        EXPECT_TRUE(rest == body) << rest.size();
        client->Close();
        server->Close();
      }());
    }
  }
}

}  // namespace
}  // namespace core::shadowsocks
