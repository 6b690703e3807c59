// An in-memory loop for the benchmarks: what is written is read back in order, and a
// read of an empty buffer is the end of the stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "bench/lib/null_conn.h"

namespace benchlib {

class MemoryConn final : public NullConn {
 public:
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), data_.size() - off_);
    if (n == 0) co_return core::network::IOResult{0, core::ErrEOF};
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    co_return core::network::IOResult{n, core::Error()};
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override {
    data_.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return core::network::IOResult{p.size(), core::Error()};
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

}  // namespace benchlib
