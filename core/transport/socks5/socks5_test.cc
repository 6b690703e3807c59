/*
 * Tests the address conversions, the UDP header and both handshakes against exact wire bytes. The
 * handshake tests join two ends of an in-memory pipe: one end runs the code under test, while
 * helper tasks on the other end write scripted bytes and collect what comes back. RunServer and
 * RunClient start those tasks before the handshake and close both ends after it, which lets the
 * collecting task finish. Expected bytes are written as spaced hex, one group per field.
 */
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "core/common/net/deadline/pipe.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::socks5 {
namespace {
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::IoThreads;

// Spaces are dropped first, so they may stand anywhere for grouping. Digits are then taken in
// pairs, and a lone last digit is ignored.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
// A plain literal passed as s ends at its first zero byte. Tests whose text contains zeros
// therefore pass a std::string with an explicit length.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
// Copies the bytes so that EXPECT_EQ can compare and print them; spans have no operator==.
std::vector<uint8_t> V(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(AddrTest, ParseAddr) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
  } cases[] = {
      {"1.2.3.4:80", Hex("01 01020304 0050")},
      {"[::1]:443", Hex("04 00000000000000000000000000000001 01BB")},
      {"[::ffff:10.0.0.1]:1", Hex("01 0A000001 0001")},
      {"example.com:65535", Cat(Hex("03 0B"), "example.com") },
      {"1.2.3.4:65536", {}},
      {"1.2.3.4", {}},
      {"1.2.3.4:-1", {}},
      {"[fe80::1%eth0]:5", Cat(Hex("03 0D"), "fe80::1%eth0")},
  };
  // The names were appended as text, so the port bytes are added here: FF FF is 65535, and 00 05
  // below is 5.
  cases[3].want.push_back(0xFF);
  cases[3].want.push_back(0xFF);
  cases[7].want.push_back(0x00);
  cases[7].want.push_back(0x05);
  // Replaces the 0D of the literal by 12, the number of characters in "fe80::1%eth0".
  cases[7].want[1] = 12;
  for (const auto& c : cases) EXPECT_EQ(V(ParseAddr(c.in).Bytes()), c.want) << c.in;

  std::string host255(255, 'a');
  // 255 characters is the longest name a length byte can carry, and 1 + 1 + 255 + 2 = 259 equals
  // MaxAddrLen. One more character has to give an empty address.
  EXPECT_EQ(ParseAddr(host255 + ":1").Size(), 259u);
  std::string host256(256, 'a');
  host256 += ":1";
  EXPECT_TRUE(ParseAddr(host256).Empty());
}

TEST(AddrTest, TextsAndUDPAddr) {
  EXPECT_EQ(AddrString(Hex("03 00 0050")), ":80");
  EXPECT_EQ(AddrString(Hex("04 00000000000000000000000000000001 01BB")), "[::1]:443");
  EXPECT_EQ(AddrString(Hex("04 00000000000000000000FFFF0A000001 0035")), "10.0.0.1:53");
  EXPECT_EQ(AddrString(Hex("09 00 00")), ":");
  EXPECT_EQ(AddrUDPAddr(ParseAddr("example.com:53").Bytes()), nullptr);
  EXPECT_EQ(AddrUDPAddr(ParseAddr("1.2.3.4:53").Bytes())->String(), "1.2.3.4:53");
  auto tcp = netip::NewTCPAddr(*netip::ParseAddr("127.0.0.1"), 1080);
  // Port 1080 is 0x0438, since 4 * 256 + 56 = 1080. The same 7 bytes come back in the server
  // replies below.
  EXPECT_EQ(V(ParseAddrToSocksAddr(tcp.get()).Bytes()), Hex("01 7F000001 0438"));
  auto noIP = netip::NewUDPAddr(netip::Addr(), 53);
  // The two conversions treat an unset IP differently: this one goes through text and yields an
  // empty name, the next one yields the all-zero IPv6 address.
  EXPECT_EQ(V(ParseAddrToSocksAddr(noIP.get()).Bytes()), Hex("03 00 0035"));
  EXPECT_EQ(V(AddrFromStdAddrPort(netip::AddrPort(netip::Addr(), 7)).Bytes()),
            Hex("04 00000000000000000000000000000000 0007"));
}

TEST(AddrTest, SplitAddr) {
  EXPECT_TRUE(SplitAddr({}).empty());
  EXPECT_TRUE(SplitAddr(Hex("03")).empty());
  // Type 1 needs 7 bytes and only 4 are there. In the next check the trailing FFFF must stay
  // outside the view.
  EXPECT_TRUE(SplitAddr(Hex("01 7F0000")).empty());
  EXPECT_EQ(SplitAddr(Hex("01 7F000001 0035 FFFF")).size(), 7u);
}

TEST(UDPHeaderTest, Decode) {
  // The decoded views point into the packet, so it must outlive them.
  const auto okPacket = Hex("0000 00 01 7F000001 0035 AABB");
  auto ok = DecodeUDPPacket(okPacket);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(AddrString(ok.addr), "127.0.0.1:53");
  EXPECT_EQ(V(ok.payload), Hex("AABB"));
  struct Case {
    std::string packet;
    std::string err;
  } cases[] = {
      {"00000001", "insufficient length of packet"},
      {"0001000100", "reserved fields should be zero"},
      {"0000 01 01 7F000001 0035", "discarding fragmented payload"},
      {"0000 00 090000", "failed to read UDP header"},
  };
  // The temporary packet is gone after this statement, which is fine because only the error is
  // looked at. The cases follow the order of the checks: 4 bytes, a reserved byte of 1, fragment
  // 1, and the unknown address type 9.
  for (const auto& c : cases) EXPECT_EQ(DecodeUDPPacket(Hex(c.packet)).err.Text(), c.err) << c.packet;
  const auto badPacket = Hex("0000 00 090000");
  auto bad = DecodeUDPPacket(badPacket);
  EXPECT_TRUE(bad.addr.empty());
  // On a header error the payload is everything after the first 3 bytes, including the type byte
  // that was not understood.
  EXPECT_EQ(V(bad.payload), Hex("090000"));
  auto enc = EncodeUDPPacket(ParseAddr("1.2.3.4:53").Bytes(), Hex("FF"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, Hex("000000 01 01020304 0035 FF"));
  EXPECT_EQ(EncodeUDPPacket({}, Hex("FF")).error().Text(), "address is invalid");
}

// A pipe end that reports a TCP local address, as an accepted socket would.
class AtAddr : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Gives ServerHandshake an address it can encode, so a granted reply ends in 01 7F000001 0438.
  network::AddrPtr LocalAddr() const override { return netip::NewTCPAddr(*netip::ParseAddr("127.0.0.1"), 1080); }
};

// The peer of a handshake. The pipe is synchronous, so the peer writes its part
// in one task while another reads everything until the handshake side closes.
awaitable<bool> PeerWrite(ConnPtr c, std::vector<uint8_t> send, bool closeAfterSend) {
  // The result is not looked at, because a handshake that stops early leaves bytes unread; the
  // write then ends when the pipe is closed.
  if (!send.empty()) co_await c->Write(send);
  // A client that stops mid-request: the handshake must see the end of the stream.
  if (closeAfterSend) c->Close();
  co_return true;
}

awaitable<std::vector<uint8_t>> Peer(ConnPtr c) {
  std::vector<uint8_t> got;
  uint8_t buf[512];
  for (;;) {
    IOResult r = co_await c->Read(buf);
    // Appended before the error check, so bytes that arrive together with the end of the stream
    // are kept.
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) break;
  }
  co_return got;
}

class AliceOnly : public auth::Authenticator {
 public:
  bool Verify(std::string_view u, std::string_view p) const override { return u == "alice" && p == "secret"; }
  std::vector<std::string> Users() const override { return {"alice"}; }
};

struct ServerRun {
  ServerResult res;
  std::vector<uint8_t> written;
};

// Both helper tasks must be running before the handshake: on a synchronous pipe its reads wait for
// the writer and its writes wait for the reader. Closing the ends comes before the get calls, as
// the reader only stops on an error.
ServerRun RunServer(std::vector<uint8_t> clientBytes, auth::AuthenticatorPtr a, bool closeAfterSend = false) {
  IoThreads io;
  auto [client, server] = deadline::Pipe();
  auto writer = io.Start(PeerWrite(client, std::move(clientBytes), closeAfterSend));
  auto peer = io.Start(Peer(client));
  ConnPtr s = std::make_shared<AtAddr>(server);
  ServerResult res = io.Run(ServerHandshake(s, a));
  server->Close();
  client->Close();
  writer.get();
  return {res, peer.get()};
}

TEST(ServerHandshakeTest, ConnectWithoutAuth) {
  // The request stops after the name. Closing is what ends the wait for the two port bytes;
  // otherwise the handshake would hang.
  auto r = RunServer(Cat(Hex("05 01 00 05 01 00 03 0B"), "example.com"), nullptr, /*closeAfterSend=*/true);
  // The port is still missing: the address read fails with the bytes so far.
  EXPECT_TRUE(Is(r.res.err, ErrUnexpectedEOF) || Is(r.res.err, ErrEOF)) << r.res.err.Text();
  auto ok = RunServer(Cat(Hex("05 01 00 05 01 00 03 0B"), "example.com\x01\xBB"), nullptr);
  EXPECT_FALSE(ok.res.err) << ok.res.err.Text();
  EXPECT_EQ(ok.res.target.String(), "example.com:443");
  EXPECT_EQ(ok.res.command, CmdConnect);
  EXPECT_EQ(ok.res.user, "");
  EXPECT_EQ(ok.written, Hex("0500 050000 01 7F000001 0438"));
}

TEST(ServerHandshakeTest, UserPassOnPortWithoutUsersReportsNoUser) {
  // The explicit 13 counts 3 bytes of password field (length 2 and "pw") and 10 of request, which
  // contains zeros. The server answers 0502 and then 0100 although no authenticator was given.
  auto r = RunServer(Cat(Cat(Hex("05 01 02 01 03"), "bob"), std::string("\x02pw\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 13)), nullptr);
  EXPECT_FALSE(r.res.err) << r.res.err.Text();
  EXPECT_EQ(r.written, Hex("0502 0100 050000 01 7F000001 0438"));
  EXPECT_EQ(r.res.target.String(), "1.2.3.4:80");
  EXPECT_EQ(r.res.user, "");  // nobody checked "bob"
}

TEST(ServerHandshakeTest, CheckedUserIsReported) {
  auto users = std::make_shared<AliceOnly>();
  auto ok = RunServer(Cat(Hex("05 01 02 01 05"), std::string("alice\x06secret\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 22)), users);
  EXPECT_FALSE(ok.res.err) << ok.res.err.Text();
  EXPECT_EQ(ok.res.user, "alice");
  auto bad = RunServer(Cat(Hex("05 01 02 01 05"), "alice\x05wrong"), users);
  // Checked by identity as well as by text, since callers are meant to compare against ErrAuth.
  // The bytes 0101 are the login refusal, and no request is read after it.
  EXPECT_TRUE(Is(bad.res.err, ErrAuth));
  EXPECT_EQ(bad.res.err.Text(), "auth failed");
  EXPECT_EQ(bad.written, Hex("0502 0101"));
}

TEST(ServerHandshakeTest, AuthenticatorOverridesOfferedMethods) {
  auto users = std::make_shared<AliceOnly>();
  // The client offers only method 0, yet the server still answers 0502. It then takes 01 00 as a
  // login with a name of length 0 and refuses it.
  auto r = RunServer(Hex("05 01 00 01 00"), users);
  EXPECT_EQ(r.written, Hex("0502 0101"));
  EXPECT_TRUE(Is(r.res.err, ErrAuth));
  auto zeroPass = RunServer(Cat(Hex("05 01 02 01 05"), std::string("alice\x00", 6)), users);
  EXPECT_TRUE(Is(zeroPass.res.err, ErrAuth));
  // The name is already in the result when the empty password is refused.
  EXPECT_EQ(zeroPass.res.user, "alice");
}

// A reload drops the caller's authenticator while a slow client holds the
// handshake open: the handshake still holds it, and the check still runs.
TEST(ServerHandshakeTest, HoldsTheAuthenticatorWhileTheClientIsSlow) {
  IoThreads io;
  auto [client, server] = deadline::Pipe();
  auto users = std::make_shared<AliceOnly>();
  std::weak_ptr<AliceOnly> watch = users;
  ConnPtr s = std::make_shared<AtAddr>(server);
  // The only strong reference is moved in, so from here on the weak pointer shows whether the
  // handshake itself keeps the object alive.
  auto hs = io.Start(ServerHandshake(s, std::move(users)));
  EXPECT_FALSE(io.Run(network::testing::WriteStr(client, std::string("\x05\x01\x02", 3))).err);
  uint8_t method[2];
  // Reading the method choice proves that the handshake has got past the greeting, so the check
  // below happens in the middle of the login.
  EXPECT_FALSE(io.Run(network::ReadFull(*client, method)).err);  // 05 02: now it waits for the user
  EXPECT_FALSE(watch.expired());
  auto writer = io.Start(PeerWrite(client, Cat(Hex("01 05"), std::string("alice\x06secret\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 22)), false));
  auto peer = io.Start(Peer(client));
  ServerResult res = hs.get();
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.user, "alice");
  EXPECT_TRUE(watch.expired());  // let go once the handshake is done
  server->Close();
  client->Close();
  writer.get();
  // The 0502 was consumed above, so the collected bytes start with the login answer.
  EXPECT_EQ(peer.get(), Hex("0100 050000 01 7F000001 0438"));
}

// UDP ASSOCIATE: the client is told to send its datagrams to the address of
// the stream it is connected to.
TEST(ServerHandshakeTest, UdpAssociateRepliesWithTheLocalAddress) {
  auto r = RunServer(Hex("05 01 00 05 03 00 01 00000000 0000"), nullptr);
  EXPECT_FALSE(r.res.err) << r.res.err.Text();
  EXPECT_EQ(r.res.command, CmdUDPAssociate);
  EXPECT_EQ(r.res.target.String(), "0.0.0.0:0");
  EXPECT_EQ(r.written, Hex("0500 050000 01 7F000001 0438"));
}

TEST(ServerHandshakeTest, BindIsRefusedSilently) {
  auto r = RunServer(Hex("05 01 00 05 02 00 01 01020304 0050"), nullptr);
  // The code is 7, ErrCommandNotSupported. Only the method choice 0500 was written, so the client
  // sees no reply to its request.
  EXPECT_EQ(ErrorCode(r.res.err), std::optional<uint8_t>(7));
  EXPECT_EQ(r.res.err.Text(), "SOCKS error: 7");
  EXPECT_EQ(r.res.command, CmdBind);
  EXPECT_EQ(r.written, Hex("0500"));
}

TEST(ServerHandshakeTest, AddressErrors) {
  auto r = RunServer(Hex("05 01 00 05 01 00 05"), nullptr);
  EXPECT_EQ(r.res.err.Text(), "SOCKS error: 8");
  // A stream without a usable local address cannot be answered.
  IoThreads io;
  // Set up by hand because RunServer would wrap the server end in AtAddr; here the bare pipe end
  // has to supply the local address.
  auto [client, server] = deadline::Pipe();
  auto writer = io.Start(PeerWrite(client, Hex("05 01 00 05 01 00 01 01020304 0050"), false));
  auto peer = io.Start(Peer(client));
  ServerResult res = io.Run(ServerHandshake(server, nullptr));
  server->Close();
  client->Close();
  writer.get();
  EXPECT_EQ(res.err.Text(), "SOCKS error: 8");
  EXPECT_EQ(peer.get(), Hex("0500"));
}

TEST(ReadAddrTest, BufferAndType) {
  IoThreads io;
  auto [a, b] = deadline::Pipe();
  // One byte short of MaxAddrLen. No writer is running yet, so this returns only because the size
  // is checked before reading, and the pipe can be used again afterwards.
  std::vector<uint8_t> small(258);
  auto r = io.Run(ReadAddr(*b, small));
  EXPECT_TRUE(Is(r.err, network::ErrShortBuffer));
  // The lambda captures nothing and takes the connection as a parameter, which is kept in the
  // coroutine frame. A capture would dangle, as the lambda object dies at the end of this
  // statement.
  auto peer = io.Start([](ConnPtr c) -> awaitable<IOResult> {
    co_return co_await c->Write(Hex("05"));
  }(a));
  std::vector<uint8_t> big(259);
  auto bad = io.Run(ReadAddr(*b, big));
  EXPECT_EQ(bad.err.Text(), "SOCKS error: 8");
  EXPECT_EQ(peer.get().n, 1u);
  auto peer2 = io.Start([](ConnPtr c) -> awaitable<IOResult> {
    co_return co_await c->Write(Hex("03 01 61 0035"));
  }(a));
  auto addr = io.Run(ReadAddr0(*b));
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->String(), "a:53");
  peer2.get();
}

struct ClientRun {
  ClientResult res;
  std::vector<uint8_t> written;
};

ClientRun RunClient(std::vector<uint8_t> serverBytes, std::optional<User> user) {
  IoThreads io;
  auto [client, server] = deadline::Pipe();
  auto writer = io.Start(PeerWrite(server, std::move(serverBytes), false));
  auto peer = io.Start(Peer(server));
  ClientResult res = io.Run(ClientHandshake(client, ParseAddr("1.2.3.4:80"), CmdConnect, user));
  client->Close();
  server->Close();
  writer.get();
  return {res, peer.get()};
}

TEST(ClientHandshakeTest, Paths) {
  auto ok = RunClient(Hex("0500 050000 01 0A000001 1F90"), std::nullopt);
  EXPECT_FALSE(ok.res.err);
  // 1F90 is 0x1F * 256 + 0x90 = 7936 + 144 = 8080.
  EXPECT_EQ(ok.res.bound.String(), "10.0.0.1:8080");
  EXPECT_EQ(ok.written, Hex("050100 050100 01 01020304 0050"));

  auto withUser = RunClient(Hex("0502 0100 050000 01 0A000001 1F90"), User{"u", "pw"});
  EXPECT_FALSE(withUser.res.err);
  EXPECT_EQ(withUser.written, Cat(Hex("050102 01 01"), std::string("u\x02pw\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 14)));

  // Credentials offered, the server chooses no authentication: go on.
  auto noAuth = RunClient(Hex("0500 050000 01 0A000001 1F90"), User{"u", "pw"});
  EXPECT_FALSE(noAuth.res.err);
}

TEST(ClientHandshakeTest, Errors) {
  struct Case {
    std::string server;
    bool withUser;
    std::string err;
  } cases[] = {
      {"0502", false, "auth failed"},
      {"0402", false, "SOCKS version error"},
      {"05FF", false, "SOCKS need auth"},
      {"0502 0101", true, "rejected username/password"},
      {"0500 050500 01 00000000 0000", false, "SOCKS error: 5"},  // connection refused
      {"0500 050200", false, "SOCKS error: 2"},
  };
  // A user is passed only where the script has to get past method 2. The last case sends no
  // address after code 2, so it also shows that the code is checked before the address is read.
  for (const auto& c : cases) {
    auto r = RunClient(Hex(c.server), c.withUser ? std::optional<User>(User{"u", "p"}) : std::nullopt);
    EXPECT_EQ(r.res.err.Text(), c.err) << c.server;
  }
}

TEST(ClientHandshakeTest, OverlongCredentialsWriteNothing) {
  for (auto user : {User{std::string(256, 'u'), "p"}, User{"u", std::string(256, 'p')}}) {
    auto r = RunClient({}, user);
    EXPECT_TRUE(r.res.err);
    EXPECT_NE(r.res.err.Text().find("too long"), std::string_view::npos);
    // The lengths are checked before the greeting, so not even its 3 bytes may show up here.
    EXPECT_TRUE(r.written.empty());
  }
  // 255 is the largest length that fits, for both fields at once, and must still be accepted.
  auto max = RunClient(Hex("0502 0100 050000 01 0A000001 1F90"), User{std::string(255, 'u'), std::string(255, 'p')});
  EXPECT_FALSE(max.res.err);
}

}  // namespace
}  // namespace core::socks5
