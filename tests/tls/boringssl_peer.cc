// A peer program on BoringSSL (Debian's android-libboringssl-dev), the stack of
// Chromium, for what OpenSSL 3.0 does not speak: the browser extensions (ALPS,
// brotli-compressed certificates, delegated credentials), Encrypted Client Hello as
// server and client, and HPKE sealing for a cross-check. It is built against
// BoringSSL's own headers and libraries and never linked with OpenSSL. Lines on stdout:
//
//   boringssl_peer server CERT KEY [--alps PROTO:SETTINGS] [--brotli] [--alpn a,b]
//                  [--dc SECONDS [--dc-bad-signature]]
//       PORT <n>, then per connection the handshake, one line "HANDSHAKE alpn=<p|->
//       alps=<0|1> client_settings=<hex|-> compressed=<0|1> dc=<0|1>", one read of the
//       client's request, the reply "boringssl ok\n" and close.
//       --dc offers a delegated credential (a fresh P-256 key for
//       ecdsa_secp256r1_sha256, signed by CERT's P-256 key) valid for SECONDS from now;
//       --dc-bad-signature spoils its signature.
//   boringssl_peer server CERT KEY --ech PUBLIC_NAME
//       an ECH server, which speaks first (the handshake-rate benchmark's server):
//       CONFIG <base64 ECHConfigList>   the list the server decrypts for (retry configs too)
//       STALE <base64 ECHConfigList>    same config id and name, a key it does not hold
//       KEYS <base64 private key> <base64 ECHConfig>
//       PORT <n>
//       ACCEPT ech=accepted|rejected sni=<name>    per connection, then "ok\n" and close
//   boringssl_peer client PORT NAME CA_FILE CONFIG_LIST_BASE64|grease [REQUEST]
//       RESULT ech=accepted|rejected|off read=<the first line read>   (REQUEST: sent first)
//       ERROR <text> [RETRY <base64 retry configs>]
//   boringssl_peer bench PORT NAME CA_FILE CONFIG_LIST_BASE64 SECONDS
//       RATE <handshakes per second> ACCEPTED <n>   (ECH handshakes, one after another)
//   boringssl_peer hpke KDF AEAD PKR_HEX INFO_HEX IKME_HEX AAD_HEX PT_HEX
//       ENC <hex>  CT <hex>  EXPORT <hex>
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hpke.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// CompressBrotli raises this count and ServeExtensions zeroes it before each handshake. A plain
// global is enough because connections are served one after another on a single thread.
int compressed = 0;  // the certificates compressed for the current connection

// Certificate compression callback: it reserves the worst-case size in the CBB, lets brotli write
// straight into that space, then commits just the bytes produced. Returning 0 tells BoringSSL that
// the compression failed.
int CompressBrotli(SSL*, CBB* out, const uint8_t* in, size_t inLen) {
  // outLen has two roles: here it is the capacity to reserve, and the encoder overwrites it with
  // the real compressed size. A bound of 0 means the input is too large for the encoder's one-shot
  // bound, so the callback fails.
  size_t outLen = BrotliEncoderMaxCompressedSize(inLen);
  uint8_t* buf = nullptr;
  if (outLen == 0 || !CBB_reserve(out, &buf, outLen)) return 0;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, inLen, in, &outLen,
                             buf)) {
    return 0;
  }
  // Counted after the encoder has succeeded, so a failed attempt never shows up in the HANDSHAKE
  // line.
  ++compressed;
  // The reserved space becomes part of the output only through this call; without it the CBB would
  // stay empty.
  return CBB_did_write(out, outLen);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x2f becomes "2f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  // Two digits make one byte: "0aff" gives {10, 255}. The bound i + 1 < size leaves out a lone
  // last digit and also copes with an empty string. std::stoi throws on a pair that does not start
  // with a hex digit, so callers must pass hex.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// "a,b" in ALPN's wire form.
std::vector<uint8_t> AlpnList(const std::string& csv) {
  // Each name is preceded by its length in one byte: "h2,http/1.1" becomes 02 'h' '2' 08
  // 'http/1.1', 12 bytes in all. SelectAlpn walks the list by those length bytes.
  std::vector<uint8_t> out;
  size_t start = 0;
  // The test is <= so that an empty string or a trailing comma still enters the loop with start
  // equal to the size; substr then yields an empty name, which is skipped, and the missing comma
  // ends the loop.
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    std::string p = csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A zero-length name is not allowed in ALPN, so "a,,b" yields just a and b.
    if (!p.empty()) {
      out.push_back(static_cast<uint8_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The server's protocols in wire form and in order of preference. ServeExtensions fills it before
// the first handshake and SelectAlpn reads it during each one, so it must not change once the
// server is accepting.
std::vector<uint8_t> alpn;

int SelectAlpn(SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void*) {
  // The server's order: the first of ours the client offers.
  for (size_t i = 0; i < alpn.size(); i += 1 + alpn[i]) {
    // Both lists advance by one length byte plus the name. Comparing the lengths first means that
    // memcmp sees names of equal size, so "h2" cannot match the start of a longer name.
    for (unsigned j = 0; j < inLen; j += 1 + in[j]) {
      if (alpn[i] == in[j] && std::memcmp(&alpn[i + 1], &in[j + 1], alpn[i]) == 0) {
        *out = &in[j + 1];
        *outLen = in[j];
        // The result points into the client's own list instead of a copy, which the callback's
        // contract permits.
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // With no protocol in common the handshake goes on without ALPN, and the HANDSHAKE line then
  // shows "alpn=-".
  return SSL_TLSEXT_ERR_NOACK;
}

void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  // Big-endian, keeping the low `bytes` bytes: Put(out, 0x0403, 2) appends 04 then 03, and a value
  // of 91 in 3 bytes becomes 00 00 5b.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A delegated credential of `ctx`'s leaf for a fresh P-256 key, valid for
// `seconds` from now: the credential in wire form, and its key.
bool MakeDelegatedCredential(SSL_CTX* ctx, long seconds, bool spoil, CRYPTO_BUFFER** out, EVP_PKEY** outKey) {
  // Both the leaf and its key are borrowed from ctx, so they are not freed here, and the
  // certificate and key must have been loaded into ctx before this call.
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  EVP_PKEY* leafKey = SSL_CTX_get0_privatekey(ctx);
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY* key = EVP_PKEY_new();
  // The order matters: the EC key is generated first and then assigned, after which `key` owns
  // `ec` and `ec` must not be freed on its own.
  if (leaf == nullptr || leafKey == nullptr || ec == nullptr || key == nullptr || !EC_KEY_generate_key(ec) ||
      !EVP_PKEY_assign_EC_KEY(key, ec)) {
    return false;
  }
  int days = 0, secs = 0;
  // A null end time stands for now, so days and secs together hold the leaf's age.
  if (!ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), nullptr)) return false;
  // The credential's lifetime is counted from the leaf's notBefore, not from now, so the leaf's
  // age is added. For a leaf 2 days and 100 seconds old and `seconds` = 3600: 172800 + 100 + 3600
  // = 176500.
  const uint64_t valid = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(secs) + static_cast<uint64_t>(seconds);
  uint8_t* spki = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, which is why it is
  // released with OPENSSL_free once copied.
  int spkiLen = i2d_PUBKEY(key, &spki);
  if (spkiLen <= 0) return false;
  std::vector<uint8_t> cred;
  // The credential proper: 4 bytes of valid time, 2 bytes for the signature scheme its key will
  // use (0x0403, ecdsa_secp256r1_sha256), then the public key behind a 3-byte length.
  Put(cred, valid, 4);
  Put(cred, 0x0403, 2);
  Put(cred, static_cast<uint64_t>(spkiLen), 3);
  cred.insert(cred.end(), spki, spki + spkiLen);
  OPENSSL_free(spki);
  // What gets signed is never sent as such: 64 spaces, the context string, a zero byte, the leaf
  // in DER, the credential and the scheme of this signature. The client rebuilds the same bytes,
  // so any change in their order or content makes verification fail. Including the leaf ties the
  // credential to that one certificate.
  std::vector<uint8_t> data(64, 0x20);
  const std::string context = "TLS, server delegated credentials";
  data.insert(data.end(), context.begin(), context.end());
  data.push_back(0);
  uint8_t* der = nullptr;
  int derLen = i2d_X509(leaf, &der);
  if (derLen <= 0) return false;
  data.insert(data.end(), der, der + derLen);
  OPENSSL_free(der);
  data.insert(data.end(), cred.begin(), cred.end());
  Put(data, 0x0403, 2);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLen = 0;
  // The first EVP_DigestSign, with no output buffer, just reports the largest possible signature
  // size.
  if (!EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, leafKey) ||
      !EVP_DigestSign(md, nullptr, &sigLen, data.data(), data.size())) {
    return false;
  }
  std::vector<uint8_t> sig(sigLen);
  if (!EVP_DigestSign(md, sig.data(), &sigLen, data.data(), data.size())) return false;
  // A DER-encoded ECDSA signature varies in length, so the buffer is cut to what was really
  // written. This must precede the use of sig.size() below, which goes on the wire as the length.
  sig.resize(sigLen);
  EVP_MD_CTX_free(md);
  // One flipped bit in the middle of the signature keeps all the lengths and the credential itself
  // intact, so what a client has to notice is the signature.
  if (spoil) sig[sig.size() / 2] ^= 1;
  // The wire form is the credential, the scheme, a 2-byte signature length and the signature.
  std::vector<uint8_t> dc = cred;
  Put(dc, 0x0403, 2);
  Put(dc, sig.size(), 2);
  dc.insert(dc.end(), sig.begin(), sig.end());
  *out = CRYPTO_BUFFER_new(dc.data(), dc.size(), nullptr);
  *outKey = key;
  // On success the caller owns both the buffer and the key. ServeExtensions keeps them for the
  // life of the process, as each connection uses them again.
  return *out != nullptr;
}



std::string B64(const uint8_t* p, size_t n) {
  size_t len = 0;
  // This length counts the terminating NUL that EVP_EncodeBlock writes, so the string is cut back
  // afterwards: 3 input bytes give len 5 and w 4.
  EVP_EncodedLength(&len, n);
  std::string out(len, '\0');
  size_t w = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&out[0]), p, n);
  out.resize(w);
  return out;
}

std::vector<uint8_t> UnB64(const char* s) {
  size_t len = 0;
  // An upper bound that ignores padding: "YQ==" reserves 3 bytes and decodes to 1, hence the
  // resize below.
  EVP_DecodedLength(&len, strlen(s));
  std::vector<uint8_t> out(len);
  size_t n = 0;
  // Malformed base64 comes back as an empty vector, which Client and Bench pass on for
  // SSL_set1_ech_config_list to refuse.
  if (!EVP_DecodeBase64(out.data(), &n, out.size(), reinterpret_cast<const uint8_t*>(s), strlen(s))) return {};
  out.resize(n);
  return out;
}

// An ECHConfigList of one configuration (id 1) for `key`.
std::vector<uint8_t> ConfigList(const EVP_HPKE_KEY* key, const char* publicName, std::vector<uint8_t>* single) {
  uint8_t* cfg = nullptr;
  size_t cfgLen = 0;
  // The fixed id 1 gives the real and the stale configuration the same id, so a server cannot tell
  // them apart until decryption fails.
  if (!SSL_marshal_ech_config(&cfg, &cfgLen, 1, key, publicName, 0)) abort();
  // A list is its configurations behind a 2-byte big-endian length; a configuration of 70 bytes
  // gets the prefix 00 46.
  std::vector<uint8_t> list = {static_cast<uint8_t>(cfgLen >> 8), static_cast<uint8_t>(cfgLen)};
  list.insert(list.end(), cfg, cfg + cfgLen);
  // `single` is the configuration without the list's length prefix, the form that SSL_ECH_KEYS_add
  // and the KEYS line need.
  if (single) single->assign(cfg, cfg + cfgLen);
  OPENSSL_free(cfg);
  return list;
}

int ServeECH(const char* certFile, const char* keyFile, const char* publicName) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!SSL_CTX_use_certificate_chain_file(ctx.get(), certFile) ||
      !SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile, SSL_FILETYPE_PEM)) {
    fprintf(stderr, "bad certificate or key\n");
    return 1;
  }
  bssl::ScopedEVP_HPKE_KEY key, stale;
  if (!EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()) ||
      !EVP_HPKE_KEY_generate(stale.get(), EVP_hpke_x25519_hkdf_sha256())) {
    return 1;
  }
  std::vector<uint8_t> single;
  std::vector<uint8_t> list = ConfigList(key.get(), publicName, &single);
  // Printed for clients but never registered with ctx, so a hello sealed to it cannot be opened
  // here.
  std::vector<uint8_t> staleList = ConfigList(stale.get(), publicName, nullptr);
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  // The argument 1 marks the configuration as a retry configuration, so a client whose ECH is
  // rejected is sent this one.
  if (!SSL_ECH_KEYS_add(keys.get(), 1, single.data(), single.size(), key.get()) ||
      !SSL_CTX_set1_ech_keys(ctx.get(), keys.get())) {
    return 1;
  }
  uint8_t priv[32];
  size_t privLen = 0;
  EVP_HPKE_KEY_private_key(key.get(), priv, &privLen, sizeof(priv));
  printf("CONFIG %s\nSTALE %s\nKEYS %s %s\n", B64(list.data(), list.size()).c_str(),
         B64(staleList.data(), staleList.size()).c_str(), B64(priv, privLen).c_str(),
         B64(single.data(), single.size()).c_str());

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still zero, so the kernel picks a free one. Listening begins before PORT is
  // printed, which lets a client connect as soon as it has read the line.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) return 1;
  socklen_t al = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), c);
    // A failed handshake prints FAIL and the loop goes on, so one server can be used for further
    // connections after a rejection.
    if (SSL_accept(ssl.get()) == 1) {
      // With ECH accepted this is the inner hello's name, otherwise the outer one's.
      const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      printf("ACCEPT ech=%s sni=%s\n", SSL_ech_accepted(ssl.get()) ? "accepted" : "rejected", sni ? sni : "");
      fflush(stdout);
      static const char kReply[] = "ok\n";
      SSL_write(ssl.get(), kReply, 3);
      SSL_shutdown(ssl.get());
    } else {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
      printf("FAIL %s\n", buf);
      fflush(stdout);
    }
    close(c);
  }
}

int Client(int port, const char* name, const char* caFile, const char* configs, const char* request) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  // ECH exists only in TLS 1.3, so older versions are ruled out.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  if (!SSL_CTX_load_verify_locations(ctx.get(), caFile, nullptr)) return 1;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_tlsext_host_name(ssl.get(), name);
  // The line above only sends the name; this one has the certificate checked against it.
  SSL_set1_host(ssl.get(), name);
  // The word "grease" in place of a list sends a dummy ECH extension, with no configuration behind
  // it.
  bool grease = strcmp(configs, "grease") == 0;
  if (grease) {
    SSL_set_enable_ech_grease(ssl.get(), 1);
  } else {
    std::vector<uint8_t> list = UnB64(configs);
    if (!SSL_set1_ech_config_list(ssl.get(), list.data(), list.size())) {
      printf("ERROR bad config list\n");
      return 0;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed TCP connection ends with status 1 and no line, whereas a failed handshake is a result
  // for the caller to read: it prints ERROR and exits with 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_peek_error(), buf, sizeof(buf));
    const uint8_t* retry = nullptr;
    size_t retryLen = 0;
    SSL_get0_ech_retry_configs(ssl.get(), &retry, &retryLen);
    printf("ERROR %s", buf);
    if (retryLen > 0) printf(" RETRY %s", B64(retry, retryLen).c_str());
    printf("\n");
    return 0;
  }
  if (request != nullptr) SSL_write(ssl.get(), request, static_cast<int>(strlen(request)));
  char reply[256];
  // One byte is held back so that the terminator always fits; on an error or end of stream the
  // reply becomes the empty string.
  int n = SSL_read(ssl.get(), reply, sizeof(reply) - 1);
  reply[n > 0 ? n : 0] = 0;
  // Only when a request was sent is the reply cut to its first line: "HTTP/1.1 200 OK\r\n..."
  // becomes "HTTP/1.1 200 OK\n" with n = 16. Line breaks further on would otherwise spill over the
  // one-line RESULT.
  if (char* eol = strpbrk(reply, "\r\n"); eol != nullptr && request != nullptr) {
    eol[0] = '\n';
    eol[1] = 0;
    n = static_cast<int>(eol - reply) + 1;
  }
  // GREASE is reported as off before acceptance is even asked about, since no real configuration
  // was offered.
  printf("RESULT ech=%s read=%s", grease ? "off" : SSL_ech_accepted(ssl.get()) ? "accepted" : "rejected", reply);
  // A reply such as "ok\n" brings its own newline; one is added only where it is missing, so that
  // RESULT stays one complete line.
  if (n <= 0 || reply[n - 1] != '\n') printf("\n");
  close(fd);
  return 0;
}

int Bench(int port, const char* name, const char* caFile, const char* configs, double seconds) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  if (!SSL_CTX_load_verify_locations(ctx.get(), caFile, nullptr)) return 1;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::vector<uint8_t> list = UnB64(configs);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long n = 0, accepted = 0;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and the sum still holds: from 10.9 s to 12.1 s it
    // is 2 - 0.8 = 1.2.
    double t = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    // The clock is checked between handshakes, never during one, so the last may run past the
    // limit. The rate therefore divides by the measured t and not by `seconds`.
    if (t >= seconds) {
      printf("RATE %.1f ACCEPTED %ld\n", n / t, accepted);
      return 0;
    }
    // Each round has a new SSL with no session set on it, so every handshake is a full one; only
    // the context with its trusted CA is shared.
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_tlsext_host_name(ssl.get(), name);
    SSL_set1_host(ssl.get(), name);
    if (!SSL_set1_ech_config_list(ssl.get(), list.data(), list.size())) return 1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      // Only completed handshakes count, though the time spent on failed ones still lowers the
      // rate.
      ++n;
      accepted += SSL_ech_accepted(ssl.get()) ? 1 : 0;
      char reply[8];
      SSL_read(ssl.get(), reply, sizeof(reply));
    }
    close(fd);
  }
}

const EVP_HPKE_AEAD* Aead(int id) {
  // These are HPKE's registered AEAD identifiers. For any other id the result is null, which Hpke
  // turns into status 2 before doing any work.
  switch (id) {
    case 1:
      return EVP_hpke_aes_128_gcm();
    case 2:
      return EVP_hpke_aes_256_gcm();
    case 3:
      return EVP_hpke_chacha20_poly1305();
  }
  return nullptr;
}

int Hpke(int kdf, int aead, const char* pkR, const char* info, const char* ikmE, const char* aad, const char* pt) {
  // KDF 1 is HKDF-SHA256, the one passed to the setup call below.
  if (kdf != 1 || !Aead(aead)) return 2;
  auto pk = FromHex(pkR), in = FromHex(info), seed = FromHex(ikmE), ad = FromHex(aad), p = FromHex(pt);
  bssl::ScopedEVP_HPKE_CTX ctx;
  uint8_t enc[EVP_HPKE_MAX_ENC_LENGTH];
  size_t encLen = 0;
  // The seed fixes the ephemeral key, which makes enc and the ciphertext repeatable and so
  // comparable with another implementation. For X25519 the seed is the 32-byte private key itself;
  // other lengths fail here.
  if (!EVP_HPKE_CTX_setup_sender_with_seed_for_testing(ctx.get(), enc, &encLen, sizeof(enc),
                                                       EVP_hpke_x25519_hkdf_sha256(), EVP_hpke_hkdf_sha256(),
                                                       Aead(aead), pk.data(), pk.size(), in.data(), in.size(),
                                                       seed.data(), seed.size())) {
    return 1;
  }
  // Sized for the plaintext plus the AEAD's tag; ctLen then holds what was actually written.
  std::vector<uint8_t> ct(p.size() + EVP_HPKE_CTX_max_overhead(ctx.get()));
  size_t ctLen = 0;
  if (!EVP_HPKE_CTX_seal(ctx.get(), ct.data(), &ctLen, ct.size(), p.data(), p.size(), ad.data(), ad.size())) return 1;
  uint8_t exported[32];
  // The export uses an empty context and 32 bytes, and a comparison has to ask the other side for
  // the same.
  EVP_HPKE_CTX_export(ctx.get(), exported, sizeof(exported), nullptr, 0);
  printf("ENC %s\nCT %s\nEXPORT %s\n", Hex(enc, encLen).c_str(), Hex(ct.data(), ctLen).c_str(),
         Hex(exported, sizeof(exported)).c_str());
  return 0;
}

// The browser-extension server: argv is CERT KEY [flags].
int ServeExtensions(int argc, char** argv) {
  std::string alpsProto;
  std::vector<uint8_t> alpsSettings;
  bool brotli = false;
  long dcSeconds = 0;
  bool dcSpoil = false;
  alpn = AlpnList("h2,http/1.1");
  // main passes argv shifted by one, so CERT is argv[1], KEY is argv[2] and the flags begin at 3.
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--alps" && i + 1 < argc) {
      std::string v = argv[++i];
      // "h2:0102" splits into the protocol h2 and the settings bytes 01 02. Without a colon the
      // whole value is the protocol and the settings are empty.
      alpsProto = v.substr(0, v.find(':'));
      alpsSettings = FromHex(v.find(':') == std::string::npos ? "" : v.substr(v.find(':') + 1));
    } else if (a == "--brotli") {
      brotli = true;
    } else if (a == "--alpn" && i + 1 < argc) {
      alpn = AlpnList(argv[++i]);
    } else if (a == "--dc" && i + 1 < argc) {
      dcSeconds = std::atol(argv[++i]);
    } else if (a == "--dc-bad-signature") {
      dcSpoil = true;
    } else {
      // A flag that lacks its value also ends up here, because the i + 1 < argc tests above fail
      // for it.
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  if (brotli && SSL_CTX_add_cert_compression_alg(ctx, TLSEXT_cert_compression_brotli, CompressBrotli, nullptr) != 1) {
    return 1;
  }
  CRYPTO_BUFFER* dc = nullptr;
  EVP_PKEY* dcKey = nullptr;
  // Zero seconds means no credential, so --dc-bad-signature has no effect without --dc.
  if (dcSeconds != 0 && !MakeDelegatedCredential(ctx, dcSeconds, dcSpoil, &dc, &dcKey)) {
    std::fprintf(stderr, "cannot make a delegated credential\n");
    return 1;
  }
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("PORT %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    // Connections are served one at a time, so the 20-second receive timeout keeps a silent client
    // from blocking the ones after it.
    timeval tv{20, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    compressed = 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    // ALPS settings and the delegated credential are set on each SSL, so this has to happen again
    // for every connection, before SSL_accept.
    if (!alpsProto.empty()) {
      SSL_add_application_settings(ssl, reinterpret_cast<const uint8_t*>(alpsProto.data()), alpsProto.size(),
                                   alpsSettings.data(), alpsSettings.size());
    }
    if (dc != nullptr) SSL_set1_delegated_credential(ssl, dc, dcKey, nullptr);
    if (SSL_accept(ssl) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      std::printf("REFUSED %s\n", err);
    } else {
      const uint8_t* proto = nullptr;
      unsigned protoLen = 0;
      SSL_get0_alpn_selected(ssl, &proto, &protoLen);
      const uint8_t* settings = nullptr;
      size_t settingsLen = 0;
      int alps = SSL_has_application_settings(ssl);
      if (alps) SSL_get0_peer_application_settings(ssl, &settings, &settingsLen);
      // The temporary strings behind the c_str() calls live until the end of this full expression,
      // so printf may read them; storing such a pointer for later would not work.
      std::printf("HANDSHAKE alpn=%s alps=%d client_settings=%s compressed=%d dc=%d\n",
                  protoLen ? std::string(reinterpret_cast<const char*>(proto), protoLen).c_str() : "-", alps,
                  alps ? (settingsLen ? Hex(settings, settingsLen).c_str() : "-") : "-", compressed,
                  SSL_delegated_credential_used(ssl));
      // Out before the reply, so that a client that has the reply can read the line.
      std::fflush(stdout);
      // The client's request first, so that closing leaves nothing unread.
      char req[4096];
      SSL_read(ssl, req, sizeof req);
      const char reply[] = "boringssl ok\n";
      SSL_write(ssl, reply, sizeof reply - 1);
      SSL_shutdown(ssl);
    }
    std::fflush(stdout);
    SSL_free(ssl);
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A pipe would make stdout fully buffered, and a parent waiting for a line would see nothing.
  // The mode has to be set before the first output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  // This has to be tested before the general server mode, which also matches six arguments and
  // would reject --ech as an unknown option.
  if (mode == "server" && argc == 6 && std::string(argv[4]) == "--ech") return ServeECH(argv[2], argv[3], argv[5]);
  if (mode == "server" && argc >= 4) return ServeExtensions(argc - 1, argv + 1);
  if (mode == "client" && (argc == 6 || argc == 7)) {
    return Client(atoi(argv[2]), argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  }
  if (mode == "bench" && argc == 7) return Bench(atoi(argv[2]), argv[3], argv[4], argv[5], atof(argv[6]));
  if (mode == "hpke" && argc == 9) return Hpke(atoi(argv[2]), atoi(argv[3]), argv[4], argv[5], argv[6], argv[7], argv[8]);
  fprintf(stderr, "usage: boringssl_peer server CERT KEY [--alps P:S] [--brotli] [--alpn a,b] [--dc S]\n"
                  "       boringssl_peer server CERT KEY --ech PUBLIC_NAME\n"
                  "       boringssl_peer client|bench|hpke ...\n");
  return 2;
}
