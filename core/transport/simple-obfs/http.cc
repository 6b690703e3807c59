// The HTTP halves: the client's first write is the body of a WebSocket upgrade
// request, the server's first write follows a 101 answer; afterwards the
// stream passes unchanged.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/common/format/format.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::simpleobfs {

namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

// Bounds the client's first read, which must hold the whole answer head. Data that arrives behind
// the head is kept for later reads.
constexpr size_t kResponseBuffer = 32768;

// A generator per thread, so no lock is needed. It is not cryptographic and only picks version
// numbers; RandomKey draws from RAND_bytes instead.
uint64_t FastRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// The server's fake nginx version, drawn once per process.
struct FakeVersion {
  int minor;
  int patch;
};
// Minor is 0 to 10 and patch 0 to 11. The static keeps every answer of the process on the same
// version.
const FakeVersion& Version() {
  static const FakeVersion v{static_cast<int>(FastRandom() % 11), static_cast<int>(FastRandom() % 12)};
  return v;
}

// URL-safe Base64 with padding of 16 secure random bytes (24 characters).
std::string RandomKey() {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last two bytes stay zero, so the 18 bytes split evenly into six groups of three and give
  // 24 digits. The 16 random bytes fill the first 22 digits; the last two encode only zeros and
  // are replaced by the padding.
  uint8_t b[18] = {};
  RAND_bytes(b, 16);
  std::string out;
  for (size_t i = 0; i < 18; i += 3) {
    const uint32_t v = static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8 | b[i + 2];
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  out.resize(22);
  return out + "==";
}

// Whether a host may stand in a URL and in the Host line: no controls, no
// spaces, nothing that would end the authority.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  // The cast to unsigned keeps bytes from 0x80 up out of the control range, so non-ASCII names
  // pass. A colon passes too.
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

class HTTPObfs final : public network::ConnWrapper {
 public:
  HTTPObfs(ConnPtr conn, std::string host, std::string port)
      : ConnWrapper(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    if (!firstRequest_) co_return co_await conn_->Write(p);
    // The length of this first write becomes the Content-Length, so the peer can tell where the
    // body ends. A rejected host leaves firstRequest_ set, and nothing is sent.
    auto head = HTTPRequestHead(host_, port_, p.size());
    if (!head) co_return IOResult{0, head.error()};
    firstRequest_ = false;
    // Head and data share one buffer and leave in one carrier write. The result counts only the
    // bytes of p, since the caller knows nothing of the head.
    buf::Buffer b = buf::Buffer::NewSize(head->size() + p.size());
    b.Write({reinterpret_cast<const uint8_t*>(head->data()), head->size()});
    b.Write(p);
    Error e = co_await conn_->WriteBuffer(std::move(b));
    co_return IOResult{e ? 0 : p.size(), e};
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    // Before the first request the buffer must not go straight to the carrier, because it would
    // leave without a head.
    if (!firstRequest_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return co_await Conn::WriteBuffer(std::move(b));
  }

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (pending_) co_return IOResult{Deliver(p), {}};
    if (!firstResponse_) co_return co_await conn_->Read(p);
    buf::Buffer b = buf::Buffer::NewSize(kResponseBuffer);
    IOResult r = co_await conn_->Read(b.FreeBytes());
    // Bytes that come together with an error are still searched for the head.
    if (r.err && r.n == 0) co_return r;
    b.Extend(r.n);
    std::span<const uint8_t> got = b.Bytes();
    static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    auto at = std::search(got.begin(), got.end(), std::begin(kEnd), std::end(kEnd));
    // Nothing of the answer is checked, but its head must come whole in one read.
    if (at == got.end()) co_return IOResult{0, ErrEOF};
    firstResponse_ = false;
    // Skips the head and its blank line. If the answer "...\r\n\r\nabc" arrives in one read, "abc"
    // is left and goes to pending_.
    b.Advance(static_cast<size_t>(at - got.begin()) + 4);
    // Nothing followed the head, so the call reads on from the carrier instead of reporting zero
    // bytes.
    if (b.IsEmpty()) co_return co_await conn_->Read(p);
    pending_ = std::move(b);
    co_return IOResult{Deliver(p), {}};
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  // The carrier may take over reading only when the head is gone and no held bytes remain;
  // otherwise those bytes would be lost.
  bool ReaderReplaceable() const override { return !firstResponse_ && !pending_; }
  bool ReaderPossiblyReplaceable() const override { return firstResponse_ || static_cast<bool>(pending_); }
  bool WriterReplaceable() const override { return !firstRequest_; }

 private:
  size_t Deliver(std::span<uint8_t> p) {
    const size_t n = pending_.Read(p);
    // Read tests pending_ to choose between held bytes and the carrier, so it is released as soon
    // as it is drained.
    if (pending_.IsEmpty()) pending_.Release();
    return n;
  }

  std::string host_;
  std::string port_;
  buf::Buffer pending_;  // reader's: answer bytes after the head not yet delivered
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// One HTTP/1.1 request read from bytes as they come, bounded.
struct requestReader {
  std::string in;  // bytes read and not yet consumed
  std::string body;

  static Error Malformed(std::string_view what) { return Errorf("malformed HTTP request %q", what); }

  // Finds the end of the head in `in`, reading more as needed.
  awaitable<Result<size_t>> ReadHead(network::Conn& c) {
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) co_return end;
      // The limit is tested only while the end is still not found, so `in` can pass it by up to
      // one read of 4096 bytes.
      if (in.size() > kMaxRequest) co_return Error::New("http: request header too large");
      if (Error e = co_await More(c)) co_return e;
    }
  }
  awaitable<Error> More(network::Conn& c) {
    uint8_t b[4096];
    IOResult r = co_await c.Read(b);
    // Bytes are kept even if an error came with them; the error is reported only by a read that
    // brings nothing. An end of stream at this point falls inside a request, so it becomes
    // ErrUnexpectedEOF.
    in.append(reinterpret_cast<const char*>(b), r.n);
    if (r.n > 0) co_return Error();
    co_return r.err ? (Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err) : ErrUnexpectedEOF;
  }
  // Returns a line without its CRLF and consumes both, so an empty string means a blank line.
  awaitable<Result<std::string>> Line(network::Conn& c) {
    for (;;) {
      const size_t nl = in.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 2);
        co_return line;
      }
      if (in.size() > kMaxRequest) co_return Error::New("http: request body too large");
      if (Error e = co_await More(c)) co_return e;
    }
  }
  // Moves exactly n bytes to body and leaves the rest in `in`. The callers check n against
  // kMaxRequest first, which bounds the memory used.
  awaitable<Error> Take(network::Conn& c, size_t n) {
    while (in.size() < n) {
      if (Error e = co_await More(c)) co_return e;
    }
    body.append(in, 0, n);
    in.erase(0, n);
    co_return Error();
  }
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // std::tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Result<size_t> ParseSize(std::string_view s, int base) {
  // Sixteen digits at most keep the value within 64 bits, even in hex. "1f" in base 16 gives 1 *
  // 16 + 15 = 31. Signs, spaces and prefixes are refused.
  if (s.empty() || s.size() > 16) return Error::New("bad size");
  size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Error::New("bad size");
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  return v;
}

class HTTPObfsServer final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    // Held bytes are delivered first, in as many calls as p needs, and the storage is freed after
    // the last one.
    if (off_ < pending_.size()) {
      const size_t n = std::min(p.size(), pending_.size() - off_);
      std::memcpy(p.data(), pending_.data() + off_, n);
      off_ += n;
      if (off_ == pending_.size()) {
        pending_.clear();
        pending_.shrink_to_fit();
        off_ = 0;
      }
      co_return IOResult{n, {}};
    }
    if (!firstRequest_) co_return co_await conn_->Read(p);
    firstRequest_ = false;
    requestReader rr;
    auto head = co_await rr.ReadHead(*conn_);
    if (!head) co_return IOResult{0, head.error()};
    // The views taken from here point into rr.in and are valid until the head is erased from it.
    // Header values are copied into strings because the transfer encoding and length are used
    // after that.
    std::string_view text(rr.in.data(), *head);
    const size_t lineEnd = text.find("\r\n");
    std::string_view requestLine = text.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) co_return IOResult{0, rr.Malformed(requestLine)};
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view proto = requestLine.substr(sp2 + 1);
    if (proto != "HTTP/1.1" && proto != "HTTP/1.0") co_return IOResult{0, rr.Malformed(requestLine)};
    std::string connection, transferEncoding, contentLength;
    bool haveConnection = false, haveLength = false;
    size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
    // The blank line is not part of text, so the last header has no CRLF behind it. Its end is
    // then the end of text, and at moves past it to stop the loop.
    while (at < text.size()) {
      size_t e = text.find("\r\n", at);
      if (e == std::string_view::npos) e = text.size();
      std::string_view line = text.substr(at, e - at);
      at = e + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) co_return IOResult{0, rr.Malformed(line)};
      const std::string_view name = line.substr(0, colon);
      const std::string value = Trim(line.substr(colon + 1));
      // The first Connection header counts and later ones are ignored, while for Transfer-Encoding
      // the last one counts. Repeated Content-Length headers must agree.
      if (EqualFold(name, "Connection") && !haveConnection) {
        connection = value;
        haveConnection = true;
      } else if (EqualFold(name, "Transfer-Encoding")) {
        transferEncoding = value;
      } else if (EqualFold(name, "Content-Length")) {
        if (haveLength && value != contentLength) co_return IOResult{0, Error::New("http: message cannot contain multiple Content-Length headers")};
        contentLength = value;
        haveLength = true;
      }
    }
    // Only an upgrade request is answered; anything else ends the stream.
    if (method != "GET" || connection != "Upgrade") co_return IOResult{0, ErrEOF};
    rr.in.erase(0, *head + 4);
    // A transfer encoding takes precedence over Content-Length. With neither, the body is empty
    // and everything after the head is treated as stream data.
    if (!transferEncoding.empty()) {
      if (!EqualFold(transferEncoding, "chunked")) co_return IOResult{0, Errorf("unsupported transfer encoding: %q", transferEncoding)};
      // For "5;x=1\r\nhello\r\n0\r\n\r\n" the extension after the semicolon is cut, 5 bytes go to
      // body, the CRLF behind them reads as an empty line, and size 0 leads to the trailers and
      // out of the loop.
      for (;;) {
        auto line = co_await rr.Line(*conn_);
        if (!line) co_return IOResult{0, line.error()};
        std::string_view sizeText = *line;
        if (size_t semi = sizeText.find(';'); semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
        auto size = ParseSize(Trim(sizeText), 16);
        if (!size) co_return IOResult{0, Error::New("invalid byte in chunk length")};
        // The size alone is tested first, so the sum in the second test cannot overflow.
        if (*size > kMaxRequest || rr.body.size() + *size > kMaxRequest) co_return IOResult{0, Error::New("http: request body too large")};
        if (*size == 0) {
          // Trailers up to the empty line.
          for (;;) {
            auto t = co_await rr.Line(*conn_);
            if (!t) co_return IOResult{0, t.error()};
            if (t->empty()) break;
          }
          break;
        }
        if (Error e = co_await rr.Take(*conn_, *size)) co_return IOResult{0, e};
        auto crlf = co_await rr.Line(*conn_);
        if (!crlf) co_return IOResult{0, crlf.error()};
        if (!crlf->empty()) co_return IOResult{0, Error::New("malformed chunked encoding")};
      }
    } else if (haveLength) {
      auto n = ParseSize(contentLength, 10);
      if (!n) co_return IOResult{0, Errorf("bad Content-Length %q", contentLength)};
      if (*n > kMaxRequest) co_return IOResult{0, Error::New("http: request body too large")};
      if (Error e = co_await rr.Take(*conn_, *n)) co_return IOResult{0, e};
    }
    // The body first, then what was read past the request.
    pending_ = std::vector<uint8_t>(rr.body.begin(), rr.body.end());
    pending_.insert(pending_.end(), rr.in.begin(), rr.in.end());
    off_ = 0;
    if (pending_.empty()) co_return co_await conn_->Read(p);
    // pending_ is not empty now, so this second call takes the first branch and does not parse
    // again.
    co_return co_await Read(p);
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    // The answer head goes out in a carrier write of its own, before the first data. The flag is
    // cleared only once that write succeeds, and nothing of p is sent if it fails.
    if (firstResponse_) {
      const std::string head = HTTPResponseHead();
      IOResult r = co_await conn_->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
      if (r.err) co_return IOResult{0, r.err};
      firstResponse_ = false;
    }
    co_return co_await conn_->Write(p);
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    if (!firstResponse_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return co_await Conn::WriteBuffer(std::move(b));
  }
  // Direct reads from the carrier must wait until the request is parsed and its body and
  // read-ahead are delivered.
  bool ReaderReplaceable() const override { return !firstRequest_ && off_ >= pending_.size(); }
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterReplaceable() const override { return !firstResponse_; }

 private:
  std::vector<uint8_t> pending_;  // reader's: body and read-ahead bytes not yet delivered
  size_t off_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

}  // namespace

// Builds the head for a first write of n bytes. Host and port are checked before they are
// inserted, since a CR or LF in either could start a header line of its own.
Result<std::string> HTTPRequestHead(std::string_view host, std::string_view port, size_t n) {
  if (!ValidHost(host) || port.find_first_of("\r\n /?#@") != std::string_view::npos) {
    return Errorf("parse \"http://%s/\": invalid character in host name", std::string(host));
  }
  std::string out = "GET / HTTP/1.1\r\nHost: ";
  out += host;
  // Port 80 is left out as the HTTP default; port 8080 gives "Host: example.com:8080".
  if (port != "80") {
    out += ':';
    out += port;
  }
  out += Sprintf("\r\nUser-Agent: curl/7.%d.%d\r\n", static_cast<int>(FastRandom() % 54), static_cast<int>(FastRandom() % 2));
  // Without data there is no Content-Length, and HTTPObfsServer then expects no body.
  if (n > 0) out += Sprintf("Content-Length: %d\r\n", n);
  out += "Connection: Upgrade\r\nSec-Websocket-Key: ";
  out += RandomKey();
  out += "\r\nUpgrade: websocket\r\n\r\n";
  return out;
}

std::string HTTPResponseHead() {
  // Local time, named as the C locale names days and months whatever locale
  // the process runs under.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[64];
  // tm_year counts from 1900, so 125 prints as 2025. The modulo on day and month keeps the table
  // index within bounds.
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return Sprintf(
      "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.%d.%d\r\nDate: %s\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
      Version().minor, Version().patch, std::string(date), RandomKey());
}

network::ConnPtr NewHTTPObfs(network::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}
network::ConnPtr NewHTTPObfsServer(network::ConnPtr conn) { return std::make_shared<HTTPObfsServer>(std::move(conn)); }

}  // namespace core::simpleobfs
