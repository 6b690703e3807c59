// Reads one HTTP/1.1 response from bytes as they arrive, bounded in header and body
// size. Interim (1xx) answers are skipped. The client feeds it what it reads from its
// connection; the fuzzer feeds it outside bytes directly.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/httpclient/client.h"

namespace core::httpclient {

class ResponseReader {
 public:
  enum class State { kNeedMore, kDone, kError };

  ResponseReader(bool headRequest, size_t maxHeader, size_t maxBody);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Hands the body to sink as it arrives instead of keeping it.
  void SetSink(BodySink sink) { sink_ = std::move(sink); }
  // Consumes what it can from the front of buffer. Bytes after a complete response stay.
  State Feed(std::string& buffer);
  // The peer closed its side: a response without a length ends here.
  State Eof(bool anyBytesReceived);
  // After kError.
  const Error& error() const { return error_; }
  // After kDone: the response (its url is left empty) and whether the connection may be reused.
  Response Take();
  bool KeepAlive() const { return keepAlive_; }

 private:
  struct Parser;
  void Restart();
  State Finish();
  Error Drain();

  bool head_;
  size_t maxHeader_;
  size_t maxBody_;
  std::unique_ptr<Parser> parser_;
  Error error_;
  Response response_;
  bool keepAlive_ = false;
  BodySink sink_;
};

}  // namespace core::httpclient
