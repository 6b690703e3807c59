/*
 * Carries a byte stream over WebSocket frames, or over a bare HTTP/1.1 upgrade without frames, for
 * both the dialing and the accepting end. A dial first takes early-data settings from the path's
 * query, then upgrades at once or waits for the first write, so that the start of that write can
 * travel inside the request. The upgrade adds TLS if configured, sends a GET, checks the answer
 * and wraps the stream in the frame carrier. The accepting end answers a parsed request, wraps the
 * taken stream as a server and passes on early data decoded from a request header.
 */
#include "core/transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "core/common/httpclient/client.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/bridge.h"
#include "core/common/net/bufio.h"
#include "core/common/net/conn.h"
#include "core/common/net/context.h"
#include "core/common/net/websocket.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/tls.h"
#include "core/log/log.h"

namespace core::vmess {

namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

// The longest answer head the client reads.
constexpr size_t kMaxResponseHead = 64 * 1024;

// Each thread seeds its own generator on first use, so drawing a masking key takes no lock.
uint64_t FastRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Gives the value of one hex digit, or -1 for another character; callers test for a negative
// result before they combine two digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path reference split into its path and raw query, checked as a URL
// parser checks them.
struct pathRef {
  std::string path;
  std::string rawQuery;
};

// Control characters are refused over the whole text, fragment included, so neither the path nor
// the query can carry a CR or LF into the request line. The fragment goes before the query is
// split off, so "/a?x=1#f" gives path "/a" and query "x=1". Escapes are checked in the path but
// not decoded, and the query is left raw.
Result<pathRef> ParsePath(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  pathRef r;
  const size_t q = text.find('?');
  r.path = std::string(text.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(text.substr(q + 1));
  for (size_t i = 0; i < r.path.size(); i++) {
    if (r.path[i] != '%') continue;
    // Both digits must lie inside the path: in "/a%4" the escape starts at 2 and i + 2 equals the
    // size 4, so it is refused and the error quotes "%4".
    if (i + 2 >= r.path.size() || Unhex(r.path[i + 1]) < 0 || Unhex(r.path[i + 2]) < 0) {
      const std::string bad = r.path.substr(i, std::min<size_t>(3, r.path.size() - i));
      return Errorf("invalid URL escape %q", bad);
    }
  }
  return r;
}

// Decoding does not fail: a '%' without two hex digits after it is kept as it stands, so "a%2"
// stays "a%2" while "a%2Fb+c" becomes "a/b c".
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inverse of QueryUnescape for rebuilding a query: a space becomes '+', and a byte outside the
// unreserved set becomes two upper-case hex digits, so '/' (0x2f) gives "%2F".
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A CR or LF inside a header name or value would end its line early and start another one, so each
// is turned into a space; the length stays the same.
std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// An answer's status line and header fields.
struct responseHead {
  int code = 0;
  std::string status;  // "101 Switching Protocols"
  std::vector<std::pair<std::string, std::string>> fields;
  // Returns the first field whose name matches without regard to case. A missing field and an
  // empty one both give "", so a caller cannot tell them apart.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

// Reads one line without its LF or CRLF. The budget belongs to the caller and runs across calls,
// so it bounds the whole head and not a single line; line ends count towards it. An EOF here means
// the answer was cut off, so it is reported as unexpected.
awaitable<Result<std::string>> ReadLine(network::Conn& c, size_t* budget) {
  std::string line;
  for (;;) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Is(b.error(), ErrEOF) ? ErrUnexpectedEOF : b.error();
    if (*budget == 0) co_return Error::New("websocket: response header too large");
    --*budget;
    if (*b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    line += static_cast<char>(*b);
  }
}

// Consumes exactly the head, up to and including the empty line, so what follows on the connection
// is still there for the frame reader. Repeated fields are kept as separate entries in the order
// they came.
awaitable<Result<responseHead>> ReadResponseHead(network::Conn& c) {
  size_t budget = kMaxResponseHead;
  auto first = co_await ReadLine(c, &budget);
  if (!first) co_return first.error();
  responseHead h;
  // "HTTP/1.1 101 Switching Protocols"
  const size_t sp = first->find(' ');
  if (sp == std::string::npos || first->compare(0, 5, "HTTP/") != 0) co_return Errorf("malformed HTTP response %q", *first);
  // For "HTTP/1.1 101 Switching Protocols" the status is "101 Switching Protocols" and the code
  // text "101". A status without a reason phrase works too, since find then gives npos and substr
  // takes the whole text.
  h.status = first->substr(sp + 1);
  const std::string codeText = h.status.substr(0, h.status.find(' '));
  if (codeText.size() != 3 || !std::all_of(codeText.begin(), codeText.end(), ::isdigit)) {
    co_return Errorf("malformed HTTP status code %q", codeText);
  }
  h.code = std::stoi(codeText);
  for (;;) {
    auto line = co_await ReadLine(c, &budget);
    if (!line) co_return line.error();
    if (line->empty()) break;
    const size_t colon = line->find(':');
    if (colon == std::string::npos) co_return Errorf("malformed MIME header line: %s", *line);
    std::string v = line->substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    h.fields.emplace_back(line->substr(0, colon), std::move(v));
  }
  co_return h;
}

// Each field is compared as a whole, so the answer must carry "upgrade" alone in Connection, as
// UpgradeAnswer writes it.
Error CheckAnswer(const responseHead& h) {
  if (h.code != 101 || !EqualFold(h.Get("Connection"), "upgrade") || !EqualFold(h.Get("Upgrade"), "websocket")) {
    return Errorf("unexpected status: %s", h.status);
  }
  return Error();
}

// The frame carrier. Frames of either kind are written whole under the write
// lock, since the reader answers control frames itself.
class websocketConn final : public network::Conn, public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(ConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}

  // Hands out payload bytes of the current frame and asks NextFrame for another when none are
  // left. Message boundaries are not shown to the caller. The loop is needed because a control
  // frame, a skipped continuation or an empty data frame leaves remaining_ at 0 without an error.
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return IOResult{};
    for (;;) {
      if (remaining_ > 0) {
        // The read stops at the frame's end, or the next header would be handed out as payload:
        // with 100 bytes left and a 4096-byte p, at most 100 are asked for.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), remaining_));
        IOResult r = co_await conn_->Read(p.first(n));
        // The stream may give fewer bytes than asked for, so only the r.n that arrived are
        // unmasked and counted; maskPos_ carries the key's position to the next read.
        if (masked_) Unmask(p.first(r.n));
        remaining_ -= r.n;
        // Bytes were still due in this frame, so an EOF is a cut stream and not a normal end.
        if (r.err && Is(r.err, ErrEOF)) r.err = ErrUnexpectedEOF;
        co_return r;
      }
      if (Error e = co_await NextFrame()) co_return IOResult{0, e};
    }
  }
  // Sends p as one complete binary message: 0x82 is the FIN bit with opcode 2. The caller's bytes
  // are const, so masking cannot be done in place and the payload is copied behind the headroom.
  // The result is either the full size or 0 with the error, not a partial count.
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    buf::Buffer b = buf::Buffer::NewSize(kWebsocketHeadroom + p.size());
    b.Resize(kWebsocketHeadroom, 0);
    if (client_) {
      // Masked as it is copied in: one pass over the payload.
      const uint32_t key = NewKey();
      net::MaskWebSocketCopy(key, p, b.Extend(p.size()).data());
      PutMaskedHeader(b, 0x82, key);
    } else {
      b.Write(p);
      PutHeader(b, 0x82);
    }
    co_await writeMu_.Lock();
    Error e = co_await conn_->WriteBuffer(std::move(b));
    writeMu_.Unlock();
    co_return IOResult{e ? 0 : p.size(), e};
  }
  // Takes over b and masks its payload in place, so the bytes must not be needed unmasked
  // afterwards. The header goes into the free space before the payload when there is enough of it,
  // which saves a copy.
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    const size_t need = HeaderSize(b.Len());
    if (b.Start() < need) {
      // No room in front: a buffer of our own.
      buf::Buffer nb = buf::Buffer::NewSize(kWebsocketHeadroom + b.Len());
      nb.Resize(kWebsocketHeadroom, 0);
      nb.Write(b.Bytes());
      b.Release();
      b = std::move(nb);
    }
    PutHeader(b, 0x82);
    co_await writeMu_.Lock();
    Error e = co_await conn_->WriteBuffer(std::move(b));
    writeMu_.Unlock();
    co_return e;
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

  Error Close() override {
    // The exchange lets a single caller through, so a repeated Close neither sends a second close
    // frame nor moves the deadline again.
    if (closed_.exchange(true)) return Error();
    // The close frame goes out under a 5 s write deadline, then the stream
    // closes; the close reports success whatever happened.
    conn_->SetWriteDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() +
                                                                          std::chrono::seconds(5)));
    // The spawned task holds a shared pointer, which keeps this object alive after the caller has
    // dropped it. This needs the object to be owned by a shared_ptr. The stream below may still be
    // open when Close returns.
    runtime::Spawn(SendCloseAndClose(shared_from_this()));
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  size_t FrontHeadroom() const override { return kWebsocketHeadroom; }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  // This reader holds no bytes of its own (headers and payload are read from
  // the stream as they are needed): an idle tunnel waits on the stream below
  // without a buffer. A control frame may make the read after the wait block
  // again, as the rest of a frame would.
  bool CanWaitReadable() const override { return network::CanWaitReadable(conn_.get()); }
  awaitable<Error> WaitReadable() override { return network::WaitReadableThrough(conn_); }

 private:
  static awaitable<void> SendCloseAndClose(std::shared_ptr<websocketConn> self) {
    // Status 1000, a normal closure, in network byte order: 0x03e8.
    static const uint8_t code[2] = {0x03, 0xe8};
    co_await self->WriteControl(0x88, code);
    self->conn_->Close();
  }
  // Must use the same length limits as PutMaskedHeader, because WriteBuffer relies on it to decide
  // whether the header fits. A client frame of 200 bytes needs 4 + 4 = 8 bytes, and the largest
  // header is 10 + 4 = 14.
  size_t HeaderSize(size_t n) const { return (n <= 125 ? 2 : n <= 65535 ? 4 : 10) + (client_ ? 4 : 0); }

  // Writes the frame header into b's headroom and masks the payload in place.
  void PutHeader(buf::Buffer& b, uint8_t first) {
    uint32_t key = 0;
    if (client_) {
      key = NewKey();
      net::MaskWebSocket(key, b.Bytes());
    }
    PutMaskedHeader(b, first, key);
  }
  static uint32_t NewKey() { return static_cast<uint32_t>(FastRandom() >> 32); }
  // The header for a payload already masked with key (a client's frame).
  void PutMaskedHeader(buf::Buffer& b, uint8_t first, uint32_t key) {
    const size_t n = b.Len();
    if (client_) {
      std::span<uint8_t> k = b.ExtendHeader(4);
      // The lowest byte of the key goes first, and Unmask puts a received key together in the same
      // order.
      for (int i = 0; i < 4; i++) k[i] = static_cast<uint8_t>(key >> (8 * i));
    }
    const uint8_t mask = client_ ? 0x80 : 0;
    if (n <= 125) {
      std::span<uint8_t> h = b.ExtendHeader(2);
      h[0] = first, h[1] = static_cast<uint8_t>(mask | n);
    } else if (n <= 65535) {
      std::span<uint8_t> h = b.ExtendHeader(4);
      // A length of 300 does not fit the 7-bit field, so the second byte holds 126 and the next
      // two 0x01 0x2c, high byte first.
      h[0] = first, h[1] = mask | 126, h[2] = static_cast<uint8_t>(n >> 8), h[3] = static_cast<uint8_t>(n);
    } else {
      std::span<uint8_t> h = b.ExtendHeader(10);
      h[0] = first, h[1] = mask | 127;
      for (int i = 0; i < 8; i++) h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    }
  }

  // Control payloads must stay within 125 bytes. The callers keep to this: a pong echoes a payload
  // NextFrame has already limited, and close frames carry at most a two-byte code. The payload is
  // copied, so masking leaves the caller's bytes alone.
  awaitable<Error> WriteControl(uint8_t first, std::span<const uint8_t> payload) {
    buf::Buffer b = buf::Buffer::NewSize(kWebsocketHeadroom + payload.size());
    b.Resize(kWebsocketHeadroom, 0);
    b.Write(payload);
    PutHeader(b, first);
    co_await writeMu_.Lock();
    Error e = co_await conn_->WriteBuffer(std::move(b));
    writeMu_.Unlock();
    co_return e;
  }

  // Unmasks a word at a time: the key turned to where the payload stands.
  void Unmask(std::span<uint8_t> p) {
    if (p.empty()) return;
    uint32_t key = static_cast<uint32_t>(maskKey_[0]) | static_cast<uint32_t>(maskKey_[1]) << 8 |
                   static_cast<uint32_t>(maskKey_[2]) << 16 | static_cast<uint32_t>(maskKey_[3]) << 24;
    const unsigned shift = static_cast<unsigned>(maskPos_ & 3) * 8;
    // Turns the key so that its lowest byte is the one due next: at maskPos_ 5 the shift is 8 and
    // the second key byte comes first. A shift of 0 is left out because shifting a 32-bit value by
    // 32 is undefined.
    if (shift != 0) key = key >> shift | key << (32 - shift);
    net::MaskWebSocket(key, p);
    maskPos_ += p.size();
  }

  static Error Fault(std::string_view what) { return Errorf("websocket error: %s", what); }

  // Reads frame headers until a data frame is current; answers control
  // frames on the way.
  awaitable<Error> NextFrame() {
    uint8_t h[2];
    IOResult r = co_await network::ReadFull(*conn_, h);
    // An EOF at a frame boundary is passed on as it is, so the reader sees a normal end; the later
    // reads in this method turn it into an unexpected EOF.
    if (r.err) co_return r.err;
    const bool fin = h[0] & 0x80;
    const uint8_t op = h[0] & 0x0f;
    if (h[0] & 0x70) co_return Fault("frame has reserved bits set");
    uint64_t len = h[1] & 0x7f;
    masked_ = h[1] & 0x80;
    maskPos_ = 0;
    // The extended length and the masking key in one read: both are due.
    const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    uint8_t e[12];
    const size_t rest = ext + (masked_ ? 4 : 0);
    if (rest > 0) {
      r = co_await network::ReadFull(*conn_, std::span<uint8_t>(e, rest));
      if (r.err) co_return Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
    }
    if (ext > 0) {
      len = 0;
      for (size_t i = 0; i < ext; i++) len = len << 8 | e[i];
      // A 64-bit frame length must have its top bit clear.
      if (len >> 63) co_return Fault("frame length overflow");
    }
    if (masked_) std::memcpy(maskKey_, e + ext, 4);
    if (op >= 8) {
      // This check also protects the array below, which holds 125 bytes. Control frames return
      // before fragmented_ is touched, so they may arrive between the fragments of a message
      // without disturbing it.
      if (len > 125 || !fin) co_return Fault("control frame is not valid");
      uint8_t payload[125];
      r = co_await network::ReadFull(*conn_, std::span<uint8_t>(payload, len));
      if (r.err) co_return Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
      if (masked_) Unmask(std::span<uint8_t>(payload, len));
      co_return co_await Control(op, std::span<const uint8_t>(payload, len));
    }
    switch (op) {
      case 0:
        // A continuation outside a fragmented message is skipped.
        if (!fragmented_) {
          remaining_ = 0;
          // The skipped payload is read off so that the next header is found in its place; it is
          // not unmasked because nobody sees it.
          if (Error e = co_await Discard(len)) co_return e;
          co_return Error();
        }
        break;
      case 1:
      case 2:
        break;
      default:
        co_return Fault(Sprintf("unknown opcode %d", op));
    }
    // Stays true until a frame with FIN arrives, which lets the continuations in between through.
    // For a text message in three frames it goes true, true, false.
    fragmented_ = !fin;
    remaining_ = len;
    co_return Error();
  }

  awaitable<Error> Discard(uint64_t n) {
    uint8_t scratch[4096];
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
      IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(scratch, k));
      if (r.err) co_return Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
      n -= k;
    }
    co_return Error();
  }

  // Returning no error lets the reader go on to the next frame, while a close frame ends reading
  // with an error that carries the peer's code and reason. A failed close answer is ignored, since
  // the reader gets the close error in either case.
  awaitable<Error> Control(uint8_t op, std::span<const uint8_t> payload) {
    switch (op) {
      case 9:  // ping: a pong with the same payload
        co_return co_await WriteControl(0x8a, payload);
      case 10:
        co_return Error();
      case 8: {
        // 1005 stands for "no status received". It appears in the error text but must not be sent,
        // so an empty close frame is answered with an empty one.
        int code = 1005;
        std::string reason;
        uint8_t answer[2] = {0x03, 0xe8};
        if (payload.size() >= 2) {
          code = payload[0] << 8 | payload[1];
          reason.assign(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
          // Codes outside these ranges, such as 1005 or 1006, must not appear on the wire.
          // Receiving one is answered with 1002, a protocol error; a valid code is echoed.
          const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
          if (!valid) code = 1002;
          answer[0] = static_cast<uint8_t>(code >> 8), answer[1] = static_cast<uint8_t>(code);
          co_await WriteControl(0x88, answer);
        } else if (payload.size() == 1) {
          // One byte cannot hold a status code, so this is a protocol error too: 0x03ea is 1002.
          code = 1002;
          answer[0] = 0x03, answer[1] = 0xea;
          co_await WriteControl(0x88, answer);
        } else {
          co_await WriteControl(0x88, {});
        }
        co_return Errorf("ws closed: %d %s", code, reason);
      }
      default:
        co_return Fault(Sprintf("unknown opcode %d", op));
    }
  }

  ConnPtr conn_;
  bool client_;
  runtime::Mutex writeMu_;
  std::atomic<bool> closed_{false};
  // Reader's state: the current frame.
  uint64_t remaining_ = 0;
  bool masked_ = false;
  bool fragmented_ = false;
  uint8_t maskKey_[4] = {};
  // Counts payload bytes unmasked in the current frame; only its value modulo 4 matters for the
  // key, and NextFrame sets it back to 0.
  size_t maskPos_ = 0;
};

// The upgrade, given the early-data text (may be empty).
awaitable<Result<ConnPtr>> Upgrade(Context ctx, ConnPtr conn, WebsocketConfig config, std::string earlyData) {
  auto ref = ParsePath(config.Path);
  if (!ref) co_return Errorf("parse url %s error: %w", config.Path, ref.error());
  std::string path = ref->path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (config.TLS) {
    auto tlsConfig = config.TLSConfig ? config.TLSConfig : std::make_shared<ca::TLSConfig>();
    // The upgrade request is HTTP/1.1, so a record made here offers that protocol alone. A
    // caller's own record keeps its list.
    if (!config.TLSConfig) tlsConfig->NextProtos = {"http/1.1"};
    // The caller's record serves every dial as it is: the OpenSSL client
    // context (and the sessions it resumes) is kept per record, so a copy per
    // dial would build a fresh context and a full handshake every time. A
    // copy only where this dial changes it: the name, or ECH's list.
    const bool named = !tlsConfig->ServerName.empty() || tlsConfig->InsecureSkipVerify;
    if (!named || config.ECHConfig) {
      tlsConfig = std::make_shared<ca::TLSConfig>(*tlsConfig);
      if (!named) tlsConfig->ServerName = config.Host;
    }
    if (auto id = tls::GetFingerprint(config.ClientFingerprint)) {
      // A browser's hello, offering exactly "http/1.1".
      auto u = tls::UConfig(*tlsConfig);
      if (Error e = co_await ech::ClientHandle(config.ECHConfig, ctx, u)) co_return e;
      auto uconn = tls::UClient(conn, u, *id);
      if (Error e = tls::BuildWebsocketHandshakeState(*uconn)) co_return Errorf("parse url %s error: %w", config.Path, e);
      auto secured = co_await uconn->Handshake(ctx);
      if (!secured) co_return secured.error();
      conn = *secured;
    } else {
      if (Error e = co_await ech::ClientHandle(config.ECHConfig, ctx, tlsConfig)) co_return e;
      if (!tlsConfig->EncryptedClientHelloConfigList.empty()) {
        // The library cannot encrypt the hello: ECH runs on the engine's client.
        auto secured = co_await tls::engine::Client(ctx, conn, tlsConfig);
        if (!secured) co_return secured.error();
        conn = *secured;
      } else {
        auto secured = co_await tls::Client(ctx, conn, tlsConfig);
        if (!secured) co_return secured.error();
        conn = *secured;
      }
    }
  }
  HeaderMap headers = config.Headers;
  std::string host = config.Host;
  // Set after the configured headers are copied, so these two replace configured entries of the
  // same name.
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  // Host is written by hand right after the request line, so it must leave the map or it would be
  // sent twice. A configured value overrides config.Host unless it is empty.
  if (auto it = headers.find("Host"); it != headers.end()) {
    if (!it->second.empty() && !it->second.front().empty()) host = it->second.front();
    headers.erase(it);
  }
  std::string key;
  // Without the version and key headers the request asks for a plain upgraded stream; the
  // accepting end tells the two kinds apart by the missing key.
  if (!config.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) co_return Errorf("rand read error: %w", Error::New("entropy source failed"));
    key = utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {key};
  }
  if (!earlyData.empty()) {
    if (!config.EarlyDataHeaderName.empty()) {
      headers[httpclient::CanonicalHeaderKey(config.EarlyDataHeaderName)] = {earlyData};
    } else {
      // The text joins the path before the query is added: path "/ws", early data "aGk" and query
      // "x=1" are requested as "/wsaGk?x=1".
      path += earlyData;
    }
  }
  net::ContextDoneFunc done;
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, conn);
  // Ends the context's hold on the connection before a result is returned. The hook gets the error
  // by pointer and may set it, so err is tested afterwards and can replace a success. Returns
  // after this point must go through here.
  auto finish = [&](Result<ConnPtr> r) -> awaitable<Result<ConnPtr>> {
    if (!done) co_return r;
    Error err = r ? Error() : r.error();
    co_await done(&err);
    if (err) co_return err;
    co_return r;
  };

  std::string req = "GET " + path + (ref->rawQuery.empty() ? "" : "?" + ref->rawQuery) + " HTTP/1.1\r\nHost: " +
                    Sanitize(host) + "\r\nUser-Agent: ";
  if (auto ua = headers.find("User-Agent"); ua != headers.end() && !ua->second.empty()) {
    req += Sanitize(ua->second.front());
  } else {
    req += httpclient::kUserAgent;
  }
  req += "\r\n";
  for (const auto& [name, values] : headers) {
    // User-Agent was written above, with a default if none was configured.
    if (name == "User-Agent") continue;
    for (const std::string& v : values) req += Sanitize(name) + ": " + Sanitize(v) + "\r\n";
  }
  req += "\r\n";
  IOResult w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.err) co_return co_await finish(w.err);
  // The head is read a byte at a time, so it goes through a buffer. That buffer may take in bytes
  // beyond the head, which is why later reads must not go round it while it holds some.
  auto buffered = net::NewBufferedConn(conn);
  if (config.V2rayHttpUpgrade && config.V2rayHttpUpgradeFastOpen) {
    // With fast open the upgrade returns once the request is written, and the answer is read and
    // checked in this callback. The callback captures the buffered connection, so it stays alive
    // until then.
    ConnPtr early = net::NewEarlyConn(buffered, [buffered]() -> awaitable<Error> {
      auto head = co_await ReadResponseHead(*buffered);
      if (!head) co_return head.error();
      co_return CheckAnswer(*head);
    });
    co_return co_await finish(early);
  }
  auto head = co_await ReadResponseHead(*buffered);
  if (!head) co_return co_await finish(head.error());
  if (Error e = CheckAnswer(*head)) co_return co_await finish(e);
  if (config.V2rayHttpUpgrade) co_return co_await finish(ConnPtr(buffered));
  if (log::Enabled(log::LogLevel::Debug)) {
    const std::string accept = head->Get("Sec-Websocket-Accept");
    if (accept.size() != 28) co_return co_await finish(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
    if (accept != net::GetWebSocketSecAccept(key)) co_return co_await finish(Error::New("unexpected Sec-Websocket-Accept"));
  }
  // With nothing read past the answer, the frames are read from the stream
  // itself, and the answer's reader goes.
  ConnPtr frames = buffered->Buffered() == 0 ? conn : ConnPtr(buffered);
  co_return co_await finish(net::NewDeadlineConn(std::make_shared<websocketConn>(std::move(frames), true)));
}

// The early-data carrier: the upgrade runs with the first write.
class websocketWithEarlyDataConn final : public network::Conn,
                                         public std::enable_shared_from_this<websocketWithEarlyDataConn> {
 public:
  websocketWithEarlyDataConn(ConnPtr underlay, WebsocketConfig config)
      : underlay_(std::move(underlay)), config_(std::move(config)) {
    // The upgrade starts later than the call that made this object, so it runs under a context of
    // its own, which Close cancels.
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    if (dialed_.load()) co_return co_await conn_->Write(p);
    if (closed_.load()) co_return IOResult{0, ErrClosedPipe};
    co_return co_await Dial(p);
  }
  // The start of the payload may have to be sent as text in the request, so before the dial the
  // buffer cannot be passed down whole; Write uses its bytes and it is released after that.
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    if (dialed_.load()) co_return co_await conn_->WriteBuffer(std::move(b));
    IOResult r = co_await Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
  // Nothing can arrive before the upgrade, so a reader waits until the first write has dialed or
  // the connection is closed. If it wakes with dialed_ still false, it was closed or the dial
  // failed.
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    co_await ready_.Wait();
    if (!dialed_.load()) co_return IOResult{0, ErrClosedPipe};
    co_return co_await conn_->Read(p);
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Error Close() override {
    closed_.store(true);
    cancel_();
    // Set after closed_, so that a waiting reader wakes even if no write ever came.
    ready_.Set();
    if (dialed_.load()) return conn_->Close();
    return underlay_->Close();
  }
  network::AddrPtr LocalAddr() const override { return dialed_.load() ? conn_->LocalAddr() : underlay_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return dialed_.load() ? conn_->RemoteAddr() : underlay_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override {
    if (!dialed_.load()) return Error();
    if (Error e = conn_->SetReadDeadline(t)) return e;
    return conn_->SetWriteDeadline(t);
  }
  Error SetReadDeadline(network::Time t) override { return dialed_.load() ? conn_->SetReadDeadline(t) : Error(); }
  Error SetWriteDeadline(network::Time t) override { return dialed_.load() ? conn_->SetWriteDeadline(t) : Error(); }
  network::ObjectPtr Upstream() const override { return underlay_; }
  size_t FrontHeadroom() const override { return kWebsocketHeadroom; }
  bool NeedHandshake() const override { return !dialed_.load(); }

 private:
  // Sends up to MaxEarlyData bytes of p inside the request and the rest as a normal write. With a
  // limit of 2048 and 3000 bytes, 952 follow after the upgrade; if that write fails after n bytes,
  // 2048 + n are reported.
  awaitable<IOResult> Dial(std::span<const uint8_t> p) {
    const size_t m = std::min(p.size(), static_cast<size_t>(config_.MaxEarlyData));
    std::string text = EncodeEarlyData(p.first(m));
    auto c = co_await Upgrade(ctx_, underlay_, config_, std::move(text));
    if (!c) {
      // Close wakes the readers waiting on ready_ and closes the stream below, so a failed upgrade
      // is not tried again on it.
      Close();
      co_return IOResult{0, Errorf("failed to dial WebSocket: %w", c.error())};
    }
    // The order matters: other methods use conn_ once they see dialed_, and a reader woken by
    // ready_ tests dialed_.
    conn_ = *c;
    dialed_.store(true);
    ready_.Set();
    if (m < p.size()) {
      IOResult r = co_await conn_->Write(p.subspan(m));
      co_return IOResult{r.err ? m + r.n : p.size(), r.err};
    }
    co_return IOResult{p.size(), {}};
  }

  ConnPtr underlay_;
  WebsocketConfig config_;
  ConnPtr conn_;  // set once, before dialed_
  std::atomic<bool> dialed_{false};
  std::atomic<bool> closed_{false};
  runtime::Event ready_;  // dialed or closed
  Context ctx_;
  std::function<void()> cancel_;
};

}  // namespace

// URL-safe base64 without padding, so the text fits both a header value and a path. Three bytes
// give four characters, and a rest of one or two gives two or three: the single byte 0xff becomes
// "_w".
std::string EncodeEarlyData(std::span<const uint8_t> b) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8 | b[i + 2];
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  if (b.size() - i == 1) {
    const uint32_t v = static_cast<uint32_t>(b[i]) << 16;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
  } else if (b.size() - i == 2) {
    const uint32_t v = static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
  }
  return out;
}

// Takes the early-data limit from an "ed" parameter: "/p?b=2&ed=2048&a=1" sets the limit to 2048
// and leaves the path "/p?a=1&b=2". The first "ed" counts and the others are dropped with it. A
// path that does not parse, or a missing or unusable value, leaves the config as it was.
void ParseEarlyData(WebsocketConfig& config) {
  auto ref = ParsePath(config.Path);
  if (!ref) return;
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view q = ref->rawQuery;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    params.emplace_back(QueryUnescape(part.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : QueryUnescape(part.substr(eq + 1)));
  }
  auto ed = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "ed"; });
  if (ed == params.end() || ed->second.empty()) return;
  const std::string& v = ed->second;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size() || v.size() > 10 || !std::all_of(v.begin() + static_cast<long>(i), v.end(), ::isdigit)) return;
  config.MaxEarlyData = std::stoi(v);
  config.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  params.erase(std::remove_if(params.begin(), params.end(), [](const auto& p) { return p.first == "ed"; }), params.end());
  // The rebuilt query is sorted by name; the stable sort keeps repeated names in their given
  // order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, val] : params) {
    if (!query.empty()) query += '&';
    query += QueryEscape(k) + "=" + QueryEscape(val);
  }
  config.Path = ref->path + (query.empty() ? "" : "?" + query);
}

// With early data the call returns before a request is sent, so ctx has no part in the later
// upgrade, and a failed one shows up as an error of the first write. Without it the upgrade is
// finished, or has failed, on return, except that fast open leaves the answer for later.
awaitable<Result<ConnPtr>> StreamWebsocketConn(Context ctx, ConnPtr conn, WebsocketConfig config) {
  ParseEarlyData(config);
  if (config.MaxEarlyData <= 0) co_return co_await Upgrade(std::move(ctx), std::move(conn), std::move(config), "");
  co_return net::NewDeadlineConn(std::make_shared<websocketWithEarlyDataConn>(std::move(conn), std::move(config)));
}

ConnPtr NewWebsocketConn(ConnPtr conn, bool client) { return std::make_shared<websocketConn>(std::move(conn), client); }


bool IsWebSocketUpgrade(const httpserver::Request& req) {
  const std::string* up = req.Find("Upgrade");
  return up != nullptr && *up == "websocket";
}

// An upgrade without a key asks for the bare stream without frames, matching what Upgrade sends
// for V2rayHttpUpgrade.
bool IsV2rayHttpUpdate(const httpserver::Request& req) {
  return IsWebSocketUpgrade(req) && req.Find("Sec-WebSocket-Key") == nullptr;
}

// Accepts both base64 alphabets, with or without padding, by bringing the text to the raw URL
// form: "ab+/" is decoded as "ab-_". Text that is empty, too long or not decodable gives nullopt,
// which the caller takes as no early data.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text) {
  // The early data of a request fits its head; longer text is not decoded.
  if (text.empty() || text.size() > kMaxEarlyDataText) return std::nullopt;
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    s += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  auto d = utils::DecodeRawURLBase64(s);
  if (!d || d->empty()) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

// The accept value is derived from the client's key, so it is left out for the bare upgrade, which
// has none.
std::string UpgradeAnswer(const httpserver::Request& req) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n";
  if (!IsV2rayHttpUpdate(req)) {
    const std::string* key = req.Find("Sec-WebSocket-Key");
    head += "Sec-Websocket-Accept: " + net::GetWebSocketSecAccept(key ? *key : std::string()) + "\r\n";
  }
  head += "Upgrade: websocket\r\n\r\n";
  return head;
}

// Answers the request on the raw stream first and adds the frame layer after that, since the head
// itself must go out unframed. As the server end, the carrier sends its frames unmasked.
awaitable<Result<ConnPtr>> StreamUpgradedWebsocketConn(ConnPtr taken, const httpserver::Request& req) {
  if (req.version >= 20) co_return Error::New("invalid connection, maybe HTTP/2");
  if (!taken) co_return Errorf("hijack failed: %w", Error::New("connection is not available"));
  const std::string head = UpgradeAnswer(req);
  IOResult w = co_await taken->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (w.err) co_return Errorf("flush response: %w", w.err);
  ConnPtr conn = IsV2rayHttpUpdate(req) ? taken : net::NewDeadlineConn(NewWebsocketConn(taken, false));
  if (const std::string* proto = req.Find("Sec-WebSocket-Protocol")) {
    // If the header does not decode, the request still succeeds and the connection is returned
    // without early data.
    if (auto early = DecodeEarlyData(*proto)) conn = net::NewCachedConn(std::move(conn), std::move(*early));
  }
  co_return conn;
}

}  // namespace core::vmess
