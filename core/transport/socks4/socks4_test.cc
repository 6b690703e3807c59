/*
 * Runs the server handshake against scripted requests over an in-memory pipe. Handshake starts a
 * peer that sends the request and collects the reply, runs the server side to its end, closes it
 * and returns both the result and the bytes written. The cases cover plain addresses, host names,
 * refusals, and the limits on lengths and on the marker range.
 */
#include "core/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "core/common/net/deadline/pipe.h"
#include "core/common/network/testing.h"

namespace core::socks4 {
namespace {
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::IoThreads;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Both parameters are taken by value, because the coroutine may still run after the caller's
// temporaries are gone. The result of the write is ignored, so a server that stops reading early
// does not fail the test here.
awaitable<std::vector<uint8_t>> Peer(ConnPtr c, std::vector<uint8_t> send) {
  co_await c->Write(send);
  std::vector<uint8_t> got;
  uint8_t buf[64];
  for (;;) {
    IOResult r = co_await c->Read(buf);
    // Appended before the error check, so bytes that arrive together with an error are kept.
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) break;
  }
  co_return got;
}

struct Run {
  ServerResult res;
  std::vector<uint8_t> written;
};

Run Handshake(std::string request, auth::AuthenticatorPtr a = nullptr) {
  IoThreads io;
  auto [client, server] = deadline::Pipe();
  auto peer = io.Start(Peer(client, B(request)));
  ServerResult res = io.Run(ServerHandshake(server, a));
  // Ends the peer's read loop; without it the get() below would wait forever.
  server->Close();
  return {res, peer.get()};
}

TEST(Socks4Test, ConnectToIP) {
  // The explicit length is needed because the request contains zero bytes. The port bytes 00 50
  // are 80.
  auto r = Handshake(std::string("\x04\x01\x00\x50\x01\x02\x03\x04\x00", 9));
  EXPECT_FALSE(r.res.err);
  EXPECT_EQ(r.res.addr, "1.2.3.4:80");
  EXPECT_EQ(r.res.user, "");
  EXPECT_EQ(r.written, B(std::string("\x00\x5A\x00\x50\x01\x02\x03\x04", 8)));
}

TEST(Socks4Test, Socks4aHostNames) {
  struct Case {
    std::string request;
    std::string addr;
    std::string user;
  } cases[] = {
      {std::string("\x04\x01\x01\xBB\x00\x00\x00\x01me\x00" "example.com\x00", 23), "example.com:443", "me"},
      {std::string("\x04\x01\x01\xBB\x00\x00\x00\x01me\x00\x00", 12), "0.0.0.1:443", "me"},
      // 0.0.0.0 is no marker: nothing more is read.
      {std::string("\x04\x01\x01\xBB\x00\x00\x00\x00\x00", 9), "0.0.0.0:443", ""},
  };
  for (const auto& c : cases) {
    auto r = Handshake(c.request);
    EXPECT_FALSE(r.res.err) << c.addr;
    EXPECT_EQ(r.res.addr, c.addr);
    EXPECT_EQ(r.res.user, c.user);
    // The reply is 0 and 0x5A = 90 (granted), followed by the request's own port and address, its
    // bytes 2 to 7.
    EXPECT_EQ(r.written, B(std::string("\x00\x5A", 2) + c.request.substr(2, 6)));
  }
}

class Nobody : public auth::Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return false; }
  std::vector<std::string> Users() const override { return {}; }
};

TEST(Socks4Test, Errors) {
  auto nobody = std::make_shared<Nobody>();
  auto refused = Handshake(std::string("\x04\x01\x00\x50\x01\x02\x03\x04me\x00", 11), nobody);
  EXPECT_EQ(refused.res.err.Text(), "request rejected because the client program and identd report different user-ids");
  // Address and user are filled in even when the request is refused.
  EXPECT_EQ(refused.res.addr, "1.2.3.4:80");
  EXPECT_EQ(refused.res.user, "me");
  EXPECT_EQ(refused.written, B(std::string("\x00\x5D\x00\x50\x01\x02\x03\x04", 8)));

  auto v5 = Handshake(std::string("\x05\x01\x00\x50\x01\x02\x03\x04\x00", 9));
  EXPECT_EQ(v5.res.err.Text(), "version code mismatched");
  EXPECT_TRUE(v5.written.empty());
  auto bind = Handshake(std::string("\x04\x02\x00\x50\x01\x02\x03\x04\x00", 9));
  EXPECT_EQ(bind.res.err.Text(), "command not supported");
  EXPECT_EQ(bind.res.command, 2);
  EXPECT_TRUE(bind.written.empty());

  // A SOCKS4a name that cannot be an address is refused with 93, nothing granted.
  std::string head4a("\x04\x01\x01\xBB\x00\x00\x00\x01\x00", 9);
  // 256 bytes still pass readUntilNull, so it is the address check that refuses this name and a
  // reply is sent; 255 is the longest name accepted.
  auto bad = Handshake(head4a + std::string(256, 'a') + std::string(1, '\0'));
  EXPECT_EQ(bad.res.err.Text(), "request rejected because the SOCKS4a host name is unusable");
  EXPECT_EQ(bad.written, B(std::string("\x00\x5D\x01\xBB\x00\x00\x00\x01", 8)));
  auto name255 = Handshake(head4a + std::string(255, 'a') + std::string(1, '\0'));
  EXPECT_FALSE(name255.res.err);
  EXPECT_EQ(name255.written, B(std::string("\x00\x5A\x01\xBB\x00\x00\x00\x01", 8)));

  // Stops before the user id, so ids of different lengths can be appended.
  std::string head("\x04\x01\x00\x50\x01\x02\x03\x04", 8);
  auto id256 = Handshake(head + std::string(256, 'x') + std::string(1, '\0'));
  EXPECT_FALSE(id256.res.err);
  EXPECT_EQ(id256.res.user.size(), 256u);
  auto id257 = Handshake(head + std::string(257, 'x') + std::string(1, '\0'));
  EXPECT_EQ(id257.res.err.Text(), "readUntilNull: data too long");
  EXPECT_EQ(id257.res.command, 1);
}

TEST(Socks4Test, ReservedRange) {
  EXPECT_TRUE(isReservedIP(*netip::ParseAddr("0.0.0.1")));
  EXPECT_TRUE(isReservedIP(*netip::ParseAddr("0.0.0.255")));
  EXPECT_FALSE(isReservedIP(*netip::ParseAddr("0.0.0.0")));
  EXPECT_FALSE(isReservedIP(*netip::ParseAddr("0.0.1.0")));
  EXPECT_FALSE(isReservedIP(*netip::ParseAddr("::")));
}

}  // namespace
}  // namespace core::socks4
