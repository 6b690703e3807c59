// Test fixtures: ClientHello messages built by hand (with knobs for the fields
// a parser must check) and the real first flight of an OpenSSL client.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace core::sniffer::testing {

inline void PutBe16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutBe24(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  PutBe16(out, v & 0xffff);
}

struct HelloOptions {
  std::string sni = "example.com";
  bool withSni = true;
  uint8_t sessionIdLen = 32;
  // An extension placed before the server name (type, length of zero bytes).
  bool leadingExtension = true;
  // A server-name entry of another name type before the host name.
  bool otherNameTypeFirst = false;
};

// A ClientHello handshake message (4-byte header included).
inline std::vector<uint8_t> BuildClientHello(const HelloOptions& o = {}) {
  std::vector<uint8_t> body;
  PutBe16(body, 0x0303);
  body.insert(body.end(), 32, 0xAA);  // random
  body.push_back(o.sessionIdLen);
  body.insert(body.end(), o.sessionIdLen, 0x55);
  PutBe16(body, 4);  // two cipher suites
  PutBe16(body, 0x1301);
  PutBe16(body, 0x1302);
  body.push_back(1);  // one compression method: null
  body.push_back(0);
  std::vector<uint8_t> ext;
  if (o.leadingExtension) {
    PutBe16(ext, 0x002b);  // supported_versions
    PutBe16(ext, 3);
    ext.push_back(2);
    PutBe16(ext, 0x0304);
  }
  if (o.withSni) {
    std::vector<uint8_t> list;
    list.reserve(16 + o.sni.size());
    if (o.otherNameTypeFirst) {
      list.push_back(7);
      PutBe16(list, 3);
      list.insert(list.end(), {'a', 'b', 'c'});
    }
    list.push_back(0);
    PutBe16(list, o.sni.size());
    list.insert(list.end(), o.sni.begin(), o.sni.end());
    PutBe16(ext, 0);
    PutBe16(ext, list.size() + 2);
    PutBe16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
  }
  PutBe16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg{1};
  PutBe24(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in one TLS handshake record.
inline std::vector<uint8_t> Record(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out{22, 3, 1};
  PutBe16(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// What an OpenSSL TLS client sends first when asked for `sni`: one or more
// records holding its ClientHello.
inline std::vector<uint8_t> OpenSSLClientFlight(const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants to read the answer
  std::vector<uint8_t> out(static_cast<size_t>(BIO_ctrl_pending(wbio)));
  BIO_read(wbio, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace core::sniffer::testing
