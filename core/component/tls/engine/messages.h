// The handshake messages of TLS 1.3, parsed from their bodies (the 4-byte message
// header removed). Every parser checks each length against what is
// left and fails with "tls: ..." on malformed input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/component/tls/engine/crypto.h"

namespace core::tls::engine {

// Handshake message types.
enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
};

// The largest handshake message accepted: a certificate chain of a few large
// certificates fits; anything longer is refused before it is buffered.
inline constexpr size_t kMaxHandshakeMessage = 1 << 18;

struct ServerHello {
  uint16_t LegacyVersion = 0;
  Bytes Random;
  Bytes SessionID;
  uint16_t CipherSuite = 0;
  uint8_t Compression = 0;
  uint16_t SupportedVersion = 0;  // 0: no supported_versions extension
  uint16_t KeyShareGroup = 0;     // 0: no key_share extension
  Bytes KeyShare;
  Bytes Cookie;  // of a HelloRetryRequest
  int PskIdentity = -1;  // the pre-shared key the server chose, -1: none
  bool IsHelloRetryRequest = false;
  // A TLS 1.2 server's answers to the hello's extensions.
  bool ExtendedMasterSecret = false;
  bool SecureRenegotiation = false;  // an empty renegotiation_info
  std::string ALPN;
  uint16_t RecordSizeLimit = 0;  // record_size_limit (RFC 8449); 0: none
};
Result<ServerHello> ParseServerHello(ByteView body);

// A ClientHello as a server reads it. Extensions the engine does not act on are
// skipped; their types are kept in order.
struct ClientHelloMsg {
  uint16_t LegacyVersion = 0;
  Bytes Random;
  Bytes SessionID;
  std::vector<uint16_t> CipherSuites;
  Bytes CompressionMethods;
  std::string ServerName;  // "" when none was sent
  std::vector<uint16_t> Groups;
  std::vector<uint16_t> SignatureSchemes;
  std::vector<std::string> ALPN;
  std::vector<uint16_t> SupportedVersions;
  std::vector<std::pair<uint16_t, Bytes>> KeyShares;
  Bytes Cookie;
  Bytes PskModes;
  // pre_shared_key: the identities (ticket, obfuscated age), their binders, and the
  // length of the binders list at the end of the message (length prefix included).
  std::vector<std::pair<Bytes, uint32_t>> PskIdentities;
  std::vector<Bytes> PskBinders;
  size_t BindersLength = 0;
  // TLS 1.2: extended_master_secret, secure renegotiation (the extension, whose
  // body must be empty in a first handshake, or the signalling suite) and the EC
  // point formats (empty when the extension was not sent).
  bool ExtendedMasterSecret = false;
  bool SecureRenegotiation = false;
  bool RenegotiationNonEmpty = false;
  Bytes ECPointFormats;
  // TLS 1.2 session_ticket: offered (an empty body asks for a ticket) and its ticket.
  bool SessionTicketOffered = false;
  Bytes SessionTicket;
  // compress_certificate: the algorithms offered, in the client's order.
  std::vector<uint16_t> CertCompression;
  std::vector<uint16_t> ExtensionTypes;
};
// Checks every length, refuses duplicate extensions and a pre_shared_key that is not
// the last one.
Result<ClientHelloMsg> ParseClientHello(ByteView body);

struct EncryptedExtensions {
  std::string ALPN;  // "" when the server chose none
  // ALPS (application_settings, 17513 or 17613): the codepoint and the server's
  // settings as sent; 0 when the server sent none.
  uint16_t ApplicationSettingsType = 0;
  Bytes ApplicationSettings;
  uint16_t RecordSizeLimit = 0;  // record_size_limit (RFC 8449); 0: none
  bool EarlyData = false;        // early_data: the server took the 0-RTT data
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

// The certificates as DER, leaf first.
// `leafExtensions`, when given, receives the extensions of the first entry.
Result<std::vector<Bytes>> ParseCertificate(ByteView body, Bytes* leafExtensions = nullptr);

// delegated_credentials (RFC 9345): the client's extension lists the schemes it takes
// for the CertificateVerify a credential signs; the server's leaf entry carries it.
inline constexpr uint16_t kExtDelegatedCredential = 34;
struct DelegatedCredential {
  uint32_t ValidTime = 0;         // seconds after the leaf's notBefore
  uint16_t CertVerifyScheme = 0;  // of the CertificateVerify made with its key
  Bytes PublicKey;                // SubjectPublicKeyInfo, DER
  uint16_t Scheme = 0;            // of the leaf key's signature over it
  Bytes Signature;
  Bytes Signed;  // the credential as sent, valid time to public key
};
// The credential in a leaf's Certificate entry extensions; nullopt when there is none.
Result<std::optional<DelegatedCredential>> FindDelegatedCredential(ByteView entryExtensions);

struct CertificateVerify {
  uint16_t Scheme = 0;
  Bytes Signature;
};
Result<CertificateVerify> ParseCertificateVerify(ByteView body);

// A CertificateRequest: its context (sent back in the client's Certificate) and the
// signature schemes the server accepts.
struct CertificateRequest {
  Bytes Context;
  std::vector<uint16_t> Schemes;
};
Result<CertificateRequest> ParseCertificateRequest(ByteView body);

// TLS 1.2: the Certificate message (DER, leaf first; no context, no extensions), the
// ECDHE ServerKeyExchange (named curve, public point, signature) and whether a
// CertificateRequest accepts a scheme.
Result<std::vector<Bytes>> ParseCertificate12(ByteView body);
struct ServerKeyExchange12 {
  uint16_t Group = 0;
  Bytes Public;
  Bytes Params;  // the signed part: curve type, group, public point
  uint16_t Scheme = 0;
  Bytes Signature;
};
Result<ServerKeyExchange12> ParseServerKeyExchange12(ByteView body);
Result<std::vector<uint16_t>> ParseCertificateRequest12(ByteView body);

// Verifies a TLS 1.2 signature by `key` over `data` (RSA PKCS #1 v1.5 and PSS, ECDSA
// of any curve, Ed25519).
Error VerifySignature12(EVP_PKEY* key, uint16_t scheme, ByteView signature, ByteView data);

// A TLS 1.3 NewSessionTicket; a lifetime over 7 days is refused.
struct NewSessionTicket {
  uint32_t Lifetime = 0;  // seconds
  uint32_t AgeAdd = 0;
  Bytes Nonce;
  Bytes Ticket;
  uint32_t MaxEarlyData = 0;  // early_data's max_early_data_size; 0: none
};
Result<NewSessionTicket> ParseNewSessionTicket(ByteView body);

// KeyUpdate: whether the peer asks for an update of ours too.
Result<bool> ParseKeyUpdate(ByteView body);

// The random of a HelloRetryRequest, SHA-256 of "HelloRetryRequest".
extern const uint8_t kHelloRetryRandom[32];

// Verifies a TLS 1.3 CertificateVerify signature by `key` over the transcript hash
// (the context string is that of a server when `server`).
Error VerifyHandshakeSignature(EVP_PKEY* key, uint16_t scheme, ByteView signature, ByteView transcriptHash,
                               bool server = true);

// The scheme a key signs a TLS 1.3 CertificateVerify with (0 for none), and the
// signature over the transcript hash (the client's context string unless `server`).
uint16_t SchemeForKey(EVP_PKEY* key);
// The first scheme `key` can sign with that the peer accepts (0 for none).
uint16_t PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& accepted);
Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, ByteView transcriptHash, bool server = false);
// A signature by `key` over `data` itself (TLS 1.2's CertificateVerify).
Result<Bytes> SignData(EVP_PKEY* key, uint16_t scheme, ByteView data);

}  // namespace core::tls::engine
