#include "core/component/ca/catest/catest.h"

#include <memory>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/component/ca/tls_openssl.h"
#include "core/constant/path.h"

namespace core::catest {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shared by all certificates of the process: the first gets serial 100, the next 101. Atomic, so
// concurrent callers don't draw the same number.
std::atomic<long> serial{100};

ca::PkeyRef NewKey() { return ca::PkeyRef(EVP_EC_gen("P-256"), ca::PkeyDeleter()); }

// Builds an extension from OpenSSL's configuration syntax. The context gives the two certificates
// that values such as "hash" and "keyid" are computed from, so the subject's public key must be
// set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // -1 appends. The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null parent makes a self-signed certificate: issuer name, issuer for the extensions and
// signing key then all come from the new certificate. For a CA only the validity times of `opt`
// are used.
Issued Make(const Issued* parent, const std::string& cn, bool isCA, const LeafOptions& opt) {
  Issued out;
  out.key = NewKey();
  // Adopted once complete: adopting fills the extension cache.
  std::unique_ptr<X509, decltype(&X509_free)> owned(X509_new(), &X509_free);
  X509* x = owned.get();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Offsets in seconds from now: the defaults of -1 h and 24 h become -3600 and 86400. The hour in
  // the past keeps a fresh certificate valid when clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(opt.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opt.notAfter.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer = parent ? parent->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, out.key.get());
  if (isCA) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& d : opt.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : opt.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) AddExt(x, issuer, NID_subject_alt_name, san.c_str());
    AddExt(x, issuer, NID_ext_key_usage, opt.clientAuth ? "clientAuth" : "serverAuth");
  }
  AddExt(x, issuer, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, which is there because each certificate
  // made here gets one in the line above.
  if (parent) AddExt(x, issuer, NID_authority_key_identifier, "keyid");
  EVP_PKEY* signer = parent ? parent->key.get() : out.key.get();
  // The signature covers names, dates, key and extensions, so nothing may be changed after this
  // step.
  X509_sign(x, signer, EVP_sha256());
  out.cert = ca::AdoptX509(owned.release());
  return out;
}

}  // namespace

std::string Issued::CertPEM() const { return ca::CertificatePEM(cert.get()); }

std::string Issued::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Issued::DER() const { return ca::CertificateDER(cert.get()); }

// The own certificate goes first and `chain` follows in the order given, so callers list the
// intermediates from the leaf upwards. Certificates and key are shared by reference, not
// duplicated.
ca::CertificateRef Issued::Pair(const std::vector<const Issued*>& chain) const {
  auto c = std::make_shared<ca::Certificate>();
  c->Chain.push_back(cert);
  for (const Issued* i : chain) c->Chain.push_back(i->cert);
  c->PrivateKey = key;
  return c;
}

Issued MakeCA(const std::string& cn) { return Make(nullptr, cn, true, {}); }
Issued MakeIntermediate(const Issued& parent, const std::string& cn) { return Make(&parent, cn, true, {}); }
Issued MakeLeaf(const Issued* parent, const std::string& cn, const LeafOptions& opt) {
  return Make(parent, cn, false, opt);
}

// Rewrites the file in place. The stream closes on return, so a reader that opens the file
// afterwards is not held up by our buffer.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Tag "pins" in process 4242 gives "pins-4242" under the system's temporary folder. The same tag
// in the same process gives the same directory again, so users that overlap need different tags.
std::string TempDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::vector<std::string> Base64Lines(const std::string& pem) {
  std::vector<std::string> out;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.rfind("-----", 0) != 0) out.push_back(line);
  }
  return out;
}

// The old home folder is saved by the initializer list, before the body replaces it.
TempHome::TempHome(const std::string& tag) : path_(TempDir(tag)), saved_(constant::Path().HomeDir()) {
  constant::Path().SetHomeDir(path_);
}

TempHome::~TempHome() {
  constant::Path().SetHomeDir(saved_);
  // With an error code remove_all reports a failure there instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The hook keeps a pointer to this object, so the object must outlive whatever holds the hook. It
// may be called from another thread.
ca::ReloadHook Reloads::Hook() {
  return [this](const Error& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    cv.notify_all();
  };
}

bool Reloads::WaitFor(const std::function<bool(const Error&)>& pred) {
  std::unique_lock lock(mu);
  // Kept across wake-ups, so `pred` sees each outcome once per call. It runs with `mu` held and
  // must not use this object's own methods.
  size_t from = 0;
  return cv.wait_for(lock, std::chrono::seconds(10), [&] {
    for (; from < seen.size(); ++from) {
      if (pred(seen[from])) {
        // With success, failure, success recorded, waiting for a failure removes the first two and
        // leaves the last success for the next call. After a timeout nothing is removed.
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(from) + 1);
        return true;
      }
    }
    return false;
  });
}

bool Reloads::WaitForOutcome(bool wantOk) {
  return WaitFor([wantOk](const Error& e) { return e.IsNil() == wantOk; });
}

namespace {

// Writes to `out` only on failure, so the caller's Error stays nil after a good run. `out` must
// live until the io_context has finished.
asio::awaitable<void> ClientSide(tcp::endpoint ep, std::shared_ptr<const ca::TLSConfig> cfg, Error* out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    *out = Errorf("connect: %s", ec.message());
    co_return;
  }
  auto tls = co_await ca::ClientHandshake(std::move(sock), cfg);
  if (!tls.ok()) {
    *out = tls.error();
    co_return;
  }
  co_await asio::async_write(**tls, asio::buffer("ping", 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) *out = Errorf("write: %s", ec.message());
  // Close the session both ways, so that the peer has read everything first.
  co_await (*tls)->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

// Serves one connection and ends silently on failure, leaving `read` empty; the test sees the
// failure through the client's error or the missing bytes.
asio::awaitable<void> ServerSide(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx, std::string* read) {
  boost::system::error_code ec;
  tcp::socket sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto tls = co_await ca::ServerHandshake(std::move(sock), ctx);
  if (!tls.ok()) co_return;
  char b[4];
  // Completes after four bytes or on an error; `n` is what arrived, so a short message is kept as
  // far as it came.
  size_t n = co_await asio::async_read(**tls, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  read->assign(b, n);
  co_await (*tls)->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

namespace {
// Guards the name and the function, so that both change together. An empty function selects the
// built-in OpenSSL client.
std::mutex clientMu;
std::string clientName = "openssl";
LoopbackClient clientFn;

// Returns a copy, so the client runs without the lock held.
LoopbackClient InstalledClient() {
  std::lock_guard<std::mutex> g(clientMu);
  return clientFn;
}
}  // namespace

void SetLoopbackClient(std::string name, LoopbackClient fn) {
  std::lock_guard<std::mutex> g(clientMu);
  clientName = std::move(name);
  clientFn = std::move(fn);
}

std::string LoopbackClientName() {
  std::lock_guard<std::mutex> g(clientMu);
  return clientName;
}

Error LoopbackHandshake(std::shared_ptr<const ca::TLSConfig> client, std::shared_ptr<const ca::ServerTLSConfig> server,
                        std::string* serverRead) {
  auto ctx = ca::NewServerContext(server);
  if (!ctx.ok()) return ctx.error();
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens from here on, before a client starts, so a
  // connection waits in the queue even if the accept has not begun.
  auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string read;
  Error clientErr;
  asio::co_spawn(io, ServerSide(acc, ctx->get(), &read), asio::detached);
  if (LoopbackClient fn = InstalledClient()) {
    // The other client path runs on this thread, the server on its own.
    const int port = acc->local_endpoint().port();
    std::thread serverThread([&io] { io.run(); });
    clientErr = fn(port, client);
    // A client that failed before connecting leaves the accept waiting.
    asio::post(io, [acc] {
      boost::system::error_code ignored;
      acc->close(ignored);
    });
    // run() returns once the server coroutine is done, and only after the join may `read` be used
    // on this thread.
    serverThread.join();
  } else {
    asio::co_spawn(io, ClientSide(acc->local_endpoint(), client, &clientErr), asio::detached);
    // Both coroutines take turns on this thread, and run() returns when both have ended.
    io.run();
  }
  if (serverRead) *serverRead = read;
  return clientErr;
}

Error ClientTo(int port, std::shared_ptr<const ca::TLSConfig> client) {
  if (LoopbackClient fn = InstalledClient()) return fn(port, client);
  asio::io_context io;
  Error err;
  asio::co_spawn(io,
                 ClientSide(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                            client, &err),
                 asio::detached);
  io.run();
  return err;
}

// Returns once the server listens or its output has ended. On failure port_ stays 0, which Ok()
// reports.
SServer::SServer(std::vector<std::string> args) {
  int pipefd[2];
  // Close-on-exec keeps the spare pipe ends out of the started program; dup2 copies don't carry
  // the flag. Without it the child would hold the write end of its own input and never see it end.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  // s_server ends on end of input, so its input is a pipe held open until we stop it.
  int inpipe[2];
  if (::pipe2(inpipe, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(inpipe[0], 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 2);
    std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("openssl", argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(inpipe[0]);
  in_ = inpipe[1];
  out_ = pipefd[0];
  // The server prints "ACCEPT 127.0.0.1:<port>" once it listens.
  std::string line;
  char c;
  // Reads single bytes so that output after the ACCEPT line stays in the pipe for WaitOutput. If
  // openssl can't start or exits early, the read gives 0 and the loop ends, as the parent has
  // closed its write end.
  while (::read(out_, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.rfind("ACCEPT ", 0) == 0) {
      port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
      break;
    }
    line.clear();
  }
}

void SServer::Input(const std::string& text) {
  size_t done = 0;
  // A pipe may take only part of the text, so the rest is written in further rounds.
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool SServer::WaitOutput(const std::string& text) {
  // One deadline for the whole wait, so output that trickles in can't extend it. The search covers
  // all kept output and finds a text split over two reads.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
  }
  // Waiting for "one" in "one two" leaves " two" for the next call.
  output_.erase(0, output_.find(text) + text.size());
  return true;
}

SServer::~SServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

// Input from /dev/null lets s_client end after the handshake instead of waiting for typed text.
std::string SClientLeaf(int port, const std::string& serverName) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + serverName +
                    " </dev/null 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  size_t b = out.find("-----BEGIN CERTIFICATE-----");
  size_t e = out.find("-----END CERTIFICATE-----");
  if (b == std::string::npos || e == std::string::npos) return {};
  // 25 is the length of the END line. The added newline makes the result comparable with
  // CertPEM().
  return out.substr(b, e + 25 - b) + "\n";
}

}  // namespace core::catest
