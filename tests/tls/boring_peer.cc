// A peer program on BoringSSL (Debian's android-libboringssl) for the ECH tests: an
// ECH server and client, and HPKE sealing for a cross-check. Lines on stdout:
//
//   boring_peer server CERT KEY PUBLIC_NAME
//       CONFIG <base64 ECHConfigList>   the list the server decrypts for (retry configs too)
//       STALE <base64 ECHConfigList>    same config id and name, a key it does not hold
//       KEYS <base64 private key> <base64 ECHConfig>
//       PORT <n>
//       ACCEPT ech=accepted|rejected sni=<name>    per connection
//   boring_peer client PORT NAME CA_FILE CONFIG_LIST_BASE64|grease [REQUEST]
//       RESULT ech=accepted|rejected|off read=<the first line read>   (REQUEST: sent first)
//       ERROR <text> [RETRY <base64 retry configs>]
//   boring_peer bench PORT NAME CA_FILE CONFIG_LIST_BASE64 SECONDS
//       RATE <handshakes per second> ACCEPTED <n>   (ECH handshakes, one after another)
//   boring_peer hpke KDF AEAD PKR_HEX INFO_HEX IKME_HEX AAD_HEX PT_HEX
//       ENC <hex>  CT <hex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> FromHex(const char* h) {
  std::vector<uint8_t> out;
  // A trailing odd digit is dropped: "0aff1" gives the bytes 0a and ff. An empty argument gives no
  // bytes.
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
    char b[3] = {h[i], h[i + 1], 0};
    out.push_back(static_cast<uint8_t>(strtol(b, nullptr, 16)));
  }
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string B64(const uint8_t* p, size_t n) {
  size_t len = 0;
  // This length counts the NUL that EVP_EncodeBlock also writes, so the string is cut back to w
  // afterwards: three bytes ask for 5 and leave 4 characters.
  EVP_EncodedLength(&len, n);
  std::string out(len, '\0');
  size_t w = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&out[0]), p, n);
  out.resize(w);
  return out;
}

std::vector<uint8_t> UnB64(const char* s) {
  size_t len = 0;
  // An upper bound of three bytes per four characters, padding included: "AQ==" asks for 3 and
  // decodes to 1, hence the second resize. Text that does not decode yields an empty vector, which
  // SSL_set1_ech_config_list then refuses.
  EVP_DecodedLength(&len, strlen(s));
  std::vector<uint8_t> out(len);
  size_t n = 0;
  if (!EVP_DecodeBase64(out.data(), &n, out.size(), reinterpret_cast<const uint8_t*>(s), strlen(s))) return {};
  out.resize(n);
  return out;
}

// An ECHConfigList of one configuration (id 1) for `key`.
std::vector<uint8_t> ConfigList(const EVP_HPKE_KEY* key, const char* publicName, std::vector<uint8_t>* single) {
  uint8_t* cfg = nullptr;
  size_t cfgLen = 0;
  if (!SSL_marshal_ech_config(&cfg, &cfgLen, 1, key, publicName, 0)) abort();
  // The list starts with its length in two bytes, high byte first: a config of 70 bytes gets the
  // prefix 00 46. `single` receives the config without that prefix, the form SSL_ECH_KEYS_add
  // takes.
  std::vector<uint8_t> list = {static_cast<uint8_t>(cfgLen >> 8), static_cast<uint8_t>(cfgLen)};
  list.insert(list.end(), cfg, cfg + cfgLen);
  if (single) single->assign(cfg, cfg + cfgLen);
  OPENSSL_free(cfg);
  return list;
}

// Prints the configs, the key and the port, then serves connections one at a time until the
// process is killed. It returns only when the set-up fails.
int Server(const char* certFile, const char* keyFile, const char* publicName) {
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
  // Carries the same config id as the live one, so the server tries its own key on a client that
  // uses this list, fails to decrypt and rejects ECH.
  std::vector<uint8_t> staleList = ConfigList(stale.get(), publicName, nullptr);
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  // The 1 marks the config as a retry config, sent back to clients whose ECH is rejected.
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
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. PORT is printed only after listen, so whoever reads that line can connect at once.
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
    if (SSL_accept(ssl.get()) == 1) {
      // With ECH accepted this is the name from the encrypted inner ClientHello; otherwise it is
      // the one sent in the clear.
      const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      printf("ACCEPT ech=%s sni=%s\n", SSL_ech_accepted(ssl.get()) ? "accepted" : "rejected", sni ? sni : "");
      fflush(stdout);
      static const char kReply[] = "ok\n";
      SSL_write(ssl.get(), kReply, 3);
      SSL_shutdown(ssl.get());
    } else {
      // A failed handshake is printed as a FAIL line and the loop goes on with the next
      // connection.
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
      printf("FAIL %s\n", buf);
      fflush(stdout);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here after success and
    // failure alike.
    close(c);
  }
}

// A refused config list or a failed handshake is a result to print, with status 0; status 1 means
// that the CA file did not load or the TCP connection failed.
int Client(int port, const char* name, const char* caFile, const char* configs, const char* request) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  // ECH is defined for TLS 1.3 only, so nothing older is offered.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  if (!SSL_CTX_load_verify_locations(ctx.get(), caFile, nullptr)) return 1;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  // The first call sets the name sent to the server, the second the name its certificate must
  // match.
  SSL_set_tlsext_host_name(ssl.get(), name);
  SSL_set1_host(ssl.get(), name);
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_peek_error(), buf, sizeof(buf));
    const uint8_t* retry = nullptr;
    size_t retryLen = 0;
    // The retry configs stay owned by ssl, so they are encoded while it lives and not freed.
    SSL_get0_ech_retry_configs(ssl.get(), &retry, &retryLen);
    printf("ERROR %s", buf);
    if (retryLen > 0) printf(" RETRY %s", B64(retry, retryLen).c_str());
    printf("\n");
    return 0;
  }
  if (request != nullptr) SSL_write(ssl.get(), request, static_cast<int>(strlen(request)));
  char reply[256];
  int n = SSL_read(ssl.get(), reply, sizeof(reply) - 1);
  // A failed or empty read becomes the empty string; the read left one byte free for this
  // terminator.
  reply[n > 0 ? n : 0] = 0;
  // With a request, only the first line of the answer is kept: "HTTP/1.1 200 OK\r\n..." becomes
  // "HTTP/1.1 200 OK\n" and n becomes 16.
  if (char* eol = strpbrk(reply, "\r\n"); eol != nullptr && request != nullptr) {
    eol[0] = '\n';
    eol[1] = 0;
    n = static_cast<int>(eol - reply) + 1;
  }
  printf("RESULT ech=%s read=%s", grease ? "off" : SSL_ech_accepted(ssl.get()) ? "accepted" : "rejected", reply);
  // Ends the output line when the reply brought no newline of its own, or nothing was read.
  if (n <= 0 || reply[n - 1] != '\n') printf("\n");
  close(fd);
  return 0;
}

// Runs handshakes one after another over fresh connections. The clock is checked only between
// them, so the last may overrun; the rate therefore divides by the time really passed: 1000 in
// 2.01 s print 497.5.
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
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1 - 0.8 =
    // 0.2.
    double t = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (t >= seconds) {
      printf("RATE %.1f ACCEPTED %ld\n", n / t, accepted);
      return 0;
    }
    // A new SSL with no session set makes each round a full handshake, not a resumption.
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
    // A failed handshake is not counted, though its time still lowers the rate.
    if (SSL_connect(ssl.get()) == 1) {
      ++n;
      accepted += SSL_ech_accepted(ssl.get()) ? 1 : 0;
      char reply[8];
      // Server writes its reply only after its own side of the handshake is done, so waiting for
      // it keeps the socket open until then.
      SSL_read(ssl.get(), reply, sizeof(reply));
    }
    close(fd);
  }
}

// Maps the AEAD numbers of the HPKE standard; any other gives null, which Hpke turns into status
// 2.
const EVP_HPKE_AEAD* Aead(int id) {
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
  // KDF 1 is HKDF-SHA256, the only one taken here; the KEM is fixed to X25519.
  if (kdf != 1 || !Aead(aead)) return 2;
  auto pk = FromHex(pkR), in = FromHex(info), seed = FromHex(ikmE), ad = FromHex(aad), p = FromHex(pt);
  bssl::ScopedEVP_HPKE_CTX ctx;
  uint8_t enc[EVP_HPKE_MAX_ENC_LENGTH];
  size_t encLen = 0;
  // The ephemeral key comes from the given seed instead of fresh randomness, so the same arguments
  // give the same output and can be compared with another implementation.
  if (!EVP_HPKE_CTX_setup_sender_with_seed_for_testing(ctx.get(), enc, &encLen, sizeof(enc),
                                                       EVP_hpke_x25519_hkdf_sha256(), EVP_hpke_hkdf_sha256(),
                                                       Aead(aead), pk.data(), pk.size(), in.data(), in.size(),
                                                       seed.data(), seed.size())) {
    return 1;
  }
  // Leaves room for the authentication tag: with 16 bytes of overhead, a plaintext of 5 bytes
  // needs 21. ctLen then holds what was really written.
  std::vector<uint8_t> ct(p.size() + EVP_HPKE_CTX_max_overhead(ctx.get()));
  size_t ctLen = 0;
  if (!EVP_HPKE_CTX_seal(ctx.get(), ct.data(), &ctLen, ct.size(), p.data(), p.size(), ad.data(), ad.size())) return 1;
  uint8_t exported[32];
  // A secret exported with an empty context lets the key schedule be compared apart from the
  // sealing.
  EVP_HPKE_CTX_export(ctx.get(), exported, sizeof(exported), nullptr, 0);
  printf("ENC %s\nCT %s\nEXPORT %s\n", Hex(enc, encLen).c_str(), Hex(ct.data(), ctLen).c_str(),
         Hex(exported, sizeof(exported)).c_str());
  return 0;
}

}  // namespace

// argc counts the program name and the mode too, so server with its three arguments needs 5. An
// unknown mode or a wrong count falls through to the usage text and status 2.
int main(int argc, char** argv) {
  // On a pipe stdout would be fully buffered; line buffering lets a parent process read each line
  // as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 5) return Server(argv[2], argv[3], argv[4]);
  if (mode == "client" && (argc == 6 || argc == 7)) {
    return Client(atoi(argv[2]), argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  }
  if (mode == "bench" && argc == 7) return Bench(atoi(argv[2]), argv[3], argv[4], argv[5], atof(argv[6]));
  if (mode == "hpke" && argc == 9) return Hpke(atoi(argv[2]), atoi(argv[3]), argv[4], argv[5], argv[6], argv[7], argv[8]);
  fprintf(stderr, "usage: boring_peer server|client|hpke ...\n");
  return 2;
}
