#include "core/transport/gun/gun.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/common/clock/clock.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/bridge.h"

namespace core::gun {

namespace {

using network::AddrPtr;
using network::ConnPtr;
using network::IOResult;

const Error kInvalidLength = Error::New("invalid length");

// The read side keeps a small buffer: message headers are parsed from it, and
// payloads larger than what it holds are read straight into the caller's span
// (a shorter rest goes through it).
constexpr size_t kReadBuffer = 16 * 1024;

class gunConn final : public network::Conn, public std::enable_shared_from_this<gunConn> {
 public:
  gunConn(std::shared_ptr<Carrier> carrier, AddrPtr local, AddrPtr remote)
      : carrier_(std::move(carrier)), local_(std::move(local)), remote_(std::move(remote)), rbuf_(kReadBuffer) {}
  ~gunConn() override { deadline_.Stop(); }

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (closed_) co_return IOResult{0, ErrNetClosing};
    if (p.empty()) co_return IOResult{};
    while (remain_ == 0) {
      if (Error e = co_await NextHeader()) co_return IOResult{0, closed_ ? ErrNetClosing : e};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), remain_));
    if (rlen_ > roff_) {
      const size_t n = std::min(want, rlen_ - roff_);
      std::memcpy(p.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      remain_ -= n;
      co_return IOResult{n, {}};
    }
    if (remain_ < kReadBuffer) {
      // A message's tail goes through the buffer, so that one read takes it
      // with the next message's header and payload.
      if (Error e = co_await Fill(1)) {
        co_return IOResult{0, closed_ ? ErrNetClosing : Is(e, ErrEOF) ? ErrUnexpectedEOF : e};
      }
      const size_t n = std::min(want, rlen_ - roff_);
      std::memcpy(p.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      remain_ -= n;
      co_return IOResult{n, {}};
    }
    IOResult r = co_await carrier_->Read(p.first(want));
    remain_ -= r.n;
    if (r.err && Is(r.err, ErrEOF)) r.err = r.n > 0 ? Error() : ErrUnexpectedEOF;
    if (r.err && closed_) r.err = ErrNetClosing;
    co_return r;
  }

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    buf::Buffer b = buf::Buffer::NewSize(kFrontHeadroom + p.size());
    b.Resize(kFrontHeadroom, 0);
    b.Write(p);
    Error e = co_await WriteBuffer(std::move(b));
    co_return IOResult{p.size(), e};
  }

  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    if (closed_) {
      b.Release();
      co_return ErrNetClosing;
    }
    uint8_t h[16];
    const size_t hn = PutHeader(h, b.Len());
    if (b.Start() < hn) {
      buf::Buffer nb = buf::Buffer::NewSize(kFrontHeadroom + b.Len());
      nb.Resize(kFrontHeadroom, 0);
      nb.Write(b.Bytes());
      b.Release();
      b = std::move(nb);
    }
    std::memcpy(b.ExtendHeader(hn).data(), h, hn);
    Error e = co_await carrier_->Write(b.Bytes());
    b.Release();
    if (e && closed_) e = ErrNetClosing;
    co_return e;
  }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    deadline_.Stop();
    carrier_->Close();
    return Error();
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  // One deadline for both directions: when it passes the connection closes.
  Error SetDeadline(network::Time t) override {
    std::lock_guard<std::mutex> g(mu_);
    deadline_.Stop();
    deadline_ = {};
    if (network::IsZero(t) || closed_) return Error();
    std::weak_ptr<gunConn> weak = weak_from_this();
    deadline_ = clock::Default().ScheduleAtWall(t, [weak] {
      if (auto self = weak.lock()) self->Close();
    });
    return Error();
  }
  Error SetReadDeadline(network::Time t) override { return SetDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

 private:
  // Fills the read buffer with at least `need` bytes past roff_.
  awaitable<Error> Fill(size_t need) {
    if (roff_ > 0 && rlen_ - roff_ < need) {
      std::memmove(rbuf_.data(), rbuf_.data() + roff_, rlen_ - roff_);
      rlen_ -= roff_;
      roff_ = 0;
    }
    while (rlen_ - roff_ < need) {
      IOResult r = co_await carrier_->Read(std::span<uint8_t>(rbuf_.data() + rlen_, rbuf_.size() - rlen_));
      rlen_ += r.n;
      if (rlen_ - roff_ >= need) break;
      if (r.err) co_return r.err;
    }
    co_return Error();
  }

  // Reads one message header: 6 bytes up to the field key, then the varint.
  // An end of stream before or inside the 6 bytes is the end of the tunnel.
  awaitable<Error> NextHeader() {
    if (Error e = co_await Fill(6)) co_return Is(e, ErrEOF) || Is(e, ErrUnexpectedEOF) ? ErrEOF : e;
    roff_ += 6;
    uint64_t v = 0;
    for (int i = 0;; i++) {
      if (rlen_ == roff_) {
        if (Error e = co_await Fill(1)) co_return kInvalidLength;
      }
      const uint8_t c = rbuf_[roff_++];
      // The tenth byte may carry one bit only: more is past 64 bits.
      if (i == 9 && c > 1) co_return kInvalidLength;
      v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
      if ((c & 0x80) == 0) break;
    }
    remain_ = v;
    co_return Error();
  }

  std::shared_ptr<Carrier> carrier_;
  AddrPtr local_;
  AddrPtr remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  clock::Timer deadline_;
  // Reader's state.
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
  size_t rlen_ = 0;
  uint64_t remain_ = 0;
};

// The server's carrier: the request body and the answer of a duplex request.
// Once closed, nothing more is written to the answer.
class serverCarrier final : public Carrier {
 public:
  explicit serverCarrier(std::shared_ptr<httpserver::Duplex> io) : io_(std::move(io)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await io_->Read(p);
    if (!r) co_return IOResult{0, Errorf("h2: %s", r.error().Text())};
    if (*r == 0) co_return IOResult{0, ErrEOF};
    co_return IOResult{*r, {}};
  }
  awaitable<Error> Write(std::span<const uint8_t> p) override {
    if (closed_) co_return ErrNetClosing;
    co_return co_await io_->Write(p);
  }
  void Close() override { closed_ = true; }

 private:
  std::shared_ptr<httpserver::Duplex> io_;
  std::atomic<bool> closed_{false};
};

}  // namespace

size_t UVarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, n++;
  return n;
}

size_t PutHeader(uint8_t* out, uint64_t n) {
  const size_t v = UVarintLen(n);
  const uint64_t len = 1 + v + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(len >> 24);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  out[5] = 0x0a;
  size_t i = 6;
  while (n >= 0x80) {
    out[i++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<uint8_t>(n);
  return i;
}

std::string ServiceNameToPath(std::string_view name) {
  if (name.starts_with("/")) return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

ConnPtr NewConn(std::shared_ptr<Carrier> carrier, AddrPtr local, AddrPtr remote) {
  return std::make_shared<gunConn>(std::move(carrier), std::move(local), std::move(remote));
}

bool IsTunnelRequest(const httpserver::Request& req, std::string_view path) {
  if (req.path != path || req.method != "POST") return false;
  const std::string* ct = req.Find("Content-Type");
  return ct != nullptr && ct->starts_with("application/grpc");
}

awaitable<void> ServeTunnel(std::shared_ptr<httpserver::Duplex> io, AddrPtr local, AddrPtr remote,
                            const TunnelHandler& handler) {
  io->Respond(200, {{"Content-Type", "application/grpc"}, {"TE", "trailers"}});
  auto carrier = std::make_shared<serverCarrier>(io);
  ConnPtr conn = NewConn(carrier, std::move(local), std::move(remote));
  ConnPtr tunnel = net::NewDeadlineConn(conn);
  co_await handler(tunnel);
  // Whatever the handler left behind no longer reaches the finished answer.
  conn->Close();
}

}  // namespace core::gun
