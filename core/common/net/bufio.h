// Connection wrappers that hold bytes read ahead: BufferedConn (a peekable
// 4096-byte read buffer) and CachedConn (a held prefix served first).
#pragma once

#include <memory>
#include <vector>

#include "core/common/network/conn.h"

namespace core::net {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;

extern const Error ErrBufferFull;        // "bufio: buffer full"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"

// A reader's buffer: bytes in [r, w) are held, not yet consumed. The storage
// comes from the buffer pool, so that ReadCached can hand it on whole.
struct BufReader {
  explicit BufReader(size_t size = 4096) : storage(buf::NewSize(size)) {}
  buf::Buffer storage;
  size_t r = 0;
  size_t w = 0;
  int lastByte = -1;
  size_t Buffered() const { return w - r; }
  size_t Size() const { return storage.Cap(); }
  uint8_t* Data() const { return storage.Data(); }
};

class BufferedConn final : public network::ConnWrapper {
 public:
  BufferedConn(ConnPtr conn, std::shared_ptr<BufReader> reader, bool peeked)
      : ConnWrapper(std::move(conn)), r_(std::move(reader)), peeked_(peeked) {}

  std::shared_ptr<BufReader> Reader() const { return r_; }
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }

  // The next n bytes, not consumed; ErrBufferFull beyond the buffer's size.
  awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  awaitable<size_t> Discard(size_t n);
  awaitable<IOResult> Read(std::span<uint8_t> p) override;
  awaitable<Result<uint8_t>> ReadByte() override;
  Error UnreadByte();
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  // The held bytes, handed on together with the reader's storage (no copy):
  // the reader is released at once, and its memory goes back to the pool when
  // the caller releases the buffer. Null, and the reader released, when none
  // are held.
  buf::Buffer ReadCached() override;
  // Places bytes behind the held ones; false when they do not fit.
  bool AppendData(std::span<const uint8_t> data);
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }
  // Bytes held here make the wait return at once; else it waits below.
  bool CanWaitReadable() const override { return network::CanWaitReadable(conn_.get()); }
  awaitable<Error> WaitReadable() override;

 private:
  awaitable<Error> Fill();
  std::shared_ptr<BufReader> r_;
  bool peeked_;
};

std::shared_ptr<BufferedConn> NewBufferedConn(ConnPtr conn);
// Wraps a connection with a reader that already read ahead on it.
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader);

class CachedConn final : public network::ConnWrapper {
 public:
  CachedConn(ConnPtr conn, std::vector<uint8_t> data) : ConnWrapper(std::move(conn)), data_(std::move(data)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override;
  awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  buf::Buffer ReadCached() override;
  bool ReaderReplaceable() const override { return off_ >= data_.size(); }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

inline ConnPtr NewCachedConn(ConnPtr conn, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

}  // namespace core::net
