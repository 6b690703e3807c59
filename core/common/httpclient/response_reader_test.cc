#include "core/common/httpclient/response_reader.h"

#include <gtest/gtest.h>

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
    ASSERT_EQ(s, State::kNeedMore);
    buffer += c;
    s = r.Feed(buffer);
  }
  ASSERT_EQ(s, State::kDone);
  Response resp = r.Take();
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "abc");
  EXPECT_EQ(resp.Get("X-Trace"), "a");
  EXPECT_EQ(resp.header.back().first, "X-Trace");
  EXPECT_TRUE(r.KeepAlive());
}

TEST(ResponseReaderTest, EndsAndErrors) {
  struct Case {
    std::string wire;
    bool head;
    bool eof;
    State want;
    std::string error;
  };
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
    if (s == State::kNeedMore && c.eof) s = r.Eof(!c.wire.empty());
    EXPECT_EQ(s, c.want) << c.wire.substr(0, 40);
    if (s == State::kError) {
      EXPECT_EQ(r.error().Text(), c.error) << c.wire.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace core::httpclient
