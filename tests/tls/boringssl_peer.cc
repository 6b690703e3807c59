// A TLS server on BoringSSL (Debian's android-libboringssl-dev), the stack of
// Chromium, for the browser extensions OpenSSL 3.0 does not speak: ALPS,
// brotli-compressed certificates and delegated credentials. It is built against BoringSSL's own headers and
// libraries and never linked with OpenSSL.
//
//   boringssl_peer CERT KEY [--alps PROTO:SETTINGS] [--brotli] [--alpn a,b]
//                  [--dc SECONDS [--dc-bad-signature]]
//
// --dc offers a delegated credential (a fresh P-256 key for ecdsa_secp256r1_sha256,
// signed by CERT's P-256 key) valid for SECONDS from now; --dc-bad-signature spoils
// its signature.
//
// Listens on 127.0.0.1 (an ephemeral port), prints "PORT <n>", then for each
// connection: the handshake, one line "HANDSHAKE alpn=<p|-> alps=<0|1>
// client_settings=<hex|-> compressed=<0|1> dc=<0|1>", one read of the client's request, the
// reply "boringssl ok\n" and close.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int compressed = 0;  // the certificates compressed for the current connection

int CompressBrotli(SSL*, CBB* out, const uint8_t* in, size_t inLen) {
  size_t outLen = BrotliEncoderMaxCompressedSize(inLen);
  uint8_t* buf = nullptr;
  if (outLen == 0 || !CBB_reserve(out, &buf, outLen)) return 0;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, inLen, in, &outLen,
                             buf)) {
    return 0;
  }
  ++compressed;
  return CBB_did_write(out, outLen);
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

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// "a,b" in ALPN's wire form.
std::vector<uint8_t> AlpnList(const std::string& csv) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    std::string p = csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!p.empty()) {
      out.push_back(static_cast<uint8_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<uint8_t> alpn;

int SelectAlpn(SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void*) {
  // The server's order: the first of ours the client offers.
  for (size_t i = 0; i < alpn.size(); i += 1 + alpn[i]) {
    for (unsigned j = 0; j < inLen; j += 1 + in[j]) {
      if (alpn[i] == in[j] && std::memcmp(&alpn[i + 1], &in[j + 1], alpn[i]) == 0) {
        *out = &in[j + 1];
        *outLen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A delegated credential of `ctx`'s leaf for a fresh P-256 key, valid for
// `seconds` from now: the credential in wire form, and its key.
bool MakeDelegatedCredential(SSL_CTX* ctx, long seconds, bool spoil, CRYPTO_BUFFER** out, EVP_PKEY** outKey) {
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  EVP_PKEY* leafKey = SSL_CTX_get0_privatekey(ctx);
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY* key = EVP_PKEY_new();
  if (leaf == nullptr || leafKey == nullptr || ec == nullptr || key == nullptr || !EC_KEY_generate_key(ec) ||
      !EVP_PKEY_assign_EC_KEY(key, ec)) {
    return false;
  }
  int days = 0, secs = 0;
  if (!ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), nullptr)) return false;
  const uint64_t valid = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(secs) + static_cast<uint64_t>(seconds);
  uint8_t* spki = nullptr;
  int spkiLen = i2d_PUBKEY(key, &spki);
  if (spkiLen <= 0) return false;
  std::vector<uint8_t> cred;
  Put(cred, valid, 4);
  Put(cred, 0x0403, 2);
  Put(cred, static_cast<uint64_t>(spkiLen), 3);
  cred.insert(cred.end(), spki, spki + spkiLen);
  OPENSSL_free(spki);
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
  if (!EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, leafKey) ||
      !EVP_DigestSign(md, nullptr, &sigLen, data.data(), data.size())) {
    return false;
  }
  std::vector<uint8_t> sig(sigLen);
  if (!EVP_DigestSign(md, sig.data(), &sigLen, data.data(), data.size())) return false;
  sig.resize(sigLen);
  EVP_MD_CTX_free(md);
  if (spoil) sig[sig.size() / 2] ^= 1;
  std::vector<uint8_t> dc = cred;
  Put(dc, 0x0403, 2);
  Put(dc, sig.size(), 2);
  dc.insert(dc.end(), sig.begin(), sig.end());
  *out = CRYPTO_BUFFER_new(dc.data(), dc.size(), nullptr);
  *outKey = key;
  return *out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: boringssl_peer CERT KEY [--alps PROTO:SETTINGS] [--brotli] [--alpn a,b]\n");
    return 2;
  }
  std::string alpsProto;
  std::vector<uint8_t> alpsSettings;
  bool brotli = false;
  long dcSeconds = 0;
  bool dcSpoil = false;
  alpn = AlpnList("h2,http/1.1");
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--alps" && i + 1 < argc) {
      std::string v = argv[++i];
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
    timeval tv{20, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    compressed = 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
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
