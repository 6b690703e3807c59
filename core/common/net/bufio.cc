/*
 * Implements two connection wrappers that serve bytes held in memory before reading from the
 * connection below. BufferedConn fills a BufReader, whose bytes in [r, w) are unread; Peek leaves
 * them there, while the reading calls advance r. ReadCached gives the held bytes away and drops
 * the reader, after which reads go straight through until a Peek makes a new one. CachedConn
 * serves a fixed prefix once, tracked by an offset.
 */
#include "core/common/net/bufio.h"

#include <array>
#include <cstring>

namespace core::net {

const Error ErrBufferFull = Error::New("bufio: buffer full");
const Error ErrInvalidUnreadByte = Error::New("bufio: invalid use of UnreadByte");

std::shared_ptr<BufferedConn> NewBufferedConn(ConnPtr conn) {
  if (auto b = network::ExactCastShared<BufferedConn>(conn)) return b;
  return std::make_shared<BufferedConn>(std::move(conn), std::make_shared<BufReader>(), false);
}

// Wraps only when the reader holds bytes that would otherwise be lost, and not when conn already
// uses that same reader.
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  if (auto b = network::ExactCastShared<BufferedConn>(conn); b && b->Reader() == reader) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

// Slides the unread bytes to the start so that the whole remaining space is free for one read.
// Callers must hold fewer than Size() bytes, or there is no room to read into. A read that brings
// bytes counts as success.
awaitable<Error> BufferedConn::Fill() {
  BufReader& r = *r_;
  if (r.r > 0) {
    std::memmove(r.Data(), r.Data() + r.r, r.w - r.r);
    r.w -= r.r;
    r.r = 0;
  }
  IOResult got = co_await conn_->Read(std::span(r.Data() + r.w, r.Size() - r.w));
  r.w += got.n;
  co_return got.n > 0 ? Error() : got.err;
}

awaitable<Result<std::span<const uint8_t>>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (!r_) r_ = std::make_shared<BufReader>();
  BufReader& r = *r_;
  r.lastByte = -1;
  if (n > r.Size()) co_return ErrBufferFull;
  while (r.Buffered() < n) {
    if (Error e = co_await Fill()) co_return e;
  }
  // The span points into the buffer, so it holds only until a later call refills, shifts or gives
  // away that buffer.
  co_return std::span<const uint8_t>(r.Data() + r.r, n);
}

awaitable<size_t> BufferedConn::Discard(size_t n) {
  size_t done = 0;
  while (done < n && r_) {
    BufReader& r = *r_;
    if (r.Buffered() == 0) {
      if (Error e = co_await Fill()) break;
      continue;
    }
    size_t k = std::min(n - done, r.Buffered());
    r.r += k;
    done += k;
    r.lastByte = -1;
  }
  co_return done;
}

awaitable<IOResult> BufferedConn::Read(std::span<uint8_t> p) {
  if (!r_) co_return co_await conn_->Read(p);
  BufReader& r = *r_;
  if (p.empty()) co_return IOResult{};
  if (r.Buffered() == 0) {
    // With nothing held, a request at least as large as the buffer is read straight into p, which
    // saves a copy.
    if (p.size() >= r.Size()) {
      IOResult got = co_await conn_->Read(p);
      if (got.n > 0) r.lastByte = p[got.n - 1];
      co_return got;
    }
    r.r = r.w = 0;
    IOResult got = co_await conn_->Read(std::span(r.Data(), r.Size()));
    if (got.n == 0) co_return IOResult{0, got.err};
    r.w = got.n;
  }
  // p is not empty and bytes are held, so n is at least 1 and p[n - 1] exists.
  size_t n = std::min(p.size(), r.Buffered());
  std::memcpy(p.data(), r.Data() + r.r, n);
  r.r += n;
  r.lastByte = p[n - 1];
  co_return IOResult{n, Error()};
}

awaitable<Result<uint8_t>> BufferedConn::ReadByte() {
  std::array<uint8_t, 1> one{};
  if (!r_) {
    auto got = co_await network::ReadFull(*conn_, std::span(one));
    if (got.err) co_return got.err;
    co_return one[0];
  }
  BufReader& r = *r_;
  while (r.Buffered() == 0) {
    if (Error e = co_await Fill()) co_return e;
  }
  uint8_t b = r.Data()[r.r++];
  r.lastByte = b;
  co_return b;
}

Error BufferedConn::UnreadByte() {
  if (!r_ || r_->lastByte < 0 || r_->r == 0) return ErrInvalidUnreadByte;
  r_->r--;
  // The byte is written back because a read that bypassed the buffer may have delivered it.
  // Clearing lastByte then allows only one step back.
  r_->Data()[r_->r] = static_cast<uint8_t>(r_->lastByte);
  r_->lastByte = -1;
  return Error();
}

awaitable<Error> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    size_t n = std::min(r_->Buffered(), b.FreeLen());
    b.Write(std::span<const uint8_t>(r_->Data() + r_->r, n));
    r_->r += n;
    r_->lastByte = -1;
    co_return Error();
  }
  co_return co_await conn_->ReadBuffer(b);
}

awaitable<Error> BufferedConn::WaitReadable() {
  if (r_ && r_->Buffered() > 0) co_return Error();
  co_return co_await conn_->WaitReadable();
}

buf::Buffer BufferedConn::ReadCached() {
  std::shared_ptr<BufReader> r = std::move(r_);
  if (!r || r->Buffered() == 0) return {};
  // Every accepted connection passes through here: an idle relay must not
  // keep the reader, so its storage leaves with the bytes.
  buf::Buffer held = std::move(r->storage);
  // Uses r and w before they are zeroed. Zeroing them matters to other holders of the shared
  // reader, which must no longer see these bytes.
  held.Resize(r->r, r->Buffered());
  r->r = r->w = 0;
  return held;
}

bool BufferedConn::AppendData(std::span<const uint8_t> data) {
  if (!r_) return false;
  BufReader& r = *r_;
  size_t len = r.Size();
  if (len - r.Buffered() < data.size()) return false;
  // The total room suffices but the tail may not: in a 4096-byte buffer with r=3000 and w=4000,
  // 200 new bytes do not fit in the last 96. The 1000 held bytes move to the front and w ends at
  // 1200.
  if (len - r.w < data.size()) {
    std::memmove(r.Data(), r.Data() + r.r, r.Buffered());
    r.w -= r.r;
    r.r = 0;
  }
  std::memcpy(r.Data() + r.w, data.data(), data.size());
  r.w += data.size();
  return true;
}

awaitable<IOResult> CachedConn::Read(std::span<uint8_t> p) {
  if (off_ < data_.size()) {
    size_t n = std::min(p.size(), data_.size() - off_);
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    co_return IOResult{n, Error()};
  }
  co_return co_await conn_->Read(p);
}

awaitable<Error> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (off_ < data_.size()) {
    off_ += b.Write(std::span<const uint8_t>(data_).subspan(off_));
    co_return Error();
  }
  co_return co_await conn_->ReadBuffer(b);
}

buf::Buffer CachedConn::ReadCached() {
  if (off_ >= data_.size()) return {};
  auto view = buf::As(std::span<uint8_t>(data_.data() + off_, data_.size() - off_));
  // Marks the prefix as consumed, so that later reads go to the connection and do not serve it
  // twice.
  off_ = data_.size();
  return view;
}

}  // namespace core::net
