// Helpers for tests of TLS trust: certificates made at test time, a loopback
// handshake between the core's client and server, and the openssl command as a peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_config.h"

namespace core::catest {

struct Issued {
  ca::X509Ref cert;
  ca::PkeyRef key;
  std::string CertPEM() const;
  std::string KeyPEM() const;  // PKCS #8
  std::string DER() const;
  ca::CertificateRef Pair(const std::vector<const Issued*>& chain = {}) const;
};

struct LeafOptions {
  std::vector<std::string> dnsNames = {"example.test"};
  std::vector<std::string> ips;
  std::chrono::seconds notBefore = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24);
  bool clientAuth = false;
};

Issued MakeCA(const std::string& cn);
Issued MakeIntermediate(const Issued& parent, const std::string& cn);
Issued MakeLeaf(const Issued* parent, const std::string& cn, const LeafOptions& opt = {});

void WriteFile(const std::string& path, const std::string& content);
std::string TempDir(const std::string& tag);

// The base64 lines of a PEM text (no BEGIN/END lines).
std::vector<std::string> Base64Lines(const std::string& pem);

// A fresh TempDir made the home folder for the object's life; the previous home folder
// is set back and the directory removed when it goes.
class TempHome {
 public:
  explicit TempHome(const std::string& tag);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_;
};

// Records the outcomes a watched file's reload hook reports, for a test to wait on.
struct Reloads {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> seen;
  ca::ReloadHook Hook();
  // Waits (at most 10 s) for an outcome that satisfies pred; it and those before it
  // are consumed.
  bool WaitFor(const std::function<bool(const Error&)>& pred);
  // The same for the next success (wantOk) or the next failure.
  bool WaitForOutcome(bool wantOk);
};

// Runs a server with `server` on 127.0.0.1 and a client with `client` against it;
// the client writes "ping" after its handshake. Returns the client's error, or what
// the server read. `serverRead` receives the server side's bytes (empty when none).
Error LoopbackHandshake(std::shared_ptr<const ca::TLSConfig> client, std::shared_ptr<const ca::ServerTLSConfig> server,
                        std::string* serverRead = nullptr);

// Connects the client record to 127.0.0.1:port and writes "ping" after the handshake.
Error ClientTo(int port, std::shared_ptr<const ca::TLSConfig> client);

// The client that LoopbackHandshake and ClientTo run: the landed OpenSSL layer
// ("openssl") unless a test binary installs another path under its own name (the TLS
// engine's tests run the same cases through the engine's client). `fn` connects to
// 127.0.0.1:port, writes "ping" after the handshake and gives the client's error; it
// is called on the test's thread while the server runs on another.
using LoopbackClient = std::function<Error(int port, std::shared_ptr<const ca::TLSConfig> client)>;
void SetLoopbackClient(std::string name, LoopbackClient fn);
std::string LoopbackClientName();

// `openssl s_server` on 127.0.0.1, an ephemeral port; stopped when destroyed.
class SServer {
 public:
  explicit SServer(std::vector<std::string> args);
  ~SServer();
  int Port() const { return port_; }
  bool Ok() const { return port_ > 0; }
  // Types `text` on the server's input (without -www or -rev: lines go to the client,
  // a line "K" sends a KeyUpdate that asks for one back).
  void Input(const std::string& text);
  // Waits (at most 10 s) until the server's output shows `text`; it and what came
  // before it are consumed.
  bool WaitOutput(const std::string& text);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
  int in_ = -1;
  std::string output_;  // what WaitOutput has read so far
};

// `openssl s_client` against 127.0.0.1:port; returns the leaf certificate the server
// sent, in PEM, or an empty text.
std::string SClientLeaf(int port, const std::string& serverName);

}  // namespace core::catest
