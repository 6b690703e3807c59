/*
 * Carries a byte stream inside HTTP in two ways. The HTTP/1.1 wrapper keeps separate state for
 * each direction: the first Write builds a head with HTTPRequestHead, and the first Read discards
 * the peer's head before passing data on. The HTTP/2 wrapper sends Read and Write through a shared
 * Start, which opens the single exchange once and keeps its error for later calls. Its Close can
 * run beside them, so the closed flag and the stream pointer are exchanged under a separate mutex.
 */
#include "core/transport/vmess/camouflage.h"

#include <atomic>
#include <mutex>
#include <random>

#include "core/common/httpclient/client.h"
#include "core/common/httpclient/h2.h"
#include "core/common/net/bufio.h"
#include "core/common/runtime/sync.h"

namespace core::vmess {

namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

// The HTTP/2 layer's own product token.
constexpr const char* kH2UserAgent = "core-http-client/2.0";

// n must be at least 1, as n - 1 would wrap round for 0; the callers test for an empty list first.
// The generator is per thread, so it needs no lock.
size_t RandomIndex(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Header text never breaks the head: line ends become spaces.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// The path as a request line carries it: bytes a path may not hold are
// percent-encoded.
std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    // The percent sign is kept, so a path that is already escaped is not escaped twice: "/a%20b"
    // stays as it is and "/a b" becomes the same. A question mark is not in the set and becomes
    // %3F.
    const bool keep = std::isalnum(u) || std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

class httpConn final : public network::ConnWrapper {
 public:
  httpConn(ConnPtr conn, HTTPConfig cfg) : ConnWrapper(std::move(conn)), cfg_(std::move(cfg)) {}

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (!reader_) {
      auto bc = net::NewBufferedConn(conn_);
      // The response head: a status line and header lines up to the empty one,
      // neither examined nor bounded.
      for (;;) {
        std::string line;
        for (;;) {
          auto b = co_await bc->ReadByte();
          // An end of stream inside a line is reported as unexpected; one at the start of a line
          // stays a plain EOF.
          if (!b) co_return IOResult{0, Is(b.error(), ErrEOF) && !line.empty() ? ErrUnexpectedEOF : b.error()};
          if (*b == '\n') break;
          line += static_cast<char>(*b);
        }
        // Only the newline was removed, so a CRLF empty line arrives here as "\r". first_ keeps an
        // empty first line from ending the head, because that place belongs to the status line.
        if (!first_ && (line.empty() || line == "\r")) break;
        first_ = false;
      }
      // Kept only once the whole head is consumed. The buffered connection may already hold
      // payload that came with the head, so all later reads must go through it; this is also why
      // the reader is never replaceable.
      reader_ = bc;
    }
    co_return co_await reader_->Read(p);
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    if (written_) co_return co_await conn_->Write(p);
    // The declared length covers this write alone: a first write of 5 bytes gives "Content-Length:
    // 5", and later writes follow without framing.
    std::string msg = HTTPRequestHead(cfg_, p.size());
    msg.append(reinterpret_cast<const char*>(p.data()), p.size());
    IOResult r = co_await conn_->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (r.err) co_return IOResult{0, r.err};
    written_ = true;
    co_return IOResult{p.size(), {}};
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  HTTPConfig cfg_;
  std::shared_ptr<net::BufferedConn> reader_;
  bool first_ = true;
  bool written_ = false;
};

class h2Conn final : public network::ConnWrapper, public std::enable_shared_from_this<h2Conn> {
 public:
  h2Conn(ConnPtr conn, std::shared_ptr<httpclient::H2Conn> client, H2Config cfg)
      : ConnWrapper(std::move(conn)), client_(std::move(client)), cfg_(std::move(cfg)) {}

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (Error e = co_await Start()) co_return IOResult{0, e};
    if (!headRead_) {
      // The exchange's answer head comes first (its status is not checked).
      auto h = co_await stream_->WaitResponse();
      if (!h) co_return IOResult{0, h.error()};
      headRead_ = true;
    }
    co_return co_await stream_->Read(p);
  }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    if (Error e = co_await Start()) co_return IOResult{0, e};
    Error e = co_await stream_->Write(p);
    // The stream reports only an error, so the count is all or nothing.
    co_return IOResult{e ? 0 : p.size(), e};
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  awaitable<Error> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  Error Close() override {
    std::shared_ptr<httpclient::H2Conn::Stream> s;
    {
      // The stream pointer is copied out so that CloseWrite runs without mu_ held. Setting closed_
      // under the lock makes a Start that comes later fail with ErrNetClosing instead of opening a
      // request.
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      s = stream_;
    }
    if (s) s->CloseWrite();
    client_->Close();
    return conn_->Close();
  }

 private:
  // The one exchange: opened by the first read or write, whose failure it is.
  awaitable<Error> Start() {
    co_await startMu_.Lock();
    if (!started_) {
      // Set before the attempt, so a failed opening is not retried and every later read or write
      // gets the same startErr_.
      started_ = true;
      bool closed;
      {
        std::lock_guard<std::mutex> g(mu_);
        closed = closed_;
      }
      if (closed) {
        startErr_ = ErrNetClosing;
      } else {
        httpclient::Request req;
        req.method = "PUT";
        req.url.scheme = "https";
        req.url.host = cfg_.Hosts.empty() ? "" : cfg_.Hosts[RandomIndex(cfg_.Hosts.size())];
        req.url.port = 443;
        req.url.path = cfg_.Path;
        req.header = {{"accept-encoding", "identity"}, {"user-agent", kH2UserAgent}};
        auto s = client_->OpenStream(req);
        if (!s) {
          startErr_ = s.error();
        } else {
          // Close reads stream_ under mu_, so it is stored under the same lock. Read and Write use
          // it without the lock, but only after Start has returned without error.
          std::lock_guard<std::mutex> g(mu_);
          stream_ = *s;
        }
      }
    }
    Error e = startErr_;
    startMu_.Unlock();
    co_return e;
  }

  std::shared_ptr<httpclient::H2Conn> client_;
  H2Config cfg_;
  runtime::Mutex startMu_;
  bool started_ = false;
  bool headRead_ = false;  // the reader's own
  Error startErr_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<httpclient::H2Conn::Stream> stream_;
};

}  // namespace

std::string HTTPRequestHead(const HTTPConfig& cfg, size_t n) {
  const std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  const std::string path = cfg.Path.empty() ? "/" : cfg.Path[RandomIndex(cfg.Path.size())];
  std::string host = cfg.Host;
  // Names that differ only in case meet under one canonical key, and the later one in cfg.Headers
  // wins: "x-a" sorts after "X-A", so its value is used.
  std::map<std::string, std::string> headers;  // canonical name, in order of name
  for (const auto& [name, values] : cfg.Headers) {
    if (values.empty()) continue;
    const std::string& v = values[RandomIndex(values.size())];
    if (name == "Host") {
      host = v;
      continue;
    }
    headers[httpclient::CanonicalHeaderKey(name)] = v;
  }
  // Only the exact spelling "Host" sets the host line above. Another spelling, such as "host",
  // arrives here in canonical form and is dropped, so the head has a single Host line.
  headers.erase("Host");
  std::string head = OneLine(method) + " " + OneLine(EscapePath(path)) + " HTTP/1.1\r\nHost: " + OneLine(host) + "\r\n";
  if (!headers.contains("User-Agent")) head += "User-Agent: " + std::string(httpclient::kUserAgent) + "\r\n";
  head += "Content-Length: " + std::to_string(n) + "\r\n";
  // The true length is already written, so a configured one is dropped instead of following as a
  // second, conflicting line.
  headers.erase("Content-Length");
  for (const auto& [k, v] : headers) head += OneLine(k) + ": " + OneLine(v) + "\r\n";
  head += "\r\n";
  return head;
}

ConnPtr StreamHTTPConn(ConnPtr conn, HTTPConfig cfg) { return std::make_shared<httpConn>(std::move(conn), std::move(cfg)); }

awaitable<Result<ConnPtr>> StreamH2Conn(Context ctx, ConnPtr conn, H2Config cfg) {
  if (Error e = ctx.Err()) co_return e;
  // The response body is the server's half of a long stream, so its limit is set to the largest
  // size; the response head is held to 1 MiB.
  auto client = httpclient::H2Conn::Start(conn, {.maxResponseHeader = 1 << 20, .maxResponseBody = SIZE_MAX});
  if (!client) co_return client.error();
  co_return ConnPtr(std::make_shared<h2Conn>(std::move(conn), *client, std::move(cfg)));
}

}  // namespace core::vmess
