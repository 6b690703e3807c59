/*
 * Turns ECH key text into keys for a TLS server, creates and writes such keys, and puts an ECH
 * configuration list into a client's TLS settings. Key text passes through the PEM and base64
 * decoders into length-prefixed pairs, which LoadECHKey puts behind a getter on the server
 * configuration. Keys from a file live in a shared KeySource, where a watcher callback swaps the
 * key vector under a lock and the getter copies it out. The writers build the same big-endian
 * layout that the readers take apart.
 */
#include "core/component/ech/ech.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <shared_mutex>

#include "core/common/fswatch/fswatch.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/paths.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/component/hpke/hpke.h"

namespace core::ech {
namespace {

using Keys = std::vector<ca::EncryptedClientHelloKey>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64 with line breaks and white space between groups, padding optional at the end.
bool DecodeBase64(std::string_view s, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    int v = utils::Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Four characters carry three bytes, so a valid end leaves 0, 2 or 4 spare bits. "QUI" holds 18
  // bits, which makes two bytes with 2 to spare; a lone "Q" leaves 6 bits that fill no byte and is
  // refused.
  return pad <= 2 && bits < 6;
}

// The first PEM block of `text`: its type, body and what follows its END line.
bool DecodePEM(std::string_view text, std::string& type, std::string& body, std::string_view& rest) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = text.find(kBegin);
  // Only the first marker counts, and it must open a line; one in mid-line fails the whole text
  // even if a proper block follows.
  if (b == std::string_view::npos || (b > 0 && text[b - 1] != '\n')) return false;
  size_t typeEnd = text.find("-----", b + kBegin.size());
  if (typeEnd == std::string_view::npos) return false;
  type = std::string(text.substr(b + kBegin.size(), typeEnd - b - kBegin.size()));
  size_t bodyStart = text.find('\n', typeEnd);
  if (bodyStart == std::string_view::npos) return false;
  const std::string end = "-----END " + type + "-----";
  size_t e = text.find(end, bodyStart);
  if (e == std::string_view::npos) return false;
  // The END marker begins with a dash, so it lies after the line break at bodyStart and this
  // length cannot wrap below zero. An empty block gives 0.
  if (!DecodeBase64(text.substr(bodyStart + 1, e - bodyStart - 1), body)) {
    OPENSSL_cleanse(body.data(), body.size());
    return false;
  }
  rest = text.substr(e + end.size());
  return true;
}

// A key source: the keys in force, replaced whole by a reload.
struct KeySource {
  explicit KeySource(ca::ReloadHook hook) : onReload(std::move(hook)) {}
  std::string path;
  fswatch::WithdrawableHook<const Error&> onReload;
  std::shared_mutex mu;
  std::shared_ptr<const Keys> current;
  std::shared_ptr<fswatch::Watcher> watcher;
  ~KeySource() {
    if (watcher) watcher->Close();
  }
};

// Held by every copy of the key getter: when the last goes, the watcher stops and the
// hook is withdrawn after any running call.
struct KeySourceOwner {
  std::shared_ptr<KeySource> source;
  ~KeySourceOwner() {
    // A running watcher callback can keep the source alive through its own strong reference, so
    // shutdown hangs on the owner instead of waiting for ~KeySource.
    if (source->watcher) source->watcher->Close();
    source->onReload.Withdraw();
  }
};

Result<Keys> ReadKeyFile(const std::string& path) {
  auto content = ca::ReadSmallFile(path);
  if (!content.ok()) return content.error();
  auto keys = ReadECHKeys(*content);
  OPENSSL_cleanse(content->data(), content->size());
  return keys;
}

}  // namespace

boost::asio::awaitable<Error> ClientHandle(std::shared_ptr<const Config> config, Context ctx,
                                          std::shared_ptr<ca::TLSConfig> tls) {
  if (!config) co_return Error();
  if (!config->GetEncryptedClientHelloConfigList) co_return Error::New("resolve ECH config error: no source");
  auto list = co_await config->GetEncryptedClientHelloConfigList(std::move(ctx), tls->ServerName);
  if (!list.ok()) co_return Errorf("resolve ECH config error: %w", list.error());
  tls->EncryptedClientHelloConfigList = std::move(*list);
  // A bound of zero counts as not set and stays zero. Both bounds are raised, because lifting only
  // the minimum of a TLS 1.0 to 1.2 range would leave it above the maximum.
  if (tls->MinVersion != 0 && tls->MinVersion < ca::kVersionTLS13) tls->MinVersion = ca::kVersionTLS13;
  if (tls->MaxVersion != 0 && tls->MaxVersion < ca::kVersionTLS13) tls->MaxVersion = ca::kVersionTLS13;
  co_return Error();
}

Result<Keys> UnmarshalECHKeys(std::string_view body) {
  if (body.empty()) return Error::New("empty ECH keys");
  Keys keys;
  // Takes a 2-byte length and that many bytes off the front of `body`: after 00 20 it yields a
  // view of 32 bytes and moves on by 34. On failure `body` stays where it was. Checking for 2
  // bytes first keeps the subtraction from wrapping.
  auto prefixed = [&body](std::string_view& out) {
    if (body.size() < 2) return false;
    size_t n = static_cast<size_t>(static_cast<uint8_t>(body[0])) << 8 | static_cast<uint8_t>(body[1]);
    if (body.size() - 2 < n) return false;
    out = body.substr(2, n);
    body.remove_prefix(2 + n);
    return true;
  };
  while (!body.empty()) {
    std::string_view priv, config;
    if (!prefixed(priv)) return Error::New("error parsing private key");
    if (!prefixed(config)) return Error::New("error parsing config");
    // The body carries the private key first, while the struct takes the configuration first.
    keys.push_back({std::string(config), std::string(priv), false});
  }
  return keys;
}

Result<Keys> ReadECHKeys(std::string_view pem) {
  std::string type, body;
  std::string_view rest;
  if (!DecodePEM(pem, type, body, rest) || type != "ECH KEYS") return Error::New("invalid ECH keys pem");
  for (char c : rest) {
    if (!IsSpace(c)) {
      OPENSSL_cleanse(body.data(), body.size());
      return Error::New("invalid ECH keys pem");
    }
  }
  auto keys = UnmarshalECHKeys(body);
  OPENSSL_cleanse(body.data(), body.size());
  if (!keys.ok()) return Errorf("parse ECH keys: %w", keys.error());
  return keys;
}

Error LoadECHKey(std::string_view key, ca::ServerTLSConfig& config, ca::ReloadHook onReload) {
  if (key.empty()) return {};
  auto inlineKeys = ReadECHKeys(key);
  if (inlineKeys.ok()) {
    auto keys = std::make_shared<const Keys>(std::move(*inlineKeys));
    config.GetEncryptedClientHelloKeys = [keys]() -> Result<Keys> { return *keys; };
    return {};
  }
  const Error formatErr = inlineKeys.error();
  Error pathErr;
  std::string path;
  Result<Keys> loaded = Error::New("not loaded");
  if (ca::LooksInline(key)) {
    // Never read key material as a path: its text would end up in the error.
    pathErr = Error::New("ECH key is inline PEM, not a path");
  } else if (path = ca::ResolvePath(key); !ca::IsSafePath(path)) {
    // A one-line text that may be the key itself is never quoted.
    pathErr = ca::MayBeKeyMaterial(key) ? ca::HiddenPathError("the ECH key", true) : ca::NotSafePathError(path);
  } else {
    loaded = ReadKeyFile(path);
    if (!loaded.ok()) pathErr = ca::MayBeKeyMaterial(key) ? ca::HiddenPathError("the ECH key", false) : loaded.error();
  }
  if (pathErr) {
    return Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s", formatErr.Text(),
                  pathErr.Text());
  }
  auto source = std::make_shared<KeySource>(std::move(onReload));
  source->path = path;
  source->current = std::make_shared<const Keys>(std::move(*loaded));
  // The source owns the watcher and the watcher owns this callback, so a strong pointer here would
  // form a cycle and neither would ever be destroyed.
  std::weak_ptr<KeySource> weak = source;
  auto watcher = fswatch::Watcher::Start({path}, [weak](const std::string&) {
    auto s = weak.lock();
    if (!s) return;
    Error err;
    {
      std::unique_lock lock(s->mu);
      auto next = ReadKeyFile(s->path);
      if (next.ok()) {
        s->current = std::make_shared<const Keys>(std::move(*next));
      } else {
        err = next.error();
      }
    }
    // Runs after the lock is released, so a hook that calls the key getter does not deadlock. An
    // empty error reports a successful reload.
    s->onReload(err);
  });
  // A watcher that does not start is no error: the keys already read are served, without reloads.
  if (watcher.ok()) source->watcher = *watcher;
  auto owner = std::make_shared<KeySourceOwner>();
  owner->source = source;
  // Returns a copy made under the shared lock, so a later reload does not change keys a caller
  // already holds. Capturing the owner ties the watcher's life to the getter's copies.
  config.GetEncryptedClientHelloKeys = [owner]() -> Result<Keys> {
    std::shared_lock lock(owner->source->mu);
    return *owner->source->current;
  };
  return {};
}

namespace {
void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
}  // namespace

Result<ca::EncryptedClientHelloKey> GenerateECHKey(std::string_view publicName) {
  if (publicName.empty() || publicName.size() > 255) return Error::New("ECH public name must be 1 to 255 bytes");
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  if (!kp.ok()) return kp.error();
  uint8_t id = 0;
  if (RAND_bytes(&id, 1) != 1) return Error::New("no random bytes");
  std::string body;
  body.push_back(static_cast<char>(id));
  PutU16(body, hpke::kKemX25519HkdfSha256);
  PutU16(body, kp->publicKey.size());
  body.append(kp->publicKey.begin(), kp->publicKey.end());
  // Three suites of 4 bytes each; this must change along with the list below.
  PutU16(body, 3 * 4);
  for (uint16_t aead : {hpke::kAeadAes128Gcm, hpke::kAeadAes256Gcm, hpke::kAeadChaCha20Poly1305}) {
    PutU16(body, hpke::kKdfHkdfSha256);
    PutU16(body, aead);
  }
  body.push_back(0);  // maximum_name_length
  body.push_back(static_cast<char>(publicName.size()));
  body.append(publicName);
  PutU16(body, 0);  // no extensions
  std::string config;
  PutU16(config, echparser::kECHVersion);
  // The length covers what follows the 4-byte header, so the body is built first. With a 32-byte
  // public key and the name "example.com" the body is 66 bytes and the whole configuration 70.
  PutU16(config, body.size());
  config += body;
  ca::EncryptedClientHelloKey key;
  key.Config = std::move(config);
  key.PrivateKey.assign(kp->privateKey.begin(), kp->privateKey.end());
  OPENSSL_cleanse(kp->privateKey.data(), kp->privateKey.size());
  return key;
}

std::string MarshalECHKeysPEM(const std::vector<ca::EncryptedClientHelloKey>& keys) {
  std::string body;
  for (const ca::EncryptedClientHelloKey& k : keys) {
    PutU16(body, k.PrivateKey.size());
    body += k.PrivateKey;
    PutU16(body, k.Config.size());
    body += k.Config;
  }
  std::string b64 = utils::EncodeBase64(body);
  OPENSSL_cleanse(body.data(), body.size());
  std::string pem = "-----BEGIN ECH KEYS-----\n";
  // A 32-byte private key with a 70-byte configuration makes a 106-byte body, written as two full
  // lines and a shorter one. No keys at all give a block without lines, which ReadECHKeys refuses
  // as empty.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END ECH KEYS-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

// Uses only the configurations, so no private key reaches the list. One 70-byte configuration
// gives 72 bytes starting 00 46; no keys give two zero bytes.
std::string ECHConfigList(const std::vector<ca::EncryptedClientHelloKey>& keys) {
  std::string all;
  for (const ca::EncryptedClientHelloKey& k : keys) all += k.Config;
  std::string list;
  PutU16(list, all.size());
  return list + all;
}

}  // namespace core::ech
