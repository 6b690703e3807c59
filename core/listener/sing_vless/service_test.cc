// The VLESS request service: the header's refusals with their texts, the
// user and flow checks, and the bytes the server side puts on the wire.
#include "core/listener/sing_vless/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/utils.h"

namespace core::listener::sing_vless {
namespace {

namespace lt = network::testing;
using network::awaitable;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBob = "1f0c1c4e-2b7a-4f0e-9d67-2f8a1c3d5e6f";

// Records what it is handed; a stream gets 5 bytes and then 3, a UDP flow
// one 3-byte reply.
class Recorder final : public vmess::Handler {
 public:
  // A context without a library user leaves the field empty, so a value from an earlier connection
  // on the same Recorder is not mistaken for this one's.
  awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, sing::InboundContext metadata) override {
    const std::string* u = ctx.Value(sing::kLibraryUser);
    user = u ? *u : "";
    dest = metadata.Destination;
    called = "tcp";
    // Two separate writes, so the test can see that the reply header goes out with the first and
    // is not repeated before the second.
    co_await conn->Write(network::testing::Bytes("hello"));
    co_await conn->Write(network::testing::Bytes("abc"));
    conn->Close();
    co_return Error();
  }
  awaitable<Error> NewPacketConnection(Context ctx, sing::PacketConnPtr conn, sing::InboundContext metadata) override {
    const std::string* u = ctx.Value(sing::kLibraryUser);
    user = u ? *u : "";
    dest = metadata.Destination;
    called = "udp";
    // 64 bytes hold the 4-byte "ping" of UDPBytes but not the 100-byte datagram of
    // DatagramPastTheBufferIsShortBuffer, which takes the error branch.
    buf::Buffer in = buf::Buffer::NewSize(64);
    auto r = co_await conn->ReadPacket(in);
    if (r.err) {
      errors = r.err.Text();
      // A failed flow stays failed: the next read is no datagram either.
      buf::Buffer again = buf::Buffer::NewSize(1024);
      // Both texts are joined with "|" so that one string shows the two failures in order. The
      // second buffer has room for the whole datagram, so an error here cannot come from its size.
      errors += "|" + std::string((co_await conn->ReadPacket(again)).err.Text());
      again.Release();
    } else {
      received = std::string(reinterpret_cast<const char*>(in.Bytes().data()), in.Len());
      buf::Buffer b = buf::Buffer::NewSize(16);
      b.Write(network::testing::Bytes("xyz"));
      // The reply goes to the address the datagram was read with. The buffer is moved into the
      // call, which leaves just `in` to release here.
      co_await conn->WritePacket(std::move(b), r.destination);
    }
    in.Release();
    conn->Close();
    co_return Error();
  }
  std::string called, user, received, errors;
  network::Socksaddr dest;
};

// Builds a request in wire order: version 0, 16 id bytes, the addons length, the addons, the
// command and the destination. With an empty flow the length byte is at index 17 and the command
// at 18, which the bad-addons case relies on.
std::vector<uint8_t> Header(std::string_view uuid, std::string_view flow, uint8_t command,
                            std::vector<uint8_t> destination) {
  std::vector<uint8_t> out{0};
  // UUIDMap also accepts text that is not a UUID, such as "carol's password"; Serve gives the
  // service the same text, so both sides arrive at the same id.
  const auto id = utils::UUIDMap(uuid).Bytes();
  out.insert(out.end(), id.begin(), id.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    vless::Addons a;
    a.set_flow(std::string(flow));
    const std::string enc = a.SerializeAsString();
    out.push_back(static_cast<uint8_t>(enc.size()));
    out.insert(out.end(), enc.begin(), enc.end());
  }
  out.push_back(command);
  out.insert(out.end(), destination.begin(), destination.end());
  return out;
}

// Builds the destination part for a name: the port high byte first, family 2, the name's length in
// one byte, then the name. Port 443 gives 0x01 0xBB, port 80 gives 0 80, and "a.test" is preceded
// by 6.
std::vector<uint8_t> Domain(std::string_view name, uint16_t port) {
  std::vector<uint8_t> d{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF), 2,
                         static_cast<uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

struct Outcome {
  std::string err;
  std::vector<uint8_t> back;  // what the client read until the end
};

// Serves request (then payload) through a fresh service with alice (no flow),
// bob ("xtls-rprx-vision") and carol (flow "x").
Outcome Serve(Recorder& rec, std::vector<uint8_t> request, std::vector<uint8_t> payload = {}) {
  lt::IoThreads io;
  // The deleter does nothing because the Recorder belongs to the calling test, which reads its
  // fields after Serve returns.
  auto handler = std::shared_ptr<vmess::Handler>(&rec, [](vmess::Handler*) {});
  return io.Run([&]() -> awaitable<Outcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = co_await lt::TcpPair(ex);
    Service service(handler);
    service.UpdateUsers({"alice", "bob", "carol"},
                        {std::string(kAlice), std::string(kBob), "carol's password"}, {"", "xtls-rprx-vision", "x"});
    request.insert(request.end(), payload.begin(), payload.end());
    co_await client->Write(request);
    // Ends the request while leaving the read side open: a cut header then meets the end of input
    // instead of waiting for more, and the client can still collect the reply.
    client->CloseWrite();
    Outcome o;
    // Named: a temporary in a co_await is destroyed twice by g++ 12.
    Context ctx = Background();
    sing::InboundContext md;
    Error e = co_await service.NewConnection(ctx, server, md);
    if (e) o.err = e.Text();
    // Closing the server end here, also after a refusal, is what lets the read loop below come to
    // an end.
    server->Close();
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto r = co_await client->Read(buf);
      // The bytes are appended before the error is looked at, so data delivered together with the
      // end is kept.
      o.back.insert(o.back.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
      if (r.err) break;
    }
    client->Close();
    co_return o;
  }());
}

TEST(VlessService, Refusals) {
  std::vector<uint8_t> versionOne = Header(kAlice, "", 1, Domain("a.test", 80));
  versionOne[0] = 1;
  struct Case {
    std::string what;
    std::vector<uint8_t> request;
    std::string err;
  } cases[] = {
      {"version 1", versionOne, "unknown version: 1"},
      {"unknown user", Header("00000000-0000-0000-0000-0000000000ff", "", 1, Domain("a.test", 80)),
       "unknown UUID: 00000000-0000-0000-0000-0000000000ff"},
      {"vision asked of a user without flow", Header(kAlice, "xtls-rprx-vision", 1, Domain("a.test", 80)),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"another flow than the user's", Header(kBob, "x", 1, Domain("a.test", 80)),
       "flow mismatch: expected xtls-rprx-vision, but got x"},
      {"a flow that is not vision", Header("carol's password", "x", 1, Domain("a.test", 80)), "unknown flow: x"},
      // Vision needs a TLS 1.3 or VLESS encryption carrier beneath the stream: this one is plain.
      {"udp with vision", Header(kBob, "xtls-rprx-vision", 2, Domain("a.test", 53)),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {"vision over tcp", Header(kBob, "xtls-rprx-vision", 1, Domain("a.test", 80)),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {"command 4", Header(kAlice, "", 4, Domain("a.test", 80)), "unknown command: 4"},
      {"address family 9", Header(kAlice, "", 1, {0, 80, 9}), "unknown address family: 9"},
      {"cut ipv4 address", Header(kAlice, "", 1, {0, 80, 1, 10, 0}), "read ipv4 address: unexpected EOF"},
      {"cut name", Header(kAlice, "", 1, {0, 80, 2, 9, 'a', 'b'}), "read fqdn: unexpected EOF"},
      {"cut ipv6 address", Header(kAlice, "", 1, {0, 80, 3, 0xfe, 0x80}), "read ipv6 address: unexpected EOF"},
      {"cut user id", {0, 1, 2, 3}, "unexpected EOF"},
      {"addons that do not decode", [] {
         auto h = Header(kAlice, "", 1, Domain("a.test", 80));
         h[17] = 2;  // addons length 2: a field 1 of length 9 that is not there
         // 0x0A is the protobuf tag of field 1 with wire type 2 (1 << 3 | 2). Inserting at 18 puts
         // the two bytes between the length and the command, as the length of 2 announces.
         h.insert(h.begin() + 18, {0x0A, 0x09});
         return h;
       }(),
       "vless: bad addons"},
  };
  for (const Case& c : cases) {
    // A new Recorder for each case keeps `called` from carrying over; empty afterwards, it shows
    // that the refusal came before the handler was reached.
    Recorder rec;
    Outcome o = Serve(rec, c.request);
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_TRUE(rec.called.empty()) << c.what;
    EXPECT_TRUE(o.back.empty()) << c.what << ": the client got a reply";
  }
}

TEST(VlessService, StreamBytesAndUser) {
  Recorder rec;
  // A user without flow may ask for none; bob (vision) may too.
  for (std::string_view user : {kAlice, kBob}) {
    // One Recorder can serve both users, since NewConnection overwrites the fields compared here.
    // It does not read the payload "hi".
    Outcome o = Serve(rec, Header(user, "", 1, Domain("example.com", 443)), {'h', 'i'});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec.called, "tcp");
    EXPECT_EQ(rec.dest.fqdn, "example.com");
    EXPECT_EQ(rec.dest.port, 443);
    EXPECT_EQ(rec.user, user == kAlice ? "alice" : "bob");
    // 00 00 and the first write's 5 bytes, then the second write alone.
    const std::vector<uint8_t> want{0, 0, 'h', 'e', 'l', 'l', 'o', 'a', 'b', 'c'};
    EXPECT_EQ(o.back, want);
  }
  Outcome v4 = Serve(rec, Header(kAlice, "", 1, {0x01, 0xBB, 1, 192, 0, 2, 1}));
  EXPECT_EQ(v4.err, "");
  EXPECT_EQ(rec.dest.addr.String(), "192.0.2.1");
}

TEST(VlessService, UDPBytes) {
  Recorder rec;
  // A datagram carries a two-byte length, high byte first: 0 4 and then "ping".
  Outcome o = Serve(rec, Header(kAlice, "", 2, Domain("dns.lan", 53)), {0, 4, 'p', 'i', 'n', 'g'});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rec.called, "udp");
  EXPECT_EQ(rec.received, "ping");
  EXPECT_EQ(rec.dest.fqdn, "dns.lan");
  EXPECT_EQ(rec.dest.port, 53);
  // 0 0 is the reply header, 0 3 the length of the datagram, then comes "xyz".
  const std::vector<uint8_t> want{0, 0, 0, 3, 'x', 'y', 'z'};
  EXPECT_EQ(o.back, want);
}

TEST(VlessService, DatagramPastTheBufferIsShortBuffer) {
  Recorder rec;
  // Its bytes begin like a datagram of their own: read as one, it would be
  // "hello".
  std::vector<uint8_t> big{0, 100, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  // Two length bytes plus the 100 payload bytes they announce make 102, so the datagram is
  // complete and the failure comes from its size, not from missing data.
  big.resize(102, 'q');
  Outcome o = Serve(rec, Header(kAlice, "", 2, Domain("dns.lan", 53)), big);
  EXPECT_EQ(rec.called, "udp");
  EXPECT_EQ(rec.received, "");  // 100 bytes into a 64-byte buffer: nothing read
  EXPECT_EQ(rec.errors, "short buffer|short buffer");
  EXPECT_TRUE(o.back.empty());
}

TEST(VlessService, LaterUserWins) {
  Service s(nullptr);
  // Both names share one id; the entry that comes later in the lists has to replace the earlier
  // one.
  s.UpdateUsers({"first", "second"}, {std::string(kAlice), std::string(kAlice)}, {"", ""});
  EXPECT_EQ(s.UserOf(utils::UUIDMap(kAlice).Bytes()).value_or(""), "second");
  EXPECT_FALSE(s.UserOf(utils::UUIDMap(kBob).Bytes()));
  EXPECT_EQ(UUIDText(utils::UUIDMap(kAlice).Bytes()), kAlice);
}

}  // namespace
}  // namespace core::listener::sing_vless
