// Browser ClientHellos for the engine's client. A "client-fingerprint" name maps to
// a ClientHello identity (a browser and a version text, or a generated profile with
// its seed); the identity gives the ClientHelloSpec the engine sends, with the
// profile's own ALPN offer.
//
//   auto id = tls::GetFingerprint("chrome");          // logs what it chose
//   auto u = tls::UClient(conn, tls::UConfig(*config), *id);
//   co_await u->Handshake(ctx);                        // an engine::ConnPtr
//
// The table and the "randomized" profile are fixed when first read; "random" is
// drawn once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/hello.h"

namespace core::tls {

// The generation weights of a randomized profile: the chance (0 to 1) of each choice.
struct RandomizedWeights {
  double TLSVersMax_Set_VersionTLS13 = 0.4;  // else TLS 1.2 is the maximum
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.9;
  double CurveIDs_Append_X25519 = 0.71;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_ALPN = 0.33;
  double Extensions_Append_Padding = 0.7;
  double Extensions_Append_Status = 0.57;
  double Extensions_Append_SCT = 0.36;
  double Extensions_Append_Reneg = 0.57;
  double Extensions_Append_EMS = 0.81;
  double FirstKeyShare_Set_CurveP256 = 0.25;  // else X25519
  double Extensions_Append_ALPS = 0.33;
  double Extensions_Append_CompressCert = 0.5;
  double Extensions_Append_GREASE = 0.5;
  double Extensions_Shuffle = 0.5;
  double CurveIDs_Append_X25519MLKEM768 = 0.5;
};
// The library's defaults.
const RandomizedWeights& DefaultWeights();

// A ClientHello identity.
struct ClientHelloID {
  std::string Client;   // "Chrome", "Firefox", ..., "Randomized"
  std::string Version;  // "133", "100_PSK", ..., "0"
  std::optional<uint64_t> Seed;           // generated profiles only
  std::optional<RandomizedWeights> Weights;
  std::string Str() const { return Client + "-" + Version; }
  bool operator==(const ClientHelloID& o) const { return Client == o.Client && Version == o.Version && Seed == o.Seed; }
};

// The identity of a "client-fingerprint" name (see the four log lines in the .cc);
// none for "", "none" and names not in the table.
std::optional<ClientHelloID> GetFingerprint(std::string_view name);

// What an identity sends: its spec, and the ALPN list it offers in place of the
// configuration's.
struct Profile {
  engine::ClientHelloSpec Spec;
  std::vector<std::string> ALPN;
  // Resumes with TLS 1.3 tickets (the _PSK profiles).
  bool PSK = false;
  // The payload lengths and the AEADs a GREASE ECH extension draws from.
  std::vector<size_t> EchPayloadLengths = {144, 176, 208, 240};
  std::vector<uint16_t> EchAeads = {0x0001};
};
// The profile of an identity; an error for an unknown one.
Result<Profile> ProfileOf(const ClientHelloID& id);

// The hello an identity sends for `config` (server name, and ALPN when the profile
// has none of its own), exactly as UConn sends it.
Result<engine::Bytes> BuildHello(const ClientHelloID& id, const ca::TLSConfig& config);

// The browser builds "chrome" and "firefox" were captured from, as their --version
// prints them.
inline constexpr const char* kChromeCapturedFrom = "Chromium 156.0.8078.149";
inline constexpr const char* kFirefoxCapturedFrom = "Mozilla Firefox 153.9.0esr";

// A client connection whose ClientHello comes from an identity. Build... prepares
// the hello (callers may adjust it between), Handshake runs it.
class UConn {
 public:
  UConn(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config, std::optional<ClientHelloID> id);

  // Builds the hello's spec from the identity (again: from scratch).
  Error BuildHandshakeState();
  engine::ClientHelloSpec& Spec() { return profile_.Spec; }
  // The ALPN list the hello offers (the profile's).
  std::vector<std::string>& ALPN() { return profile_.ALPN; }
  const std::optional<ClientHelloID>& ID() const { return id_; }
  const ca::TLSConfig& Config() const { return *config_; }

  // Runs the handshake (building the state first when nobody did); the context
  // ending closes the connection below.
  runtime::awaitable<Result<engine::ConnPtr>> Handshake(Context ctx);

  // Edits the serialised hello after the profile's own edits, last before it is sent
  // (REALITY seals its session id here).
  std::function<Error(engine::Bytes& hello, const engine::BuiltHello& built)> EditHello;
  // Checks the server's chain in place of the chain and name verification.
  std::function<Error(const std::vector<X509*>& chain)> VerifyPeerChain;
  // No session tickets, whatever the profile offers.
  bool NoSessionTickets = false;

 private:
  network::ConnPtr conn_;
  std::shared_ptr<const ca::TLSConfig> config_;
  std::optional<ClientHelloID> id_;
  Profile profile_;
  bool built_ = false;
};

// A fingerprinted client over `conn`.
std::unique_ptr<UConn> UClient(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config, ClientHelloID id);
// The engine's ordinary client over `conn` (its default hello, the configuration's
// ALPN list).
std::unique_ptr<UConn> Client(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config);

// The fingerprinting client's configuration from a standard one: every setting and
// certificate carried over, the callbacks only when set.
std::shared_ptr<ca::TLSConfig> UConfig(const ca::TLSConfig& config);
ca::CertificateRef UCertificate(const ca::CertificateRef& cert);

// The hello offers exactly "http/1.1" (an ALPN extension is added when the profile
// has none).
Error BuildWebsocketHandshakeState(UConn& u);
// The hello offers neither the X25519MLKEM768 group nor a share of it.
Error BuildRemovedX25519MLKEM768HandshakeState(UConn& u);

// What a finished TLS connection agreed on.
struct TLSConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  bool DidResume = false;
  std::string NegotiatedProtocol;
  std::string ServerName;
  std::vector<ca::X509Ref> PeerCertificates;
};
// The state of an OpenSSL or engine connection (looked for through the wrappers'
// Upstream); any other connection gives an empty state.
TLSConnectionState GetTLSConnectionState(const network::ConnPtr& conn);

// The hello of a spec as JA3 (the text, not its MD5) and JA4 (of a hello message,
// handshake header included) for tests and tlsprobe.
std::string JA3Text(engine::ByteView hello);
std::string JA4(engine::ByteView hello);

}  // namespace core::tls
