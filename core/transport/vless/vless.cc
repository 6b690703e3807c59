/*
 * Puts the VLESS request header in front of a stream's first payload and takes the response header
 * off before the caller sees data. Client::StreamConn builds a Conn, whose first Write sends
 * header and payload together and whose first Read or WaitReadable consumes the answer's header.
 * Each direction has its own atomic flag, set once its header is through; from then on calls go
 * straight to the stream beneath. PacketConn sits on such a stream and marks datagram boundaries
 * with a two-byte length.
 */
#include "core/transport/vless/vless.h"

#include <cstring>

#include "core/common/buf/buffer.h"
#include "core/transport/vless/vision/vision.h"

namespace core::vless {

using network::IOResult;

Result<std::vector<uint8_t>> EncodeRequest(const UUID& id, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload) {
  std::string encoded;
  if (addons != nullptr && !addons->SerializeToString(&encoded)) return Error::New("vless: addons do not encode");
  // The length travels in one byte, so a longer message would be cut to its low eight bits and the
  // server would misread all that follows.
  if (encoded.size() > 255) return Error::New("vless: addons too long");
  // Mux wins over UDP: with both set the command is 3 and no address is sent.
  const uint8_t command = dst.Mux ? kCommandMux : (dst.UDP ? kCommandUDP : kCommandTCP);
  // 19 is version, 16 id bytes, addons length and command; 3 is the port and the address type.
  // Plain IPv4 gives 19 + 0 + 3 + 4 = 26.
  const size_t head = 19 + encoded.size() + (command == kCommandMux ? 0 : 3 + dst.Addr.size());
  std::vector<uint8_t> out;
  out.reserve(head + payload.size());
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<uint8_t>(encoded.size()));
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.push_back(command);
  if (command != kCommandMux) {
    out.push_back(static_cast<uint8_t>(dst.Port >> 8));
    out.push_back(static_cast<uint8_t>(dst.Port & 0xFF));
    out.push_back(dst.AddrType);
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

network::awaitable<IOResult> Conn::Write(std::span<const uint8_t> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  auto req = EncodeRequest(id_, addons_ ? &*addons_ : nullptr, dst_, p);
  if (!req) co_return IOResult{0, req.error()};
  IOResult r = co_await conn_->Write(*req);
  if (r.err) co_return IOResult{0, r.err};
  sent_.store(true, std::memory_order_release);
  // Reports the caller's bytes alone; r.n would count the header too.
  co_return IOResult{p.size(), Error()};
}

network::awaitable<Error> Conn::ReadResponse() {
  uint8_t head[2];
  if (IOResult r = co_await network::ReadFull(*conn_, head); r.err) co_return r.err;
  if (head[0] != 0) co_return Error::New("unexpected response version");
  if (head[1] > 0) {
    // head[1] is a single byte, so 255 holds the longest addons.
    uint8_t skip[255];
    if (IOResult r = co_await network::ReadFull(*conn_, std::span(skip, head[1])); r.err) co_return r.err;
  }
  received_.store(true, std::memory_order_release);
  co_return Error();
}

network::awaitable<Error> Conn::WaitReadable() {
  if (!received_.load(std::memory_order_acquire)) {
    if (responseErr_) co_return responseErr_;
    if (Error e = co_await conn_->WaitReadable()) co_return e;
    // The response header first; the bytes after it may come later.
    if (Error e = co_await ReadResponse()) {
      responseErr_ = e;
      co_return e;
    }
  }
  co_return co_await conn_->WaitReadable();
}

network::awaitable<IOResult> Conn::Read(std::span<uint8_t> p) {
  if (!received_.load(std::memory_order_acquire)) {
    if (responseErr_) co_return IOResult{0, responseErr_};
    if (Error e = co_await ReadResponse()) {
      responseErr_ = e;
      co_return IOResult{0, e};
    }
  }
  co_return co_await conn_->Read(p);
}

network::awaitable<Error> Conn::ReadBuffer(buf::Buffer& b) {
  IOResult r = co_await Read(b.FreeBytes());
  b.Extend(r.n);
  co_return r.err;
}

network::awaitable<Error> Conn::WriteBuffer(buf::Buffer b) {
  IOResult r = co_await Write(b.Bytes());
  // Released only after the write has finished, because Write works on a view of these bytes.
  b.Release();
  co_return r.err;
}

network::awaitable<IOResult> PacketConn::WriteTo(std::span<const uint8_t> p, network::AddrPtr) {
  if (p.size() > 0xFFFF) co_return IOResult{0, Error::New("vless: datagram too large")};
  // High byte first: 300 bytes give 0x01 0x2C.
  const uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size() & 0xFF)};
  if (IOResult r = co_await conn_->Write(len); r.err) co_return IOResult{0, r.err};
  co_return co_await conn_->Write(p);
}

network::awaitable<network::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
  if (broken_) co_return network::ReadFromResult{0, nullptr, broken_};
  uint8_t len[2];
  if (IOResult r = co_await network::ReadFull(*conn_, len); r.err) co_return network::ReadFromResult{0, nullptr, r.err};
  const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
  if (p.size() < n) {
    // The rest of this datagram stays on the stream: nothing after it can be
    // told apart from it any more.
    broken_ = network::ErrShortBuffer;
    co_return network::ReadFromResult{0, nullptr, broken_};
  }
  // Reads exactly n bytes, so the stream stands at the next length afterwards.
  IOResult r = co_await network::ReadFull(*conn_, p.first(n));
  co_return network::ReadFromResult{r.n, rAddr_, r.err};
}

Result<network::ConnPtr> Client::StreamConn(network::ConnPtr conn, DstAddr dst) const {
  // conn is copied here because the Vision branch still needs it below.
  auto c = std::make_shared<Conn>(conn, std::move(dst), id_, addons_);
  if (addons_ && addons_->flow() == kXRV) {
    // Vision over the lazy stream; the carrier is found beneath `conn`.
    auto v = vision::NewConn(c, std::move(conn), id_);
    if (!v) return v.error();
    return network::ConnPtr(*v);
  }
  return network::ConnPtr(c);
}

}  // namespace core::vless
