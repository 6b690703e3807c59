/*
 * Checks the client and server sides of ECH setup against bytes built by hand, so that the code
 * under test is not used to make its own input. Small helpers nest the layers: a configuration
 * goes into a key body, and that into PEM. The client tests run the coroutine to its end on a
 * private io_context. The key file tests work in a temporary home folder and check exact error
 * texts, including that key material stays out of them, before the last one replaces a watched
 * file.
 */
#include "core/component/ech/ech.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/component/ca/catest/catest.h"
#include "core/component/ca/paths.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/constant/path.h"

namespace core::ech {
namespace {

namespace asio = boost::asio;

std::string U16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// One configuration with a single cipher suite and a filler public key, which nothing here uses as
// a real key. The body is 47 bytes plus the name, so "a" gives 48, or 52 with the version and
// length in front.
std::string EchConfig(const std::string& publicName) {
  std::string b = std::string("\x05") + U16(0x20) + U16(32) + std::string(32, 'p') + U16(4) + U16(1) + U16(1);
  b += static_cast<char>(0);
  b += static_cast<char>(publicName.size()) + publicName + U16(0);
  return U16(0xfe0d) + U16(b.size()) + b;
}

std::string Body(const std::string& priv, const std::string& config) {
  return U16(priv.size()) + priv + U16(config.size()) + config;
}

std::string Pem(const std::string& type, const std::string& body) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, which the
  // resize then drops. A body of 88 bytes needs 30 groups, so 121 bytes are set aside and 120
  // kept.
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

using catest::Base64Lines;

const std::string kPriv1(32, '\x11');
const std::string kPriv2(32, '\x22');

Error RunClientHandle(std::shared_ptr<const Config> cfg, std::shared_ptr<ca::TLSConfig> tls) {
  asio::io_context io;
  Error out;
  // Capturing by reference works because io.run() returns only when the coroutine has no work
  // left, while these locals are still in scope.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await ClientHandle(cfg, Background(), tls); }, asio::detached);
  io.run();
  return out;
}

std::shared_ptr<Config> Fixed(std::string list, std::string* askedFor = nullptr) {
  auto c = std::make_shared<Config>();
  // The coroutine reads `list` and `askedFor` from the closure, so the Config must outlive the
  // call; ClientHandle holds a shared pointer to it throughout. `askedFor` has to stay valid for
  // as long.
  c->GetEncryptedClientHelloConfigList = [list, askedFor](Context, std::string name) -> asio::awaitable<Result<std::string>> {
    if (askedFor) *askedFor = name;
    co_return list;
  };
  return c;
}

TEST(EchClientTest, ClientHandleInstallsTheListAndRaisesVersions) {
  const std::string list = U16(EchConfig("pub").size()) + EchConfig("pub");
  // The cases cover a low minimum with no maximum, two unset bounds that must stay unset, two low
  // bounds that both rise, and bounds already at TLS 1.3.
  struct Case {
    uint16_t min, max, wantMin, wantMax;
  } cases[] = {{ca::kVersionTLS12, 0, ca::kVersionTLS13, 0},
               {0, 0, 0, 0},
               {ca::kVersionTLS10, ca::kVersionTLS12, ca::kVersionTLS13, ca::kVersionTLS13},
               {ca::kVersionTLS13, ca::kVersionTLS13, ca::kVersionTLS13, ca::kVersionTLS13}};
  for (const Case& c : cases) {
    auto tls = std::make_shared<ca::TLSConfig>();
    tls->ServerName = "secret.example";
    tls->MinVersion = c.min;
    tls->MaxVersion = c.max;
    std::string asked;
    ASSERT_FALSE(RunClientHandle(Fixed(list, &asked), tls));
    EXPECT_EQ(asked, "secret.example");
    EXPECT_EQ(tls->EncryptedClientHelloConfigList, list);
    EXPECT_EQ(tls->MinVersion, c.wantMin);
    EXPECT_EQ(tls->MaxVersion, c.wantMax);
    // This TLS client cannot encrypt the ClientHello: the handshake is refused
    // before anything is sent rather than made with the name in the clear.
    auto ssl = ca::NewClientSSL(tls);
    ASSERT_FALSE(ssl.ok());
    EXPECT_TRUE(Is(ssl.error(), ca::ErrECHUnsupported));
  }
}

TEST(EchClientTest, AbsentConfigAndFailingSource) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->MinVersion = ca::kVersionTLS12;
  EXPECT_FALSE(RunClientHandle(nullptr, tls));
  EXPECT_EQ(tls->MinVersion, ca::kVersionTLS12);

  auto failing = std::make_shared<Config>();
  const Error boom = Error::New("no HTTPS record");
  failing->GetEncryptedClientHelloConfigList = [boom](Context, std::string) -> asio::awaitable<Result<std::string>> {
    co_return boom;
  };
  // The same `tls` is used again, so its TLS 1.2 minimum and empty list show that a failed lookup
  // changes nothing.
  Error err = RunClientHandle(failing, tls);
  EXPECT_EQ(err.Text(), "resolve ECH config error: no HTTPS record");
  // The added prefix must still wrap the source's error, so that callers can match the original.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_TRUE(tls->EncryptedClientHelloConfigList.empty());
  EXPECT_EQ(tls->MinVersion, ca::kVersionTLS12);
}

TEST(EchKeysTest, ReadECHKeys) {
  const std::string one = Body(kPriv1, EchConfig("a"));
  const std::string two = one + Body(kPriv2, EchConfig("b"));
  auto keys = ReadECHKeys(Pem("ECH KEYS", two));
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].PrivateKey, kPriv1);
  EXPECT_EQ((*keys)[1].Config, EchConfig("b"));
  EXPECT_FALSE((*keys)[1].SendAsRetry);
  // The parser takes a list, so the configuration gets a 2-byte total length in front.
  auto parsed = echparser::ParseECHConfigList(U16((*keys)[1].Config.size()) + (*keys)[1].Config);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)[0].PublicName, "b");

  // The first five fail as PEM: a second block, trailing text, a wrong type, no block, no text.
  // The others decode but break inside the body, such as a configuration declared as 200 bytes
  // where 52 follow, or a last single byte that cannot hold a length.
  struct Case {
    std::string pem, want;
  } cases[] = {
      {Pem("ECH KEYS", one) + Pem("ECH KEYS", one), "invalid ECH keys pem"},
      {Pem("ECH KEYS", one) + "trailing", "invalid ECH keys pem"},
      {Pem("ECH KEY", one), "invalid ECH keys pem"},
      {"no pem at all", "invalid ECH keys pem"},
      {"", "invalid ECH keys pem"},
      {Pem("ECH KEYS", ""), "parse ECH keys: empty ECH keys"},
      {Pem("ECH KEYS", U16(32) + kPriv1 + U16(200) + EchConfig("a")), "parse ECH keys: error parsing config"},
      {Pem("ECH KEYS", one + U16(32) + kPriv1), "parse ECH keys: error parsing config"},
      {Pem("ECH KEYS", U16(40) + kPriv1), "parse ECH keys: error parsing private key"},
      {Pem("ECH KEYS", one + "\x01"), "parse ECH keys: error parsing private key"},
  };
  for (const Case& c : cases) {
    auto r = ReadECHKeys(c.pem);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(UnmarshalECHKeys("").error().Text(), "empty ECH keys");
}

class EchKeyFileTest : public ::testing::Test {
 protected:
  catest::TempHome temp_{"echkeys"};
  // Must stay below temp_, since members are initialised in the order they are declared.
  const std::string home_ = temp_.path();
};

TEST_F(EchKeyFileTest, InlineKeys) {
  ca::ServerTLSConfig cfg;
  ASSERT_FALSE(LoadECHKey("", cfg));
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
  ASSERT_FALSE(LoadECHKey(Pem("ECH KEYS", Body(kPriv1, EchConfig("a"))), cfg));
  ASSERT_TRUE(cfg.GetEncryptedClientHelloKeys);
  auto keys = cfg.GetEncryptedClientHelloKeys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ((*keys)[0].PrivateKey, kPriv1);
}

TEST_F(EchKeyFileTest, BrokenInlineKeysAreNotTriedAsAPathNorEchoed) {
  const std::string pem = Pem("ECH KEYS", U16(32) + kPriv1 + U16(200) + EchConfig("a"));
  ca::ServerTLSConfig cfg;
  Error err = LoadECHKey(pem, cfg);
  EXPECT_EQ(err.Text(),
            "parse ECH keys failed, maybe format error:parse ECH keys: error parsing config, or path error: ECH key "
            "is inline PEM, not a path");
  for (const auto& line : Base64Lines(pem)) EXPECT_EQ(err.Text().find(line), std::string::npos);
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
  // A damaged body line is not echoed either.
  std::string damaged = Pem("ECH KEYS", Body(kPriv1, EchConfig("a")));
  // The BEGIN line takes 25 characters with its line break, so index 30 is the sixth character of
  // the first base64 line. A '*' there makes the decoding fail, so the error concerns the PEM and
  // not the key entries.
  damaged[30] = '*';
  err = LoadECHKey(damaged, cfg);
  EXPECT_EQ(err.Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ECH key is inline PEM, not "
            "a path");
}

TEST_F(EchKeyFileTest, AOneLineKeyGivenAsAPathIsNeverQuoted) {
  std::string oneLine;
  for (const auto& line : Base64Lines(Pem("ECH KEYS", Body(kPriv1, EchConfig("a"))))) oneLine += line;
  const std::string fmt = "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ";
  // The first key resolves to a name under the home folder that cannot be read; the leading slash
  // makes the second an absolute path, refused before any read. Each branch has its own wording
  // that hides the text.
  struct Case {
    std::string key, want;
  } cases[] = {
      {oneLine, fmt + "the ECH key is not PEM, and as a file name it names no usable file"},
      {"/" + oneLine, fmt + "the ECH key is not PEM, and as a file name it is outside the safe paths"},
  };
  for (const Case& c : cases) {
    ca::ServerTLSConfig cfg;
    Error err = LoadECHKey(c.key, cfg);
    EXPECT_EQ(err.Text(), c.want);
    // Looking for 16-character pieces also catches an error that quotes only part of the key.
    for (size_t i = 0; i + 16 <= oneLine.size(); i += 16) {
      ASSERT_EQ(err.Text().find(oneLine.substr(i, 16)), std::string::npos) << "key material in: " << err.Text();
    }
    EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
  }
}

TEST_F(EchKeyFileTest, PathErrors) {
  ca::ServerTLSConfig cfg;
  EXPECT_EQ(LoadECHKey("/etc/ech.pem", cfg).Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: " +
                ca::NotSafePathError("/etc/ech.pem").String());
  EXPECT_EQ(LoadECHKey("ech.pem", cfg).Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open " + home_ +
                "/ech.pem: no such file or directory");
  // Now the path is good and the file is read, but its content is not PEM, so both halves of the
  // error have the same text: one for the argument, one for the file.
  catest::WriteFile(home_ + "/ech.pem", "not keys");
  EXPECT_EQ(LoadECHKey("ech.pem", cfg).Text(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: invalid ECH keys pem");
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
}

TEST_F(EchKeyFileTest, WatchedFileReloads) {
  catest::WriteFile(home_ + "/ech.pem", Pem("ECH KEYS", Body(kPriv1, EchConfig("a"))));
  catest::Reloads reloads;
  // Declared after `reloads` so that it is destroyed first: dropping the getter withdraws the hook
  // while the object behind it still exists.
  ca::ServerTLSConfig cfg;
  ASSERT_FALSE(LoadECHKey("ech.pem", cfg, reloads.Hook()));
  EXPECT_EQ((*cfg.GetEncryptedClientHelloKeys())[0].PrivateKey, kPriv1);

  // Writing aside and renaming puts the new file in place in one step, so no reload can read a
  // half-written one.
  catest::WriteFile(home_ + "/ech.tmp", Pem("ECH KEYS", Body(kPriv2, EchConfig("b"))));
  std::filesystem::rename(home_ + "/ech.tmp", home_ + "/ech.pem");
  // The getter goes on returning the first keys until the reload has run, so the test has to wait
  // before comparing.
  ASSERT_TRUE(reloads.WaitForOutcome(true));
  EXPECT_EQ((*cfg.GetEncryptedClientHelloKeys())[0].PrivateKey, kPriv2);

  // An empty file fails to parse, and the second keys must stay in force.
  catest::WriteFile(home_ + "/ech.pem", "");
  ASSERT_TRUE(reloads.WaitForOutcome(false));
  EXPECT_EQ((*cfg.GetEncryptedClientHelloKeys())[0].PrivateKey, kPriv2);
}

}  // namespace
}  // namespace core::ech
