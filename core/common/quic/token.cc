/*
 * Seals an expiry time into a token bound to a client's IP address, opens such tokens again, and
 * keeps received ones in a bounded store. The sealing side remembers nothing: the expiry travels
 * encrypted in the token and the address is only authenticated, so sealing and opening must agree
 * on the byte layout and on the Context string. TokenStore works apart from this, with a recency
 * list and a map whose entries point into that list; both change together under one mutex.
 */
#include "core/common/quic/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace core::quic {

namespace {

constexpr uint8_t kNewTokenMark = 'N';
// 37 bytes: mark at 0, nonce at 1 to 12, encrypted expiry at 13 to 20, tag at 21 to 36. The
// literal offsets 13 and 21 below depend on this.
constexpr size_t kNewTokenLen = 1 + 12 + 8 + 16;

// Changing this text makes every token already handed out fail to open.
std::string Context(const std::string& ip) { return "new_token " + ip; }

// Fetched once: EVP_aes_256_gcm() looks its implementation up on every use.
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

}  // namespace

Bytes SealNewToken(ByteView key, const std::string& ip, int64_t unixNow) {
  if (key.size() != 32) return {};
  uint8_t plain[8];
  const uint64_t expiry = static_cast<uint64_t>(unixNow + kNewTokenLifetimeSeconds);
  // Big-endian, as OpenNewToken reads it back: an expiry of 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(expiry >> (56 - 8 * i));
  Bytes out(kNewTokenLen);
  out[0] = kNewTokenMark;
  RAND_bytes(out.data() + 1, 12);
  const std::string ad = Context(ip);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The chain stops at the first failure, a null context included. The null output marks the
  // address as additional data, which must go in before the plaintext; the tag exists only after
  // the final call.
  bool ok = c && EVP_EncryptInit_ex(c, Aes256Gcm(), nullptr, key.data(), out.data() + 1) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data() + 13, &n, plain, sizeof plain) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + 13 + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 21) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : Bytes{};
}

bool OpenNewToken(ByteView key, const std::string& ip, ByteView token, int64_t unixNow) {
  // The exact length is checked first because the fixed offsets below are read without further
  // bounds checks.
  if (key.size() != 32 || token.size() != kNewTokenLen || token[0] != kNewTokenMark) return false;
  uint8_t plain[8];
  uint8_t tag[16];
  std::copy(token.begin() + 21, token.end(), tag);
  const std::string ad = Context(ip);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The tag has to be set before the final call, which verifies it; until that succeeds, plain
  // holds unauthenticated bytes and must not be used.
  bool ok = c && EVP_DecryptInit_ex(c, Aes256Gcm(), nullptr, key.data(), token.data() + 1) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(c, plain, &n, token.data() + 13, 8) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 && EVP_DecryptFinal_ex(c, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return false;
  uint64_t expiry = 0;
  for (uint8_t b : plain) expiry = expiry << 8 | b;
  // The expiry second itself still counts: sealed at 1000, a token opens up to 87400 and fails at
  // 87401.
  return static_cast<int64_t>(expiry) >= unixNow;
}

// Limits of zero become one, so a full store has a last entry for Put to evict.
TokenStore::TokenStore(size_t servers, size_t perServer)
    : servers_(std::max<size_t>(servers, 1)), perServer_(std::max<size_t>(perServer, 1)) {}

void TokenStore::Put(const std::string& server, Bytes token) {
  if (token.empty()) return;
  std::lock_guard g(mu_);
  auto it = tokens_.find(server);
  if (it == tokens_.end()) {
    if (tokens_.size() >= servers_) {
      // The map entry goes first, since its key is read from the list node that pop_back destroys.
      tokens_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(server);
    it = tokens_.emplace(server, std::make_pair(order_.begin(), std::list<Bytes>{})).first;
  } else {
    // Splicing moves the node without invalidating the iterator kept in the map.
    order_.splice(order_.begin(), order_, it->second.first);
  }
  auto& list = it->second.second;
  list.push_front(std::move(token));
  if (list.size() > perServer_) list.pop_back();
}

std::optional<Bytes> TokenStore::Pop(const std::string& server) {
  std::lock_guard g(mu_);
  auto it = tokens_.find(server);
  // A server whose tokens are used up keeps its entry and its place in the order, and still counts
  // towards the server limit.
  if (it == tokens_.end() || it->second.second.empty()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.first);
  Bytes t = std::move(it->second.second.front());
  it->second.second.pop_front();
  return t;
}

size_t TokenStore::Size(const std::string& server) {
  std::lock_guard g(mu_);
  auto it = tokens_.find(server);
  return it == tokens_.end() ? 0 : it->second.second.size();
}

std::shared_ptr<TokenStore> NewTokenStore(size_t servers, size_t perServer) {
  return std::make_shared<TokenStore>(servers, perServer);
}

}  // namespace core::quic
