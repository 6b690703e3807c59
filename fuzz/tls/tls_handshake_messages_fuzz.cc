// The TLS engine's handshake message parsers, one chosen by the leading byte (a
// handshake type); whatever is accepted must hold together. EncryptedExtensions
// includes ALPS, Certificate the leaf's delegated credential.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/component/tls/engine/messages.h"

using namespace core::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView body(data + 1, size - 1);
  switch (static_cast<HandshakeType>(data[0])) {
    case HandshakeType::kServerHello: {
      auto sh = ParseServerHello(body);
      if (sh.ok() && (sh->Random.size() != 32 || sh->SessionID.size() > 32)) __builtin_trap();
      if (sh.ok() && sh->KeyShareGroup != 0 && !sh->IsHelloRetryRequest && sh->KeyShare.empty()) __builtin_trap();
      break;
    }
    case HandshakeType::kEncryptedExtensions: {
      auto ee = ParseEncryptedExtensions(body);
      if (ee.ok() && ee->ALPN.size() > 255) __builtin_trap();
      // ALPS settings are the extension's body: never longer than the message.
      if (ee.ok() && ee->ApplicationSettings.size() > body.size()) __builtin_trap();
      if (ee.ok() && ee->ApplicationSettingsType == 0 && !ee->ApplicationSettings.empty()) __builtin_trap();
      break;
    }
    case HandshakeType::kCertificate: {
      Bytes leafExts;
      auto certs = ParseCertificate(body, &leafExts);
      if (certs.ok()) {
        size_t total = 0;
        for (const Bytes& c : *certs) total += c.size();
        if (total + leafExts.size() > body.size()) __builtin_trap();
        // The leaf entry's delegated credential: its signed part is its start.
        auto dc = FindDelegatedCredential(leafExts);
        if (dc.ok() && dc->has_value() &&
            ((*dc)->Signed.size() != 4 + 2 + 3 + (*dc)->PublicKey.size() || (*dc)->Signature.empty())) {
          __builtin_trap();
        }
      }
      break;
    }
    case HandshakeType::kCertificateVerify: {
      auto cv = ParseCertificateVerify(body);
      // A parsed signature goes through the verifier with a null key: refused, never a crash.
      if (cv.ok() && !VerifyHandshakeSignature(nullptr, cv->Scheme, cv->Signature, body)) __builtin_trap();
      break;
    }
    case HandshakeType::kCertificateRequest:
      (void)ParseCertificateRequest(body);
      break;
    case HandshakeType::kKeyUpdate:
      (void)ParseKeyUpdate(body);
      break;
    case HandshakeType::kClientHello: {
      auto ch = ParseClientHello(body);
      if (ch.ok() && (ch->Random.size() != 32 || ch->SessionID.size() > 32)) __builtin_trap();
      break;
    }
    default:
      break;
  }
  return 0;
}
