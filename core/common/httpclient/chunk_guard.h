// Keeps Beast's HTTP/1.1 parser away from a state it does not handle.
//
// Once the parser has read a complete last-chunk line ("0\r\n", with its
// extensions) but not yet the empty line that ends the trailer section, it
// answers need_more and expects to be called again only with that whole
// section: handed fewer bytes (the trailer arriving piece by piece) it trips
// its own assertion, and in a build without assertions it reparses from a
// state it was not written for. It also searches for the end of the trailer
// section, and for the end of a chunk-size line, over all it is given, without
// a limit.
//
// ChunkGuard watches a parser through its chunk-header callback and the answers
// of its put calls, and tells before each put whether the bytes at the front of
// the buffer may be handed over now: a last chunk goes to the parser only once
// its trailer section is complete, and a chunk-size line or trailer section
// longer than the header limit is refused. Every other byte goes through at
// once, so bodies stream as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

namespace core::httpclient {

class ChunkGuard {
 public:
  enum class Verdict { kPut, kWait, kTooLarge };

  ChunkGuard() = default;
  ChunkGuard(const ChunkGuard&) = delete;
  ChunkGuard& operator=(const ChunkGuard&) = delete;

  // Before the parser's first put; the guard must outlive the parser's use.
  template <class Parser>
  void Attach(Parser& parser) {
    waiting_ = false;
    sawData_ = false;
    parser.on_chunk_header(callback_);
  }

  // Whether pending, the bytes the next put would get (from the front of what
  // the parser has not used), may be handed over now.
  Verdict Check(std::string_view pending, size_t limit) const {
    if (!waiting_) return Verdict::kPut;
    // The parser stands at a chunk header and pending starts with it: the
    // CRLF that ends the previous chunk's data, then the chunk-size line.
    const size_t start = sawData_ ? 2 : 0;
    if (pending.size() < start + 2) return Verdict::kPut;
    if (sawData_ && pending.substr(0, 2) != "\r\n") return Verdict::kPut;  // the parser refuses it
    const size_t cr = pending.find('\r', start);
    if (cr == std::string_view::npos || cr + 1 == pending.size()) {
      return pending.size() > limit ? Verdict::kTooLarge : Verdict::kPut;
    }
    if (pending[cr + 1] != '\n') return Verdict::kPut;  // the parser refuses it
    // A size of zero (any number of zero digits) marks the last chunk.
    size_t i = start;
    bool zero = true;
    while (i < cr && HexDigit(pending[i])) {
      if (pending[i] != '0') zero = false;
      ++i;
    }
    if (i == start || !zero) return Verdict::kPut;
    const size_t end = pending.find("\r\n\r\n", cr);
    if (end != std::string_view::npos) return end + 4 > limit ? Verdict::kTooLarge : Verdict::kPut;
    return pending.size() > limit ? Verdict::kTooLarge : Verdict::kWait;
  }

  // After each put: needMore is whether it answered need_more, chunkedBody
  // whether the parser's header is done and its body chunked.
  void After(bool needMore, bool chunkedBody) { waiting_ = needMore && chunkedBody; }

 private:
  static bool HexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  struct Callback {
    ChunkGuard* guard;
    void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) const {
      if (size != 0) guard->sawData_ = true;
    }
  };

  bool waiting_ = false;  // the last put stopped at a chunk header for more bytes
  bool sawData_ = false;  // a chunk with data came: the next header starts with its CRLF
  Callback callback_{this};
};

}  // namespace core::httpclient
