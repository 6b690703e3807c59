/*
 * Builds and parses the Trojan byte stream: the hex password key, the opening header and the
 * datagram frames inside a stream. Writers assemble a whole header or frame in a pooled buffer and
 * hand it down in one write. ReadFrom goes through ReadPacket into the caller's buffer and carries
 * unread payload over in remain_ and rAddr_, while WaitReadFrom reads a frame into a pool slice
 * that it hands to the caller. Both hold mux_ from address to payload, since a second reader in
 * between would take bytes from the middle of a frame.
 */
#include "core/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/common/pool/alloc.h"
#include "core/common/pool/buffer.h"
#include "core/transport/socks5/socks5.h"

namespace core::trojan {

using network::awaitable;
using network::IOResult;

namespace {

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

// Gives the pooled buffer back on every way out.
struct PooledBuffer {
  // Held in a coroutine, the buffer stays out of the pool while a write is suspended.
  pool::BytesBuffer* b = pool::GetBuffer();
  ~PooledBuffer() { pool::PutBuffer(b); }
};

// The frame's address as a UDP address: an IP only.
Result<network::AddrPtr> FrameAddr(std::span<const uint8_t> addr) {
  // A name is refused before the conversion, and a failed conversion gives the same error, so
  // callers get a non-null address or an error.
  if (addr.empty() || addr[0] == socks5::AtypDomainName) return Error::New("parse addr error");
  network::AddrPtr a = socks5::AddrUDPAddr(addr);
  if (!a) return Error::New("parse addr error");
  return a;
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

KeyBytes Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes key{};
  // SHA-224 gives 28 bytes, so the loop fills all 56 characters; a digest byte 0xd1 becomes 'd'
  // then '1'. The second bound keeps both writes inside the key.
  for (unsigned i = 0; i < len && 2 * i + 1 < KeyLength; ++i) {
    key[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0x0f]);
  }
  return key;
}

awaitable<Error> WriteHeader(network::Conn& w, KeyBytes key, uint8_t command, std::span<const uint8_t> socksAddr) {
  PooledBuffer buf;
  buf.b->Write(key);
  buf.b->Write(kCRLF);
  buf.b->WriteByte(command);
  buf.b->Write(socksAddr);
  buf.b->Write(kCRLF);
  IOResult r = co_await w.Write(buf.b->Bytes());
  co_return r.err;
}

awaitable<IOResult> WritePacket(network::Conn& w, std::span<const uint8_t> socksAddr, std::span<const uint8_t> payload) {
  size_t sent = 0;
  PooledBuffer buf;
  // The body runs before the test, so an empty payload still sends one frame of length 0. A
  // payload of 8193 bytes gives pieces of 8192 and 1.
  do {
    const size_t piece = std::min(payload.size() - sent, MaxPacketSize);
    buf.b->Reset();
    buf.b->Write(socksAddr);
    buf.b->WriteByte(static_cast<uint8_t>(piece >> 8));
    buf.b->WriteByte(static_cast<uint8_t>(piece));
    buf.b->Write(kCRLF);
    buf.b->Write(payload.subspan(sent, piece));
    IOResult r = co_await w.Write(buf.b->Bytes());
    if (r.err) co_return IOResult{sent + r.n, r.err};
    sent += piece;
  } while (sent < payload.size());
  co_return IOResult{payload.size(), Error()};
}

awaitable<ReadPacketResult> ReadPacket(network::Conn& r, std::span<uint8_t> buf) {
  ReadPacketResult out;
  // buf also serves as scratch space for the address, so it must hold the longest one even when
  // the payload is small.
  if (buf.size() < socks5::MaxAddrLen) {
    out.err = Error::New("read addr error");
    co_return out;
  }
  socks5::ReadAddrResult a = co_await socks5::ReadAddr(r, buf);
  if (a.err) {
    out.err = Error::New("read addr error");
    co_return out;
  }
  // The address is converted before the length is read, because that read overwrites the start of
  // buf.
  auto addr = FrameAddr(a.addr);
  if (!addr) {
    out.err = addr.error();
    co_return out;
  }
  if ((co_await network::ReadFull(r, buf.first(2))).err) {
    out.err = Error::New("read length error");
    co_return out;
  }
  const size_t length = BE16(buf.data());
  if (length > MaxPacketSize) {
    out.err = Error::New("packet invalid");
    co_return out;
  }
  if ((co_await network::ReadFull(r, buf.first(2))).err) {
    out.err = Error::New("read crlf error");
    co_return out;
  }
  // With a length of 1000 and a 300-byte buf, n is 300 and remaining is 700. Those 700 bytes are
  // still on the stream, and the caller must take them before it reads another frame.
  const size_t n = std::min(length, buf.size());
  if ((co_await network::ReadFull(r, buf.first(n))).err) {
    out.err = Error::New("read packet error");
    co_return out;
  }
  out.addr = *addr;
  out.n = n;
  out.remaining = length - n;
  co_return out;
}

awaitable<IOResult> PacketConn::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  socks5::Addr to = socks5::ParseAddrToSocksAddr(addr.get());
  if (to.Empty()) co_return IOResult{0, Error::New("address is invalid")};
  co_return co_await WritePacket(*conn_, to.Bytes(), p);
}

awaitable<network::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto guard = co_await mux_.ScopedLock();
  // The stream stands inside a payload here, so bytes are read without parsing a header. The limit
  // of remain_ keeps the read from running into the next frame.
  if (remain_ > 0) {
    IOResult r = co_await conn_->Read(p.first(std::min(remain_, p.size())));
    if (r.err) co_return network::ReadFromResult{0, nullptr, r.err};
    remain_ -= r.n;
    // Copied before rAddr_ is cleared, so that the last part still carries its source.
    network::AddrPtr from = rAddr_;
    if (remain_ == 0) rAddr_ = nullptr;
    co_return network::ReadFromResult{r.n, std::move(from), Error()};
  }
  ReadPacketResult r = co_await ReadPacket(*conn_, p);
  if (r.err) co_return network::ReadFromResult{0, nullptr, r.err};
  if (r.remaining > 0) {
    remain_ = r.remaining;
    rAddr_ = r.addr;
  }
  co_return network::ReadFromResult{r.n, std::move(r.addr), Error()};
}

awaitable<packet::WaitReadFromResult> PacketConn::WaitReadFrom() {
  auto guard = co_await mux_.ScopedLock();
  packet::WaitReadFromResult out;
  auto a = co_await socks5::ReadAddr0(*conn_);
  if (!a) {
    out.err = a.error();
    co_return out;
  }
  auto addr = FrameAddr(a->Bytes());
  if (!addr) {
    out.err = addr.error();
    co_return out;
  }
  // Taken only once the address has parsed, so the returns above have nothing to give back. From
  // here each return either calls release or passes it on as put.
  pool::Slice b = pool::Get(PacketBufferSize);
  auto release = [b] { (void)pool::Put(b); };
  IOResult h = co_await network::ReadFull(*conn_, b.Span().first(4));
  if (h.err) {
    release();
    out.err = h.err;
    co_return out;
  }
  const size_t length = BE16(b.data);
  if (length > MaxPacketSize) {
    release();
    out.err = Error::New("packet invalid");
    co_return out;
  }
  // An empty datagram succeeds with an address but neither data nor put, so callers must test put
  // before calling it.
  if (length == 0) {
    release();
    out.addr = *addr;
    co_return out;
  }
  IOResult d = co_await network::ReadFull(*conn_, b.Span().first(length));
  if (d.err) {
    release();
    out.err = d.err;
    co_return out;
  }
  out.data = b.Span().first(length);
  out.put = packet::PutFunc(std::function<void()>(release));
  out.addr = *addr;
  co_return out;
}

}  // namespace core::trojan
