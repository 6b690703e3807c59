// A pool of growable byte buffers for building messages of unknown size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace core::pool {

// A byte array with a read offset; writes append, reads consume from the front.
class BytesBuffer {
 public:
  void Write(std::span<const uint8_t> p) { data_.insert(data_.end(), p.begin(), p.end()); }
  void WriteString(std::string_view s) { data_.insert(data_.end(), s.begin(), s.end()); }
  void WriteByte(uint8_t b) { data_.push_back(b); }
  // Consumes up to p.size() bytes; returns how many.
  size_t Read(std::span<uint8_t> p);
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// A buffer from the pool (empty); give it back with PutBuffer and do not use it after.
BytesBuffer* GetBuffer();
void PutBuffer(BytesBuffer* b);

}  // namespace core::pool
