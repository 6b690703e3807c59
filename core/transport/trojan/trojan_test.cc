/*
 * Checks the key text, the header bytes and both frame readers over connected stream pairs. Each
 * networked test runs one coroutine to its end on IoThreads, writing raw or encoded bytes at one
 * end and reading them at the other. Raw bytes come from Frame, which can also describe broken
 * frames, so the readers are tested apart from the writer. The bad-frame table runs each case
 * through ReadFrom and WaitReadFrom, whose error texts differ.
 */
#include "core/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"
#include "core/transport/socks5/socks5.h"

namespace core::trojan {
namespace {

using network::testing::IoThreads;
using network::testing::TcpPair;

std::string S(const KeyBytes& k) { return std::string(k.begin(), k.end()); }

// The length field and the number of payload bytes are separate arguments, so a frame can claim
// more than it holds: Frame(kV4, 10, 4) announces 10 bytes and supplies 4.
std::vector<uint8_t> Frame(std::vector<uint8_t> addr, size_t length, size_t payload) {
  std::vector<uint8_t> out = std::move(addr);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload, 'p');
  return out;
}
const std::vector<uint8_t> kV4 = {1, 10, 0, 0, 1, 0, 53};
// Type 3, a one-byte name "a", then port 53. The address is well formed, yet both readers refuse
// it because it is not an IP.
const std::vector<uint8_t> kName = {3, 1, 'a', 0, 53};

TEST(TrojanTest, Key) {
  // SHA-224 of nothing and of "password".
  EXPECT_EQ(S(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(S(Key("password")), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  EXPECT_EQ(Key("x"), Key("x"));
}

TEST(TrojanTest, HeaderIsOneWrite) {
  IoThreads io;
  auto got = io.Run([]() -> network::awaitable<std::vector<uint8_t>> {
    auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
    Error e = co_await WriteHeader(*a, Key("pw"), CommandUDP, kV4);
    EXPECT_FALSE(e);
    a->Close();
    std::vector<uint8_t> all(200);
    // The sum is 68 bytes: key, line end, command, the seven bytes of kV4, line end. ReadFull
    // waits for them all, however the stream splits them.
    auto r = co_await network::ReadFull(*b, std::span(all).first(56 + 2 + 1 + 7 + 2));
    EXPECT_FALSE(r.err);
    all.resize(r.n);
    b->Close();
    co_return all;
  }());
  std::string want = S(Key("pw")) + "\r\n\x03";
  // Appended through iterators because kV4 holds zero bytes, where a C string would end.
  want.append(kV4.begin(), kV4.end());
  want += "\r\n";
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

// Long datagrams go in 8192-byte pieces with the same address; both readers
// see them as frames.
TEST(TrojanTest, WriteToSplitsAt8192) {
  IoThreads io;
  io.Run([]() -> network::awaitable<void> {
    auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
    auto client = NewPacketConn(a);
    auto server = NewPacketConn(b);
    auto to = netip::NewUDPAddr(*netip::ParseAddr("10.0.0.1"), 53);
    // One byte over the limit, so it must leave as frames of 8192 and 1 while WriteTo still
    // reports 8193 payload bytes.
    std::vector<uint8_t> big(8193, 'x');
    auto w = co_await client->WriteTo(big, to);
    EXPECT_EQ(w.n, 8193u);
    EXPECT_FALSE(w.err);
    w = co_await client->WriteTo(std::vector<uint8_t>(8192, 'y'), to);
    EXPECT_EQ(w.n, 8192u);
    // The third size is the second datagram: exactly 8192 bytes fit one frame, with no empty frame
    // after it.
    for (size_t want : {8192u, 1u, 8192u}) {
      auto r = co_await server->WaitReadFrom();
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.data.size(), want);
      EXPECT_EQ(r.addr->String(), "10.0.0.1:53");
      // Called after the checks, since r.data is a view into the pooled buffer that this gives
      // back.
      r.put();
    }
    a->Close();
    b->Close();
  }());
}

TEST(TrojanTest, ReadFromDeliversInParts) {
  IoThreads io;
  io.Run([]() -> network::awaitable<void> {
    auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
    // Both frames go out in one write, so the reader has to stop exactly at the boundary between
    // them.
    std::vector<uint8_t> wire = Frame(kV4, 1000, 1000);
    auto second = Frame({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7}, 3, 3);
    wire.insert(wire.end(), second.begin(), second.end());
    co_await a->Write(wire);
    auto pc = NewPacketConn(b);
    // Above the 259-byte minimum but below the payload, so at least four reads are needed: the
    // first parses the header, the others continue from remain_.
    std::vector<uint8_t> buf(300);
    size_t total = 0;
    while (total < 1000) {
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_LE(r.n, 300u);
      EXPECT_EQ(r.addr->String(), "10.0.0.1:53");
      // A failed read has n of 0, so without this the loop would not end.
      if (r.err) break;
      total += r.n;
    }
    EXPECT_EQ(total, 1000u);
    // Shows that the carried state is used up: the next read parses a new header and reports the
    // second frame's address.
    auto r = co_await pc->ReadFrom(buf);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(r.addr->String(), "[::1]:7");
    a->Close();
    b->Close();
  }());
}

// Bad frames, by each reader: the copying reader names the field, the pooled
// one passes the stream's error on.
TEST(TrojanTest, ReadersRefuseBadFrames) {
  // An expected pooled text of "*" accepts any error that is not empty.
  struct Case {
    std::vector<uint8_t> wire;
    size_t buf;
    std::string copying;
    std::string pooled;
  };
  std::vector<uint8_t> shortPayload = Frame(kV4, 10, 4);
  std::vector<uint8_t> noLength = kV4;
  // Only the first of the two length bytes.
  noLength.push_back(0);
  std::vector<uint8_t> noLineEnd = kV4;
  // A complete length of 1, then nothing where the line end belongs.
  noLineEnd.insert(noLineEnd.end(), {0, 1});
  const std::vector<Case> cases = {
      {Frame(kV4, 8193, 0), 300, "packet invalid", "packet invalid"},
      {Frame(kName, 1, 1), 300, "parse addr error", "parse addr error"},
      {Frame(kV4, 1, 1), 100, "read addr error", ""},
      {{9, 1, 2}, 300, "read addr error", "*"},
      {{}, 300, "read addr error", "EOF"},
      {noLength, 300, "read length error", "unexpected EOF"},
      {noLineEnd, 300, "read crlf error", "unexpected EOF"},
      {shortPayload, 300, "read packet error", "unexpected EOF"},
      {Frame(kV4, 0, 0), 300, "", "empty"},
  };
  IoThreads io;
  for (const Case& c : cases) {
    for (bool pooled : {false, true}) {
      // The lambda captures nothing and takes its inputs by value, so the coroutine owns them and
      // does not depend on the temporary closure.
      std::string got = io.Run([](Case c, bool pooled) -> network::awaitable<std::string> {
        auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
        if (!c.wire.empty()) co_await a->Write(c.wire);
        // Ends the stream after the bytes, so a reader of a truncated frame gets an error instead
        // of waiting for more.
        a->CloseWrite();
        auto pc = NewPacketConn(b);
        std::string out;
        if (pooled) {
          auto r = co_await pc->WaitReadFrom();
          // "empty" stands for the zero-length result of WaitReadFrom: no error, no data, no put,
          // but an address.
          out = r.err ? r.err.Text() : (r.data.empty() && !r.put && r.addr ? "empty" : "data");
        } else {
          std::vector<uint8_t> buf(c.buf);
          auto r = co_await pc->ReadFrom(buf);
          out = r.err ? r.err.Text() : "";
        }
        a->Close();
        b->Close();
        co_return out;
      }(c, pooled));
      const std::string& want = pooled ? c.pooled : c.copying;
      // The pooled reader takes no caller buffer, so the case with a 100-byte one is not compared
      // for it.
      if (want == "*") {
        EXPECT_FALSE(got.empty());
      } else if (!(pooled && c.buf < 259)) {
        EXPECT_EQ(got, want) << testing::PrintToString(c.wire) << (pooled ? " pooled" : " copying");
      }
    }
  }
}

// A datagram with no address to go to is refused before anything is written.
TEST(TrojanTest, WriteToWithoutAnAddressSendsNothing) {
  IoThreads io;
  auto got = io.Run([]() -> network::awaitable<std::string> {
    auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
    auto pc = NewPacketConn(a);
    const uint8_t payload[3] = {1, 2, 3};
    auto w = co_await pc->WriteTo(payload, nullptr);
    EXPECT_EQ(w.n, 0u);
    // Lets the read below finish with 0 bytes; anything WriteTo had sent would show up in r.n.
    a->CloseWrite();
    uint8_t buf[16];
    auto r = co_await b->Read(buf);
    EXPECT_EQ(r.n, 0u);
    a->Close();
    b->Close();
    co_return w.err ? w.err.Text() : "";
  }());
  EXPECT_EQ(got, "address is invalid");
}

}  // namespace
}  // namespace core::trojan
