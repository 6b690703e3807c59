/*
 * Checks the exact bytes of frames and requests, then feeds byte strings through a connected pair
 * and compares what the readers make of them. ReadAll does the reading for both tests: an optional
 * request first, then frames until an error, whose text it keeps. A well-formed stream therefore
 * also finishes with an error text, namely "EOF".
 */
#include "core/transport/uot/uot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::uot {
namespace {

using network::Socksaddr;
using network::testing::IoThreads;
using network::testing::TcpPair;

// Takes ints so that characters and numbers can stand in one list without narrowing errors.
std::vector<uint8_t> V(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Frames as the other side reads them: bytes in, addresses and payloads out.
struct Read {
  std::vector<std::pair<std::string, std::string>> frames;
  std::string err;
};
network::awaitable<Read> ReadAll(std::vector<uint8_t> bytes, size_t bufSize, bool request) {
  auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
  co_await a->Write(bytes);
  // Gives the reader an end of stream, without which the loop below would wait for another frame.
  a->CloseWrite();
  Read out;
  if (request) {
    auto r = co_await ReadRequest(*b);
    if (!r) {
      out.err = r.error().Text();
      co_return out;
    }
    out.frames.emplace_back("request " + r->destination.String(), r->isConnect ? "connect" : "");
  }
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto f = co_await ReadFrame(*b, buf);
    if (!f) {
      out.err = f.error().Text();
      break;
    }
    out.frames.emplace_back(f->addr.String(), std::string(buf.begin(), buf.begin() + static_cast<long>(f->n)));
  }
  a->Close();
  b->Close();
  co_return out;
}

TEST(UoTTest, FramesBothFamiliesAndNames) {
  std::vector<uint8_t> wire;
  ASSERT_FALSE(AppendFrame(wire, Socksaddr{*netip::ParseAddr("10.0.0.1"), {}, 53}, std::vector<uint8_t>{'h', 'i'}));
  // Family 0, four address bytes, port 53, length 2, then the payload.
  EXPECT_EQ(wire, V({0, 10, 0, 0, 1, 0, 53, 0, 2, 'h', 'i'}));
  ASSERT_FALSE(AppendFrame(wire, Socksaddr{{}, "example.com", 443}, {}));
  ASSERT_FALSE(AppendFrame(wire, Socksaddr{*netip::ParseAddr("::1"), {}, 1}, std::vector<uint8_t>(kMaxPayload, 'x')));
  // This call and the next fail without changing wire, which is why five calls leave three frames
  // to read.
  EXPECT_TRUE(AppendFrame(wire, Socksaddr{{}, "a", 1}, std::vector<uint8_t>(0x10000, 'x')));  // over 0xFFFF
  // One byte more than the name's length byte can express.
  EXPECT_TRUE(AppendFrame(wire, Socksaddr{{}, std::string(256, 'a'), 1}, {}));
  IoThreads io;
  Read r = io.Run(ReadAll(wire, 100, false));
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0], std::make_pair(std::string("10.0.0.1:53"), std::string("hi")));
  EXPECT_EQ(r.frames[1], std::make_pair(std::string("example.com:443"), std::string()));
  EXPECT_EQ(r.frames[2].first, "[::1]:1");
  EXPECT_EQ(r.frames[2].second, std::string(100, 'x'));  // cut to the buffer, the rest skipped
  // A plain EOF shows that the dropped part of the long payload was read in full and the stream
  // ended on a frame boundary.
  EXPECT_EQ(r.err, "EOF");
}

TEST(UoTTest, RequestAndBrokenStreams) {
  IoThreads io;
  std::vector<uint8_t> v2 = EncodeRequest({false, Socksaddr{{}, "dns.example", 53}});
  // Flag 0 for no connect mode, SOCKS type 3 for a name, its length 11, the name and port 53.
  EXPECT_EQ(v2, V({0, 3, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}));
  ASSERT_FALSE(AppendFrame(v2, Socksaddr{*netip::ParseAddr("10.0.0.2"), {}, 5353}, std::vector<uint8_t>{'q'}));
  Read r = io.Run(ReadAll(v2, 100, true));
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].first, "request dns.example:53");
  EXPECT_EQ(r.frames[1], std::make_pair(std::string("10.0.0.2:5353"), std::string("q")));
  // A leading 2 is a name family in a frame but a bad flag in a request, and a type of 2 is
  // unknown in the SOCKS form. The third case announces 9 payload bytes and holds one.
  struct Case {
    std::vector<uint8_t> bytes;
    bool request;
    std::string err;
  } cases[] = {
      {V({7, 1, 2, 3, 4}), false, "uot: unknown address family 7"},
      {V({2, 0, 0, 1}), false, "uot: empty domain name"},
      {V({0, 1, 2, 3, 4, 0, 1, 0, 9, 'a'}), false, "unexpected EOF"},
      {V({0, 1, 2}), false, "unexpected EOF"},
      {V({2, 1, 5}), true, "uot: bad connect flag 2"},
      {V({0, 2, 1}), true, "uot: unknown address type 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(io.Run(ReadAll(c.bytes, 100, c.request)).err, c.err);
}

}  // namespace
}  // namespace core::uot
