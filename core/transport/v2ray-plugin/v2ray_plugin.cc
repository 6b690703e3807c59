/*
 * Sets up a WebSocket stream, over TLS if asked, and can wrap it in a framing layer that carries
 * one stream. NewV2rayObfs turns the options into a WebsocketConfig, and Mux wraps the result when
 * option.Mux is set. Mux puts an 8-byte header before each piece of payload, and its opening frame
 * waits in pending_ to leave with the first data. writeMu_ guards pending_ and keeps frames whole,
 * while remain_ has no lock and needs a single reader. Close leaves the end frame to a spawned
 * coroutine that keeps the object alive.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/httpclient/client.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/ca.h"
#include "core/transport/vmess/websocket.h"

namespace core::v2rayplugin {

const Error ErrInvalidMetalen = Error::New("invalid metalen");

namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

constexpr uint8_t kOpening[14] = {0x00, 0x0c, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01};
constexpr uint8_t kEnd[6] = {0x00, 0x04, 0x00, 0x00, 0x03, 0x00};
constexpr size_t kMaxMeta = 512;
// The most that the two length bytes of a data frame can express.
constexpr size_t kMaxData = 65535;
// What the carrier below asks in front of a frame: the WebSocket header.
constexpr size_t kLowerHeadroom = vmess::kWebsocketHeadroom;

class Mux final : public network::Conn, public std::enable_shared_from_this<Mux> {
 public:
  explicit Mux(ConnPtr conn) : conn_(std::move(conn)) { pending_.assign(std::begin(kOpening), std::end(kOpening)); }

  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    // Returns before the lock, so an empty write sends no frame and leaves the opening frame
    // pending.
    if (p.empty()) co_return IOResult{};
    co_await writeMu_.Lock();
    IOResult r = co_await WriteLocked(p);
    writeMu_.Unlock();
    co_return r;
  }
  // A prepared buffer of one frame's size gets the frame header (and, the
  // first time, the opening frame) in its headroom and goes down as it is,
  // so the WebSocket layer masks it in place: no copy.
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    if (b.IsEmpty()) {
      b.Release();
      co_return Error();
    }
    co_await writeMu_.Lock();
    const size_t n = b.Len();
    Error e;
    // The in-place path needs the data to fit one frame and enough room in front. Before the first
    // write that is 8 + 14 + kLowerHeadroom bytes, afterwards 8 + kLowerHeadroom. Otherwise the
    // bytes are copied by WriteLocked.
    if (n <= kMaxData && b.Start() >= 8 + pending_.size() + kLowerHeadroom) {
      // The headroom is filled from the back: data header first, opening frame second, so that on
      // the wire the opening frame comes before the header and payload.
      std::span<uint8_t> h = b.ExtendHeader(8);
      // In the terms Read uses: metadata length 4, status 2 in h[4], and option 1 in h[5], which
      // says that a data length follows. A payload of 300 bytes gives 0x01, 0x2c.
      h[0] = 0x00, h[1] = 0x04, h[2] = 0x00, h[3] = 0x00, h[4] = 0x02, h[5] = 0x01;
      h[6] = static_cast<uint8_t>(n >> 8), h[7] = static_cast<uint8_t>(n);
      if (!pending_.empty()) {
        std::memcpy(b.ExtendHeader(pending_.size()).data(), pending_.data(), pending_.size());
        // Swapping with an empty vector also frees the memory, and the size of 0 tells later
        // writes that the opening frame is no longer due.
        std::vector<uint8_t>().swap(pending_);
      }
      e = co_await conn_->WriteBuffer(std::move(b));
    } else {
      e = (co_await WriteLocked(b.Bytes())).err;
      // Needed only on this path, as the other one has moved the buffer on to the carrier.
      b.Release();
    }
    writeMu_.Unlock();
    co_return e;
  }
  // The data frame's header and, before the first, the opening frame.
  size_t FrontHeadroom() const override { return 8 + sizeof kOpening; }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return IOResult{};
    // Loops until a frame brings stream data; frames without data, with keep-alive data or with a
    // length of 0 are passed over.
    while (remain_ == 0) {
      uint8_t h[6];
      IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(h, 2));
      // An EOF before a header is the ordinary end of the stream and is passed on. Later in the
      // frame it is turned into ErrUnexpectedEOF.
      if (r.err) co_return IOResult{0, r.err};
      const size_t meta = static_cast<size_t>(h[0]) << 8 | h[1];
      // The lower bound also protects the subtraction below: with a meta of 3, the unsigned meta -
      // 4 would wrap to a huge count.
      if (meta > kMaxMeta || meta < 4) co_return IOResult{0, ErrInvalidMetalen};
      r = co_await network::ReadFull(*conn_, std::span<uint8_t>(h + 2, 4));
      if (r.err) co_return IOResult{0, Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err};
      // Metadata beyond the fixed four bytes (a server's opening frame) is skipped.
      if (Error e = co_await Skip(meta - 4)) co_return IOResult{0, e};
      const uint8_t status = h[4], option = h[5];
      // Without option 1 no length or data follows, so the next bytes are another frame's header.
      if (option != 1) continue;
      uint8_t len[2];
      r = co_await network::ReadFull(*conn_, len);
      if (r.err) co_return IOResult{0, Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err};
      const size_t d = static_cast<size_t>(len[0]) << 8 | len[1];
      // A keep-alive frame's data is not the stream's.
      if (status == 4) {
        if (Error e = co_await Skip(d)) co_return IOResult{0, e};
        continue;
      }
      remain_ = d;
    }
    // Limits the read to the current frame: with 100 bytes left and a 4096-byte p, 100 are asked
    // for, so the next header is not taken as data.
    const size_t n = std::min(p.size(), remain_);
    IOResult r = co_await conn_->Read(p.first(n));
    remain_ -= r.n;
    // remain_ is above zero here, so the carrier ended inside a frame.
    if (r.err && r.n == 0 && Is(r.err, ErrEOF)) r.err = ErrUnexpectedEOF;
    co_return r;
  }

  // The end frame goes out within a second; then the carrier closes.
  Error Close() override {
    // Only the first call does the closing; later ones return at once without an error.
    if (closed_.exchange(true)) return Error();
    // Set before the coroutine starts, so a peer that has stopped reading cannot hold up the end
    // frame, and with it the carrier's close, for long.
    conn_->SetWriteDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() +
                                                                          std::chrono::seconds(1)));
    // shared_from_this requires an object owned by a shared_ptr, which NewMux provides.
    runtime::Spawn(SendEndAndClose(shared_from_this()));
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

 private:
  // Under writeMu_: the opening frame if it is still due, then one data frame
  // per 65535 bytes, in one carrier write.
  awaitable<IOResult> WriteLocked(std::span<const uint8_t> p) {
    // Takes over the opening frame as the start of the output. The clear matters because a
    // moved-from vector has no guaranteed content.
    std::vector<uint8_t> out = std::move(pending_);
    pending_.clear();
    // Reserves 8 bytes for each possible frame: 70000 bytes go as 65535 and 4465 and need 16 bytes
    // of headers. An exact multiple of 65535 reserves one header too many, which does no harm.
    out.reserve(out.size() + p.size() + 8 * (p.size() / kMaxData + 1));
    for (size_t off = 0; off < p.size(); off += kMaxData) {
      const size_t n = std::min(kMaxData, p.size() - off);
      const uint8_t h[8] = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      out.insert(out.end(), h, h + 8);
      out.insert(out.end(), p.begin() + static_cast<long>(off), p.begin() + static_cast<long>(off + n));
    }
    IOResult r = co_await conn_->Write(out);
    // Counts payload only, without the headers, and reports either all of p or nothing.
    co_return IOResult{r.err ? 0 : p.size(), r.err};
  }
  // Static with a shared_ptr parameter, so the coroutine itself keeps the Mux alive until the
  // carrier is closed.
  static awaitable<void> SendEndAndClose(std::shared_ptr<Mux> self) {
    // If a writer holds the lock, the end frame is left out rather than waited for or placed in
    // the middle of a data frame; the carrier closes either way.
    if (self->writeMu_.TryLock()) {
      co_await self->conn_->Write(kEnd);
      self->writeMu_.Unlock();
    }
    self->conn_->Close();
  }
  awaitable<Error> Skip(size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
      // Discards in pieces of at most 512 bytes, so 1000 bytes take reads of 512 and 488.
      const size_t k = std::min(n, sizeof scratch);
      IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(scratch, k));
      if (r.err) co_return Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
      n -= k;
    }
    co_return Error();
  }

  ConnPtr conn_;
  runtime::Mutex writeMu_;
  std::vector<uint8_t> pending_;  // writer's: the opening frame until the first write
  size_t remain_ = 0;             // reader's
  std::atomic<bool> closed_{false};
};

}  // namespace

ConnPtr NewMux(ConnPtr conn) { return std::make_shared<Mux>(std::move(conn)); }

awaitable<Result<ConnPtr>> NewV2rayObfs(Context ctx, ConnPtr conn, Option option) {
  vmess::WebsocketConfig cfg;
  // Canonical keys let the "Host" lookup below find a header the user wrote as "host". Each
  // assignment stores a one-element list, so front() is valid there.
  for (const auto& [k, v] : option.Headers) cfg.Headers[httpclient::CanonicalHeaderKey(k)] = {v};
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  cfg.ECHConfig = option.ECHConfig;
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    // The WebSocket upgrade used here is an HTTP/1.1 exchange, so no other protocol is offered in
    // the TLS handshake.
    base->NextProtos = {"http/1.1"};
    auto tlsConfig = ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = option.Fingerprint, .Roots = nullptr,
                                       .Certificate = option.Certificate, .PrivateKey = option.PrivateKey});
    if (!tlsConfig) co_return tlsConfig.error();
    // A non-empty Host header takes the place of option.Host as the TLS server name.
    if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.front().empty()) {
      (*tlsConfig)->ServerName = it->second.front();
    }
    cfg.TLSConfig = *tlsConfig;
  }
  auto c = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  if (!c) co_return c.error();
  // The framing goes on top of the WebSocket stream, so the opening frame is not sent here but
  // with the caller's first write.
  if (option.Mux) co_return NewMux(*c);
  co_return *c;
}

}  // namespace core::v2rayplugin
