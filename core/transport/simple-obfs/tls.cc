// The TLS halves: a client hello (or server hello) carrying the first data,
// then application-data records of at most 16384 bytes each way.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/ntp/ntp.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::simpleobfs {

namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

// ClientHello writes the table's size in front of it. The size is also built into the fixed
// numbers elsewhere: 217, 212 and 208 in ClientHello and the 140 bytes that the server half skips.
// Adding or removing an entry means changing all of them.
constexpr uint8_t kSuites[56] = {0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0,
                                 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67,
                                 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00,
                                 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
// Point formats, groups, signature schemes, encrypt-then-MAC, extended master secret.
constexpr uint8_t kClientTail[66] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00,
    0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
    0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03,
    0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
// From the compression byte of the server hello to the header of the record
// that carries the data.
constexpr uint8_t kServerTail[27] = {0x00, 0x00, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0b,
                                     0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03};

// High byte first, so 16384 becomes 0x40 0x00. Bits above the sixteenth are dropped, so callers
// must keep v below 65536.
void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void PutRandom(std::vector<uint8_t>& out, size_t n) {
  // Kept as an index rather than a pointer, because resize may move the storage.
  const size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(out.data() + at, static_cast<int>(n));
}
void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

uint32_t UnixSeconds(clock::WallTime t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The record framing both halves share. The hello is the writer's first
// chunk; every other chunk is one record. Reads skip the fixed parts.
class tlsBase : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  // Splits p into chunks of at most kMaxRecord bytes. An empty p never enters the loop, so it
  // sends nothing and leaves the hello for the first write that has data.
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    size_t off = 0;
    while (off < p.size()) {
      const size_t n = std::min(kMaxRecord, p.size() - off);
      std::span<const uint8_t> chunk = p.subspan(off, n);
      IOResult r;
      if (firstWrite_) {
        // Cleared before the write is awaited, so the hello is attempted once even if sending it
        // fails.
        firstWrite_ = false;
        std::vector<uint8_t> hello = Hello(chunk);
        r = co_await conn_->Write(hello);
      } else {
        buf::Buffer b = buf::Buffer::NewSize(5 + n);
        std::span<uint8_t> h = b.Extend(5 + n);
        h[0] = 0x17, h[1] = 0x03, h[2] = 0x03, h[3] = static_cast<uint8_t>(n >> 8), h[4] = static_cast<uint8_t>(n);
        std::memcpy(h.data() + 5, chunk.data(), n);
        Error e = co_await conn_->WriteBuffer(std::move(b));
        r = {e ? 0 : 5 + n, e};
      }
      // off counts the payload of the chunks already sent, without headers; a chunk that failed
      // midway is not included.
      if (r.err) co_return IOResult{off, r.err};
      off += n;
    }
    co_return IOResult{p.size(), {}};
  }

  // A prepared buffer of one record's size gets its header in the headroom:
  // one write, no copy.
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    const size_t n = b.Len();
    // The first write must become a hello, and a buffer that is empty, too large or without 5 free
    // bytes in front cannot be framed in place. These go to Conn's version, named explicitly so
    // that ConnWrapper's is bypassed.
    if (firstWrite_ || n == 0 || n > kMaxRecord || b.Start() < 5) co_return co_await Conn::WriteBuffer(std::move(b));
    std::span<uint8_t> h = b.ExtendHeader(5);
    h[0] = 0x17, h[1] = 0x03, h[2] = 0x03, h[3] = static_cast<uint8_t>(n >> 8), h[4] = static_cast<uint8_t>(n);
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  // Matches the Start() check in WriteBuffer: a buffer prepared with this much room in front can
  // take the in-place path.
  size_t FrontHeadroom() const override { return 5; }
  // The record framing lasts as long as the stream, so neither direction can do without this layer
  // after the hello.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 protected:
  // Called by Write for the first chunk only, which holds between 1 and kMaxRecord bytes.
  virtual std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) = 0;

  // The bytes left of the current record.
  awaitable<IOResult> ReadRemain(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), remain_);
    IOResult r = co_await network::ReadFull(*conn_, p.first(n));
    // Lowered by what was really read, so the count stays right when the read fails partway.
    remain_ -= r.n;
    co_return r;
  }

  // Works through k in pieces of up to 160 bytes. The fixed 140 and 105 take one pass; a 256-byte
  // name with its 66-byte tail, 322 bytes, takes three.
  awaitable<Error> Skip(size_t k) {
    std::array<uint8_t, 160> scratch;
    while (k > 0) {
      const size_t n = std::min(k, scratch.size());
      IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(scratch.data(), n));
      if (r.err) co_return r.err;
      k -= n;
    }
    co_return Error();
  }

  // Skips k bytes, reads the 2-byte length and delivers what fits of the
  // record (the rest stays in remain_).
  awaitable<IOResult> ReadRecord(size_t k, std::span<uint8_t> p) {
    if (Error e = co_await Skip(k)) co_return IOResult{0, e};
    uint8_t len[2];
    IOResult lr = co_await network::ReadFull(*conn_, len);
    if (lr.err) co_return IOResult{0, lr.err};
    const size_t l = static_cast<size_t>(len[0]) << 8 | len[1];
    // With a record of 100 bytes and room for 10, a single read delivers up to 10 and remain_
    // becomes 90 or more, which later calls serve through ReadRemain. A record that fits is read
    // whole, leaving remain_ at 0.
    if (l > p.size()) {
      IOResult r = co_await conn_->Read(p);
      remain_ = l - r.n;
      co_return r;
    }
    co_return co_await network::ReadFull(*conn_, p.first(l));
  }

  size_t remain_ = 0;  // reader's

 private:
  bool firstWrite_ = true;  // writer's
};

class TLSObfs final : public tlsBase {
 public:
  TLSObfs(ConnPtr conn, std::string server) : tlsBase(std::move(conn)), server_(std::move(server)) {}

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    // Returns before a header is consumed; there would be nowhere to put the data behind it.
    if (p.empty()) co_return IOResult{};
    for (;;) {
      if (remain_ > 0) co_return co_await ReadRemain(p);
      IOResult r;
      if (firstResponse_) {
        firstResponse_ = false;
        // The server hello, its change-cipher-spec and the data record's header.
        r = co_await ReadRecord(105, p);
      } else {
        r = co_await ReadRecord(3, p);
      }
      // An empty record delivers nothing: the next one is read.
      if (r.n > 0 || r.err) co_return r;
    }
  }

 protected:
  // The handshake time comes from the ntp clock here, while the server half uses the system clock.
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) override {
    return ClientHello(chunk, server_, UnixSeconds(ntp::Now()));
  }

 private:
  std::string server_;
  bool firstResponse_ = true;
};

class TLSObfsServer final : public tlsBase {
 public:
  using tlsBase::tlsBase;

  // Walks the client hello in order across calls: the part before the ticket, the ticket as data,
  // the rest of the hello, then ordinary records. The remain_ check comes first, so the rest of
  // the hello is not touched until the ticket has been delivered in full.
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return IOResult{};
    for (;;) {
      if (remain_ > 0) co_return co_await ReadRemain(p);
      IOResult r;
      if (firstRequest_) {
        firstRequest_ = false;
        // Everything of the client hello before the session ticket's length.
        r = co_await ReadRecord(140, p);
      } else {
        // An empty ticket reaches this branch in the same call, because the loop goes round again
        // when nothing was delivered.
        if (!sessionTicketDone_) {
          sessionTicketDone_ = true;
          // The rest of the hello: the server name extension (up to the
          // name's length), the name and the five fixed extensions.
          if (Error e = co_await Skip(7)) co_return IOResult{0, e};
          uint8_t len[2];
          IOResult lr = co_await network::ReadFull(*conn_, len);
          if (lr.err) co_return IOResult{0, lr.err};
          const size_t s = static_cast<size_t>(len[0]) << 8 | len[1];
          // Checked before skipping, so the peer's length field cannot make the reader discard up
          // to 65535 bytes.
          if (s > kMaxServerName) co_return IOResult{0, Errorf("simple-obfs: server name of %d bytes in the client hello", s)};
          if (Error e = co_await Skip(s + 66)) co_return IOResult{0, e};
        }
        r = co_await ReadRecord(3, p);
      }
      if (r.n > 0 || r.err) co_return r;
    }
  }

 protected:
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) override {
    return ServerHello(chunk, UnixSeconds(std::chrono::system_clock::now()));
  }

 private:
  bool firstRequest_ = true;
  bool sessionTicketDone_ = false;
};

}  // namespace

std::vector<uint8_t> ClientHello(std::span<const uint8_t> data, std::string_view server, uint32_t now) {
  const size_t d = data.size(), s = server.size();
  std::vector<uint8_t> out;
  out.reserve(217 + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  // 212 is the fixed 217 less the 5-byte record header; 208 below also leaves out the 4-byte
  // handshake header, whose three-byte length starts with the zero pushed in between.
  Put16(out, 212 + d + s);
  out.push_back(0x01);
  out.push_back(0x00);
  Put16(out, 208 + d + s);
  out.insert(out.end(), {0x03, 0x03});
  Put32(out, now);
  PutRandom(out, 28);
  out.push_back(32);
  PutRandom(out, 32);
  Put16(out, sizeof kSuites);
  Append(out, kSuites);
  out.insert(out.end(), {0x01, 0x00});
  // The extensions take 4 + d bytes for the ticket, 9 + s for the server name and 66 for the fixed
  // tail.
  Put16(out, 79 + d + s);
  out.insert(out.end(), {0x00, 0x23});
  Put16(out, d);
  Append(out, data);
  out.insert(out.end(), {0x00, 0x00});
  // Three nested lengths: for "bing.com" they are 13 for the extension, 11 for the name list and 8
  // for the name.
  Put16(out, s + 5);
  Put16(out, s + 3);
  out.push_back(0);
  Put16(out, s);
  out.insert(out.end(), server.begin(), server.end());
  Append(out, kClientTail);
  return out;
}

std::vector<uint8_t> ServerHello(std::span<const uint8_t> data, uint32_t now) {
  std::vector<uint8_t> out;
  out.reserve(107 + data.size());
  out.insert(out.end(), {0x16, 0x03, 0x01, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  Put32(out, now);
  PutRandom(out, 28);
  out.push_back(32);
  PutRandom(out, 32);
  out.insert(out.end(), {0xcc, 0xa8});
  Append(out, kServerTail);
  // Completes the record header that kServerTail ends with. It stands at offset 105, which is the
  // distance the client half skips before it reads a length.
  Put16(out, data.size());
  Append(out, data);
  return out;
}

network::ConnPtr NewTLSObfs(network::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}
network::ConnPtr NewTLSObfsServer(network::ConnPtr conn) { return std::make_shared<TLSObfsServer>(std::move(conn)); }

}  // namespace core::simpleobfs
