// The VLESS client's bytes: request headers for each command and address type,
// the addons, the lazy stream's first write and read, and the UDP framing.
#include "core/transport/vless/vless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/vless/encryption/common.h"
#include "core/transport/vless/vision/vision.h"

namespace core::vless {
namespace {

// The id is A0, A1 and so on to AF: sixteen different bytes, so a shifted or reordered id shows up
// in a comparison.
UUID TestID() {
  UUID id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Builds the expected start of a request by hand, independently of EncodeRequest: version, id,
// addons length, addons. Without addons that is 1 + 16 + 1 = 18 bytes, and the command follows at
// index 18.
std::vector<uint8_t> Head(const std::vector<uint8_t>& addons) {
  std::vector<uint8_t> out{0};
  const UUID id = TestID();
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  return out;
}

TEST(Vless, RequestBytes) {
  Addons vision;
  vision.set_flow(std::string(kXRV));
  // The protobuf form of a message with one string field: 0x0A tags field 1 as length-delimited
  // and 0x10 is 16, the length of the flow name appended next.
  std::vector<uint8_t> visionBytes = Bytes({0x0A, 0x10});
  visionBytes.insert(visionBytes.end(), kXRV.begin(), kXRV.end());
  const std::string name = "example.lan";  // 11 characters
  DstAddr domain{true, kAtypDomain, {}, 53, false};
  // A name carries its own length byte inside Addr, since EncodeRequest copies Addr as it is and
  // adds no length for it.
  domain.Addr.push_back(static_cast<uint8_t>(name.size()));
  domain.Addr.insert(domain.Addr.end(), name.begin(), name.end());
  // Each tail starts at the command. The mux case also sets UDP and a full address, yet expects
  // the single byte 3, which pins both the precedence of Mux and the omission of the address.
  // Ports are big-endian: 443 is 0x01 0xBB, 53 is 0x00 0x35, 80 is 0x00 0x50.
  struct Case {
    std::string what;
    const Addons* addons;
    DstAddr dst;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> tail;  // after the id and the addons
  } cases[] = {
      {"tcp to 192.0.2.1:443", nullptr, {false, kAtypIPv4, Bytes({192, 0, 2, 1}), 443, false}, Bytes({'h', 'i'}),
       Bytes({1, 0x01, 0xBB, 1, 0xC0, 0x00, 0x02, 0x01, 'h', 'i'})},
      {"mux: the command alone", nullptr, {true, kAtypIPv4, Bytes({192, 0, 2, 1}), 443, true}, {}, Bytes({3})},
      {"udp to an 11-character name", nullptr, domain, {}, [&] {
         auto t = Bytes({2, 0x00, 0x35, 2, 11});
         t.insert(t.end(), name.begin(), name.end());
         return t;
       }()},
      {"ipv6", nullptr, {false, kAtypIPv6, std::vector<uint8_t>(16, 0x20), 80, false}, {}, [] {
         auto t = Bytes({1, 0x00, 0x50, 3});
         t.insert(t.end(), 16, 0x20);
         return t;
       }()},
  };
  for (const auto& c : cases) {
    auto got = EncodeRequest(TestID(), c.addons, c.dst, c.payload);
    ASSERT_TRUE(got) << c.what;
    std::vector<uint8_t> want = Head({});
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*got, want) << c.what;
  }
  auto withFlow = EncodeRequest(TestID(), &vision, {false, kAtypIPv4, Bytes({192, 0, 2, 1}), 443, false}, {});
  ASSERT_TRUE(withFlow);
  std::vector<uint8_t> want = Head(visionBytes);
  // Index 17 follows the version and the 16 id bytes, so it is the addons length: 2 bytes of tag
  // and length plus 16 of flow name make 18.
  ASSERT_EQ(want[17], 18);
  auto t = Bytes({1, 0x01, 0xBB, 1, 0xC0, 0x00, 0x02, 0x01});
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(*withFlow, want);
  // The message reads back, and registers under its file name.
  Addons back;
  ASSERT_TRUE(back.ParseFromArray(visionBytes.data(), static_cast<int>(visionBytes.size())));
  EXPECT_EQ(back.flow(), kXRV);
  EXPECT_EQ(Addons::descriptor()->file()->name(), "transport/vless/config.proto");
}

// The lazy stream: nothing leaves before the first write; a zero-byte first
// write sends the header alone and reports 0; the response header is consumed
// by the first read; a response not starting with 0 fails.
TEST(Vless, LazyStream) {
  // The second response declares three bytes of addons, so x, y and z must be skipped and only
  // "ok" may reach the caller. The third has version 1 and must fail before its payload is looked
  // at.
  struct Case {
    std::vector<uint8_t> response;
    std::string want;  // what the first read gives, or its error
  } cases[] = {
      {Bytes({0, 0, 'o', 'k'}), "ok"},
      {Bytes({0, 3, 'x', 'y', 'z', 'o', 'k'}), "ok"},
      {Bytes({1, 0, 'o', 'k'}), "unexpected response version"},
  };
  for (const auto& c : cases) {
    // The response is a parameter and not a capture, so the coroutine frame owns its copy across
    // suspensions. Each failed check appends a bracketed tag to the result, so a mismatch names
    // the step that went wrong.
    std::string got = runtime::RunSync([](std::vector<uint8_t> response) -> network::awaitable<std::string> {
      auto [a, b] = co_await network::testing::TcpPair(runtime::GetExecutor());
      Client client(TestID(), std::nullopt);
      auto conn = client.StreamConn(a, {false, kAtypIPv4, Bytes({192, 0, 2, 1}), 443, false});
      if (!conn) co_return "no stream";
      std::string out;
      if (!(*conn)->NeedHandshake()) out += "[eager]";
      // An empty payload still goes through EncodeRequest, so the 26 header bytes leave while the
      // reported count stays 0.
      auto w = co_await (*conn)->Write({});
      if (w.err || w.n != 0) out += "[write]";
      if ((*conn)->NeedHandshake() || !(*conn)->WriterReplaceable()) out += "[flags]";
      std::vector<uint8_t> head(26);  // 22 + the 4 address bytes
      auto r = co_await network::ReadFull(*b, head);
      if (r.err || head != EncodeRequest(TestID(), nullptr, {false, kAtypIPv4, Bytes({192, 0, 2, 1}), 443, false}, {}).value()) {
        out += "[header]";
      }
      // Header and payload are sent in one write, so they may arrive together; the read must still
      // separate them by the declared lengths.
      co_await b->Write(response);
      std::vector<uint8_t> buf(16);
      auto got = co_await (*conn)->Read(buf);
      if (got.err) {
        out += std::string(got.err.Text());
        // The stream stays failed: the bytes after a bad header are no response.
        const std::vector<uint8_t> more = Bytes({0, 0, 'x'});
        co_await b->Write(more);
        auto again = co_await (*conn)->Read(buf);
        if (!again.err) out += "[read again]";
      } else {
        out += std::string(buf.begin(), buf.begin() + static_cast<long>(got.n));
        if (!(*conn)->ReaderReplaceable()) out += "[reader]";
      }
      a->Close();
      b->Close();
      co_return out;
    }(c.response));
    EXPECT_EQ(got, c.want);
  }
  Addons vision;
  vision.set_flow(std::string(kXRV));
  Client withVision(TestID(), vision);
  auto [plainA, plainB] = runtime::RunSync(network::testing::TcpPair(runtime::GetExecutor()));
  // Vision looks for a carrier it knows beneath the connection; a bare TCP socket has none, so
  // StreamConn returns the error instead of a stream.
  auto refused = withVision.StreamConn(plainA, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  // The same socket wrapped in an encryption connection does count as a carrier. Only construction
  // is checked here, and nothing is read or written through the wrapped stream.
  auto carrier = std::make_shared<encryption::CommonConn>(plainA, true);
  auto wrapped = withVision.StreamConn(carrier, {});
  ASSERT_TRUE(wrapped);
  EXPECT_NE(dynamic_cast<vision::Conn*>(wrapped->get()), nullptr);
  EXPECT_TRUE((*wrapped)->NeedHandshake());
  plainA->Close();
  plainB->Close();
}

// Datagrams: length and payload each way; a datagram longer than the buffer
// gives "short buffer" and every later read fails as well.
TEST(Vless, Packets) {
  std::string got = runtime::RunSync([]() -> network::awaitable<std::string> {
    auto [a, b] = co_await network::testing::TcpPair(runtime::GetExecutor());
    // The remote address may be null in this test: ReadFrom only hands it back with the data, and
    // WriteTo ignores its address argument.
    PacketConn pc(a, nullptr);
    std::string out;
    const uint8_t five[] = {'h', 'e', 'l', 'l', 'o'};
    co_await pc.WriteTo(five, nullptr);
    // Seven bytes: the two-byte length 0, 5 and then the five letters.
    std::vector<uint8_t> wire(7);
    co_await network::ReadFull(*b, wire);
    if (wire != Bytes({0, 5, 'h', 'e', 'l', 'l', 'o'})) out += "[wire]";
    // Three datagrams in one write: two bytes, twenty bytes, one byte. With the ten-byte buffer
    // below the first fits. The second announces 20, so ReadFrom fails after taking only its
    // length and leaves the twenty z on the stream. The third call must return the stored error,
    // since it would otherwise take two of those z as a length of 0x7A7A, or 31354.
    std::vector<uint8_t> in = Bytes({0, 2, 'o', 'k', 0, 20});
    in.insert(in.end(), 20, 'z');
    in.insert(in.end(), {0, 1, 'q'});
    co_await b->Write(in);
    std::vector<uint8_t> buf(10);
    auto r1 = co_await pc.ReadFrom(buf);
    // Only the first r1.n bytes of the buffer belong to the datagram, here two of ten.
    out += std::string(buf.begin(), buf.begin() + static_cast<long>(r1.n));
    auto r2 = co_await pc.ReadFrom(buf);
    out += " " + std::string(r2.err.Text());
    auto r3 = co_await pc.ReadFrom(buf);
    out += " " + std::string(r3.err.Text());
    a->Close();
    b->Close();
    co_return out;
  }());
  EXPECT_EQ(got, "ok short buffer short buffer");
}

}  // namespace
}  // namespace core::vless
