// A connection that reads the fuzzer's input and swallows writes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/network/conn.h"
#include "core/common/netip/net_addr.h"

namespace fuzzing {

// Every operation completes without waiting: reads copy from data_ at off_ until the input ends,
// and writes report full success, so the code under test moves on to its next read. Without
// owned_, the caller's buffer must outlive the object.
class InputConn final : public core::network::Conn {
 public:
  // Reads give at most maxRead bytes (short reads too).
  InputConn(const uint8_t* data, size_t size, size_t maxRead = 7) : data_(data), size_(size), maxRead_(maxRead) {}
  // Keeps its bytes alive: for tasks that may outlive the fuzzer's input.
  explicit InputConn(std::shared_ptr<const std::string> owned, size_t maxRead = 7)
      : data_(reinterpret_cast<const uint8_t*>(owned->data())),
        size_(owned->size()),
        maxRead_(maxRead),
        owned_(std::move(owned)) {}
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    if (off_ >= size_) co_return core::network::IOResult{0, core::ErrEOF};
    // The smallest of the caller's room, the bytes left and maxRead_ wins: with 10 bytes of input,
    // a 16-byte buffer and the default 7, reads give 7, then 3, then ErrEOF.
    size_t n = std::min(p.size(), std::min<size_t>(size_ - off_, maxRead_));
    std::memcpy(p.data(), data_ + off_, n);
    off_ += n;
    co_return core::network::IOResult{n, core::Error()};
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override {
    co_return core::network::IOResult{p.size(), core::Error()};
  }
  core::Error Close() override { return {}; }
  core::network::AddrPtr LocalAddr() const override {
    return core::netip::NewTCPAddr(*core::netip::ParseAddr("127.0.0.1"), 1080);
  }
  core::network::AddrPtr RemoteAddr() const override { return LocalAddr(); }
  core::Error SetReadDeadline(core::network::Time) override { return {}; }
  core::Error SetWriteDeadline(core::network::Time) override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t maxRead_ = 7;
  size_t off_ = 0;
  // Declared after data_ and size_, which are therefore set from the constructor's argument before
  // it is moved in here.
  std::shared_ptr<const std::string> owned_;
};

template <class F>
void RunOnce(F make) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, make(), boost::asio::detached);
  // Blocks until the coroutine has finished; make lives until then, so a lambda's captures stay
  // valid across suspensions.
  io.run();
}

}  // namespace fuzzing
