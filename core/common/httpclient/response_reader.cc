/*
 * Turns the bytes of one HTTP/1.1 answer into a Response with Beast's incremental parser. Feed
 * asks the ChunkGuard about the buffer before the parser sees it, gives the parser what it will
 * take, erases that from the buffer and repeats. Body bytes go through Drain to the sink if there
 * is one, or else gather in the message. Finish moves the completed message into response_, or
 * starts a fresh parser after an interim answer. Eof settles what a closed connection means for an
 * answer still being read.
 */
#include "core/common/httpclient/response_reader.h"

#include <algorithm>
#include <cstdint>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/common/httpclient/chunk_guard.h"

namespace core::httpclient {

namespace http = boost::beast::http;

namespace {

Error HeaderTooLarge(size_t limit) {
  return MakeError<TooLargeError>(Sprintf("http: response header larger than the limit of %d bytes", limit));
}

}  // namespace

struct ResponseReader::Parser {
  ChunkGuard guard;  // before p: it outlives the parser's callback
  http::response_parser<http::string_body> p;
};

ResponseReader::ResponseReader(bool headRequest, size_t maxHeader, size_t maxBody)
    : head_(headRequest), maxHeader_(maxHeader), maxBody_(maxBody) {
  Restart();
}

ResponseReader::~ResponseReader() = default;

void ResponseReader::Restart() {
  parser_ = std::make_unique<Parser>();
  // Beast takes a 32-bit header limit, so a larger maxHeader_ is clamped instead of losing its
  // high bits.
  parser_->p.header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeader_, UINT32_MAX)));
  parser_->p.body_limit(maxBody_);
  // An answer to HEAD may carry a Content-Length but has no body; without skip the parser would
  // wait for one.
  if (head_) parser_->p.skip(true);
  parser_->guard.Attach(parser_->p);
}

Error ResponseReader::Drain() {
  if (!sink_ || !parser_->p.is_header_done()) return {};
  auto& msg = parser_->p.get();
  const int status = static_cast<int>(msg.result_int());
  if (status >= 100 && status < 200) return {};
  std::string& body = msg.body();
  if (body.empty()) return {};
  // The body reader appends at the end of what it holds, so emptying it between pieces
  // is safe; the parser's own count still bounds the whole body.
  Error e = sink_(body);
  body.clear();
  return e;
}

ResponseReader::State ResponseReader::Finish() {
  auto& msg = parser_->p.get();
  const int status = static_cast<int>(msg.result_int());
  if (status >= 100 && status < 200 && status != 101) {
    // Restart destroys the parser that msg refers into, so msg must not be used after it.
    Restart();  // an interim answer: the final one follows
    return State::kNeedMore;
  }
  response_.status = status;
  response_.reason = std::string(msg.reason());
  for (const auto& f : msg) response_.header.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  response_.body = std::move(msg.body());
  // After 101 the connection speaks another protocol, so it cannot carry a further request.
  keepAlive_ = msg.keep_alive() && status != 101;
  return State::kDone;
}

ResponseReader::State ResponseReader::Feed(std::string& buffer) {
  while (!buffer.empty()) {
    const ChunkGuard::Verdict verdict = parser_->guard.Check(buffer, maxHeader_);
    if (verdict == ChunkGuard::Verdict::kWait) return State::kNeedMore;
    if (verdict == ChunkGuard::Verdict::kTooLarge) {
      error_ = HeaderTooLarge(maxHeader_);
      return State::kError;
    }
    boost::beast::error_code ec;
    // put may stop after one part, such as the header, with bytes left over; the loop then hands
    // it the rest.
    const size_t used = parser_->p.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    buffer.erase(0, used);
    parser_->guard.After(ec == http::error::need_more, parser_->p.is_header_done() && parser_->p.chunked());
    if (ec == http::error::need_more) {
      if (used != 0) continue;
      if (parser_->guard.Check(buffer, maxHeader_) == ChunkGuard::Verdict::kTooLarge) {
        error_ = HeaderTooLarge(maxHeader_);
        return State::kError;
      }
      return State::kNeedMore;
    }
    if (ec == http::error::body_limit) {
      error_ = MakeError<TooLargeError>(Sprintf("http: response body larger than the limit of %d bytes", maxBody_));
      return State::kError;
    }
    if (ec == http::error::header_limit) {
      error_ = HeaderTooLarge(maxHeader_);
      return State::kError;
    }
    if (ec) {
      error_ = Errorf("malformed HTTP response: %s", ec.message());
      return State::kError;
    }
    // Runs before Finish, which moves the body away, so the last piece still reaches the sink.
    if (Error e = Drain()) {
      error_ = e;
      return State::kError;
    }
    if (parser_->p.is_done()) {
      const State s = Finish();
      // kNeedMore here means an interim answer was dropped; the loop goes on, since the final one
      // may already be in the buffer.
      if (s == State::kDone) return s;
    }
  }
  return State::kNeedMore;
}

ResponseReader::State ResponseReader::Eof(bool anyBytesReceived) {
  if (!parser_->p.is_header_done()) {
    // No byte at all gives plain EOF, which a caller can tell from an answer cut off in its
    // header.
    error_ = anyBytesReceived ? ErrUnexpectedEOF : ErrEOF;
    return State::kError;
  }
  boost::beast::error_code ec;
  // Completes a body that has no stated length; one still short of its Content-Length, such as 3
  // of 10 bytes, ends as unexpected EOF below.
  parser_->p.put_eof(ec);
  if (Error e = Drain()) {
    error_ = e;
    return State::kError;
  }
  if (ec || !parser_->p.is_done()) {
    error_ = ErrUnexpectedEOF;
    return State::kError;
  }
  const State s = Finish();
  // Overrides what Finish worked out from the header, because the peer has closed.
  keepAlive_ = false;
  if (s != State::kDone) {
    error_ = ErrUnexpectedEOF;
    return State::kError;
  }
  return s;
}

Response ResponseReader::Take() { return std::move(response_); }

}  // namespace core::httpclient
