/*
 * Checks that ResponseReader gives the same outcome however the bytes are cut up, and that each
 * kind of bad or unfinished answer ends in its own error text. The tests play the client's part:
 * they append to a buffer, call Feed while it says kNeedMore, and call Eof when the wire has run
 * out. The tables pair a wire text with the state and the error or body it must lead to.
 */
#include "core/common/httpclient/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace core::httpclient {
namespace {

using State = ResponseReader::State;

TEST(ResponseReaderTest, ByteByByteWithAnInterimAnswer) {
  const std::string wire =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\nx-trace: a\r\n\r\nabc";
  ResponseReader r(false, 1 << 16, 1 << 16);
  std::string buffer;
  State s = State::kNeedMore;
  for (char c : wire) {
    // Checked before each byte, so the reader may report kDone only on the final "c"; stopping at
    // the 100 answer or after the 201 header would fail here.
    ASSERT_EQ(s, State::kNeedMore);
    buffer += c;
    s = r.Feed(buffer);
  }
  ASSERT_EQ(s, State::kDone);
  Response resp = r.Take();
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "abc");
  EXPECT_EQ(resp.Get("X-Trace"), "a");
  // The wire has "x-trace", so this shows that the stored name itself was made canonical, whatever
  // way Get compares names.
  EXPECT_EQ(resp.header.back().first, "X-Trace");
  EXPECT_TRUE(r.KeepAlive());
}

TEST(ResponseReaderTest, EndsAndErrors) {
  // head stands for an answer to a HEAD request, eof for a peer that closes after wire; error is
  // compared only when the state is kError.
  struct Case {
    std::string wire;
    bool head;
    bool eof;
    State want;
    std::string error;
  };
  // Both limits are 1000 here. A Content-Length of 100000 is refused from the header alone, with
  // no body byte sent, and the 2000-byte field breaks the header limit. The HTTP/1.0 answer has no
  // length, so its body is complete only at Eof.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", false, false, State::kDone, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, false, State::kDone, ""},
      {"HTTP/1.0 200 OK\r\n\r\nrest", false, true, State::kDone, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true, State::kError, "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Len", false, true, State::kError, "unexpected EOF"},
      {"", false, true, State::kError, "EOF"},
      {"SMTP ready\r\n\r\n", false, false, State::kError, "malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", false, false, State::kError,
       "http: response body larger than the limit of 1000 bytes"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", false, false, State::kError,
       "http: response header larger than the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    ResponseReader r(c.head, 1000, 1000);
    std::string buffer = c.wire;
    State s = r.Feed(buffer);
    // Only the empty wire passes false, which is why that case alone expects "EOF" and not
    // "unexpected EOF".
    if (s == State::kNeedMore && c.eof) s = r.Eof(!c.wire.empty());
    EXPECT_EQ(s, c.want) << c.wire.substr(0, 40);
    if (s == State::kError) {
      EXPECT_EQ(r.error().Text(), c.error) << c.wire.substr(0, 40);
    }
  }
}


// Feeds wire in pieces of the given sizes (the last one repeated), then the end.
State FeedInPieces(ResponseReader& r, const std::string& wire, std::vector<size_t> sizes) {
  std::string buffer;
  State s = State::kNeedMore;
  size_t at = 0;
  for (size_t i = 0; at < wire.size() && s == State::kNeedMore; ++i) {
    // Stays on the last size once the list runs out and never reads past the wire: sizes {4, 12}
    // on 12 bytes give pieces of 4 and 8.
    const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], wire.size() - at);
    buffer.append(wire, at, n);
    at += n;
    s = r.Feed(buffer);
  }
  if (s == State::kNeedMore) s = r.Eof(!wire.empty());
  return s;
}

// A last chunk whose trailer section arrives piece by piece once stopped the
// parser on its own assertion. Every way of splitting gives the same answer.
TEST(ResponseReaderTest, LastChunkAndTrailersInAnyPieces) {
  const std::string head = "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n";
  struct Case {
    std::string wire;
    State want;
    std::string error;  // or the body
  };
  // "00;x=1" is still a last chunk, with a spare zero and an extension. The 3000-byte trailer and
  // the 3000-byte chunk extension show that the header limit also covers these parts, which come
  // after the header proper.
  const Case cases[] = {
      // The input that found it: the trailer section cut short.
      {head + "0\r\ns", State::kError, "unexpected EOF"},
      {head + "0\r\ns: 1\r\n\r\n", State::kDone, ""},
      {head + "0\r\ns\r\n\r\n", State::kError, "malformed HTTP response: bad field"},
      {head + "3\r\nabc\r\n00;x=1\r\nA: b\r\nC: d\r\n\r\n", State::kDone, "abc"},
      {head + "3\r\nabc\r\n0\r\n\r\n", State::kDone, "abc"},
      {head + "3\r\nabc\r\n0\r\nA: " + std::string(3000, 'a'), State::kError,
       "http: response header larger than the limit of 1000 bytes"},
      {head + "3;" + std::string(3000, 'e'), State::kError,
       "http: response header larger than the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<size_t>> splits = {{c.wire.size()}, {1}, {2}, {3}, {5}};
    // A wire under 200 bytes is also cut in two at each position; doing so for the 3000-byte ones
    // would take thousands of runs each. The second size is the whole length, which FeedInPieces
    // trims to what is left.
    for (size_t cut = 1; cut < c.wire.size() && c.wire.size() < 200; ++cut) splits.push_back({cut, c.wire.size()});
    for (const auto& sizes : splits) {
      ResponseReader r(false, 1000, 1000);
      const State s = FeedInPieces(r, c.wire, sizes);
      ASSERT_EQ(s, c.want) << c.wire.substr(head.size(), 40) << " in pieces of " << sizes[0];
      if (s == State::kError) {
        EXPECT_EQ(r.error().Text(), c.error) << c.wire.substr(head.size(), 40) << " in pieces of " << sizes[0];
      } else {
        EXPECT_EQ(r.Take().body, c.error);
      }
    }
  }
}

}  // namespace
}  // namespace core::httpclient
