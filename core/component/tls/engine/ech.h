// Encrypted Client Hello (0xfe0d) of the engine: the client's choice of
// configuration, its inner hello sealed into the outer one, the server's acceptance
// signal; the server's decryption of an outer hello and expansion of the inner one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/component/hpke/hpke.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/hello.h"

namespace core::tls::engine {

inline constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kExtECHOuterExtensions = 0xfd00;
inline constexpr uint8_t kAlertECHRequired = 121;
inline constexpr size_t kECHConfirmationLen = 8;

// A handshake the server finished without ECH: the client sent ech_required. The
// retry configurations (an ECHConfigList, empty when the server sent none) are
// what to try next.
struct ECHRejectedError : ErrorDetail {
  explicit ECHRejectedError(std::string retry);
  std::string RetryConfigList;
};

// The configuration of a list that this client uses: the first whose KEM and one of
// whose suites are supported and that has no unknown mandatory extension.
struct ECHChoice {
  echparser::ECHConfig config;
  hpke::Suite suite;
};
Result<ECHChoice> SelectECHConfig(std::string_view list);

// The client's side of one handshake with ECH.
class ClientECH {
 public:
  explicit ClientECH(ECHChoice choice) : choice_(std::move(choice)) {}

  // The description of the inner hello: `spec` with an inner ECH extension in place of a
  // GREASE one (else appended) and no pre_shared_key.
  static ClientHelloSpec InnerSpec(ClientHelloSpec spec);

  // The outer hello made from `hello` (a whole ClientHello message built from the
  // inner spec): the same fields and extensions but a fresh random, the public name
  // and the sealed inner hello. `hello` becomes the inner hello as the server
  // rebuilds it: TLS 1.3 suites only; no GREASE, padding or TLS 1.2 extensions; the
  // name and the inner ECH extension, then the extensions it shares with the outer
  // hello, which travel compressed (ech_outer_extensions). That hello (session id
  // emptied, padded) is sealed into the ECH extension with the outer hello as
  // additional data. A second hello (after a HelloRetryRequest) keeps the first's
  // outer random and HPKE context and sends no encapsulated key.
  Result<Bytes> Outer(Bytes& hello, const std::string& innerName);

  // Whether the ServerHello `sh` (a whole message) confirms acceptance over the inner
  // transcript before it.
  bool Accepted(const EVP_MD* md, ByteView innerTranscript, ByteView innerRandom, ByteView sh) const;
  // The same for a HelloRetryRequest's ECH extension; false when it has none.
  bool AcceptedRetry(const EVP_MD* md, ByteView innerTranscript, ByteView innerRandom, ByteView hrr) const;

  const echparser::ECHConfig& Config() const { return choice_.config; }

 private:
  ECHChoice choice_;
  std::optional<hpke::Context> context_;
  Bytes outerRandom_;
  Bytes versions13_;  // the inner hello's supported_versions body when it has its own
};

// The retry_configs of an EncryptedExtensions body (empty: none).
Result<std::string> RetryConfigs(ByteView encryptedExtensionsBody);

// The offset in `msg` (a ServerHello message) of the ECH extension's body, or 0.
size_t ECHExtensionOffset(ByteView msg);

// The accept confirmation (8 bytes) for `label` over `transcript` then `msg` with
// `zeroAt` .. +8 zeroed.
Bytes ECHConfirmation(const EVP_MD* md, ByteView innerRandom, std::string_view label, ByteView transcript, ByteView msg,
                      size_t zeroAt);

// `msg` (a ServerHello message) with one more extension at its end; `bodyAt` gets
// where the body starts.
Bytes AddServerHelloExtension(ByteView msg, uint16_t type, ByteView body, size_t* bodyAt);

// The server side: the ClientHello the handshake goes on with.
struct ServerECHResult {
  bool accepted = false;
  Bytes inner;  // the inner ClientHello message (header included) when accepted
  std::optional<hpke::Context> context;  // to open a second hello
  uint8_t configId = 0;
  hpke::Suite suite;
};

// Decrypts the outer hello `outer` (a whole message) with the first key whose
// configuration id matches and opens it; a hello without an outer ECH extension, or
// one that no key opens, is not accepted (no error). An inner hello that decrypts
// but is malformed is an error (illegal_parameter). `context` (a second hello) opens
// with the first's context instead of a key.
Result<ServerECHResult> ServerDecryptECH(ByteView outer, const std::vector<ca::EncryptedClientHelloKey>& keys,
                                         std::optional<hpke::Context>* context = nullptr);

// An EncodedClientHelloInner expanded against its outer hello's extensions: the
// outer's session id back in, ech_outer_extensions replaced by the outer's
// extensions of those types in order, each found once and in order, never the ECH
// extension itself. Gives the whole inner message (header included).
Result<Bytes> ExpandEncodedInner(ByteView encoded, ByteView outerBody);

}  // namespace core::tls::engine
