/*
 * Tests of the Shadowsocks URL parser and of the server behind Listener::New, run against real
 * loopback sockets. The server tests build a config record with Record, change only what the case
 * needs and open a Listener on ports found free just before. They check the exact error text of
 * refused records, the order and release of opened addresses, and which client bytes get as far as
 * the fake tunnel. The tunnel stands where the core's own would, so the last test can read the
 * metadata produced for a stream.
 */
#include "core/listener/shadowsocks/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "core/listener/listener.h"
#include "core/transport/shadowsocks/aead.h"
#include "tests/listener/fake_tunnel.h"

namespace core::listener::shadowsocks {
namespace {

namespace lt = network::testing;
using listener::testing::FakeTunnel;

// A URL without user info still parses, leaving user and password empty, and so does empty text,
// which gives three empty parts instead of an error.
TEST(ParseSSURLTest, Parts) {
  struct Case {
    std::string text;
    bool ok;
    std::string addr, user, password;
  } cases[] = {
      {"ss://aes-128-gcm:p4ss@0.0.0.0:8388", true, "0.0.0.0:8388", "aes-128-gcm", "p4ss"},
      {"ss://0.0.0.0:8388", true, "0.0.0.0:8388", "", ""},
      {"", true, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseSSURL(c.text);
    // Asserted rather than expected, because the lines below dereference got and need the test to
    // stop on a mismatch.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    EXPECT_EQ(got->addr, c.addr) << c.text;
    EXPECT_EQ(got->user, c.user) << c.text;
    EXPECT_EQ(got->password, c.password) << c.text;
  }
}

// The plain password suits methods that take any text; a 2022 method wants a Base64 key instead,
// so a case using one has to replace it or expect the refusal. UDP is on by default, which doubles
// the addresses a listener reports.
config::ShadowsocksServer Record(std::string listen, std::string cipher = "aes-128-gcm", bool udp = true) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Cipher = std::move(cipher);
  r.Password = "pw";
  r.Udp = udp;
  return r;
}

std::string Loop(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// Each record has to fail with exactly the given text, since the messages are compared whole and
// not by part.
TEST(ShadowsocksServerTest, RefusedRecords) {
  auto tunnel = std::make_shared<FakeTunnel>();
  struct Case {
    std::string name;
    config::ShadowsocksServer record;
    std::string err;
  } cases[] = {
      {"unknown method", Record(Loop(lt::FreeLoopbackPort()), "chacha20-poly1305"), "cipher not supported"},
      {"obfs in capitals", Record(Loop(lt::FreeLoopbackPort())), "unsupported simple obfs mode: HTTP"},
      {"obfs without mode", Record(Loop(lt::FreeLoopbackPort())), "unsupported simple obfs mode: "},
      // The method is checked before simple-obfs.
      {"bad method and obfs", Record(Loop(lt::FreeLoopbackPort()), "aes-128-gcm-siv"),
       "shadowsocks method aes-128-gcm-siv is not available in this build"},
      {"2022 key of the wrong size", Record(Loop(lt::FreeLoopbackPort()), "2022-blake3-aes-256-gcm"),
       "2022-blake3-aes-256-gcm: the password must be the Base64 of a 32-byte key"},
      {"shadow-tls", Record(Loop(lt::FreeLoopbackPort())), "shadow-tls is not available in this build"},
      {"kcp-tun", Record(Loop(lt::FreeLoopbackPort())), "kcp-tun is not available in this build"},
  };
  // These lines patch the table by index, so a case inserted or moved above means renumbering
  // them.
  cases[1].record.SimpleObfs = {true, "HTTP"};
  cases[2].record.SimpleObfs = {true, ""};
  cases[3].record.SimpleObfs = {true, "bogus"};
  // Twenty-four Base64 characters with two of padding hold 16 bytes, half of what the 256-bit
  // method demands, so the size check is what fails here and not the decoding.
  cases[4].record.Password = "AAECAwQFBgcICQoLDA0ODw==";
  cases[5].record.ShadowTLS.Enable = true;
  cases[6].record.KcpTun.Enable = true;
  for (const auto& c : cases) {
    auto got = Listener::New(c.record, tunnel);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
}

// The methods the own table serves beside the library's lists: the ChaCha8
// names, the XChaCha20 stream, AES-CCM and a stream name in capitals.
TEST(ShadowsocksServerTest, OwnTableMethodsAreServed) {
  auto tunnel = std::make_shared<FakeTunnel>();
  for (const char* method : {"chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "xchacha20", "aes-192-ccm", "AES-256-CFB"}) {
    // Only opening and closing are tested, with UDP off; no traffic runs through these methods
    // here. An Error converts to true when set, hence EXPECT_FALSE around Close.
    auto s = Listener::New(Record(Loop(lt::FreeLoopbackPort()), method, false), tunnel);
    ASSERT_TRUE(s.ok()) << method << ": " << s.error().Text();
    EXPECT_FALSE((*s)->Close());
  }
}

TEST(ShadowsocksServerTest, AddressesInOrderAndRollback) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t a = lt::FreeLoopbackPort(), b = lt::FreeLoopbackPort();
  auto s = Listener::New(Record(Loop(a) + "," + Loop(b)), tunnel);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // With UDP on, each of the two ports is opened twice: a and b as streams, then a and b again as
  // datagram sockets, giving four entries.
  EXPECT_EQ((*s)->AddrList(), (std::vector<std::string>{Loop(a), Loop(b), Loop(a), Loop(b)}));
  EXPECT_EQ((*s)->Config(), Record(Loop(a) + "," + Loop(b)).String());
  EXPECT_FALSE((*s)->Close());
  // The port must be free as soon as Close has returned, even though Close does not wait for the
  // tasks.
  EXPECT_TRUE(lt::CanBindLoopback(a, SOCK_STREAM));

  // A second address already taken: the first is closed again.
  uint16_t taken = 0;
  // The descriptor stays open until the end of the test, so the port remains occupied while New
  // tries its second address.
  int fd = lt::BindLoopback(SOCK_STREAM, &taken);
  const uint16_t first = lt::FreeLoopbackPort();
  auto failed = Listener::New(Record(Loop(first) + "," + Loop(taken), "aes-128-gcm", false), tunnel);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(lt::CanBindLoopback(first, SOCK_STREAM));
  ::close(fd);
}

// The server end to end with the fake tunnel: a whole request reaches the
// tunnel with its target, a short or wrongly keyed one is closed and never does.
TEST(ShadowsocksServerTest, StreamsReachTheTunnelOnlyWhole) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  // This method leaves the stream unencrypted, so the test can write the SOCKS target address as
  // plain bytes.
  auto s = Listener::New(Record(Loop(port), "dummy", false), tunnel);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Sends the bytes, half-closes so the server sees the end of the request, then reads until the
  // server closes. A reset also ends the loop, so an empty result means that nothing was answered,
  // however the connection ended.
  auto send = [&](std::string bytes) {
    int fd = lt::ConnectLoopback(port, 5);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    std::string got;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  // The lengths are explicit because the data contains zero bytes, at which a plain string literal
  // would be cut. An IPv4 target needs 1 type byte, 4 address bytes and 2 port bytes; only 3 of
  // the 7 are sent.
  EXPECT_EQ(send(std::string("\x01\x7f\x00", 3)), "");          // cut inside the address
  EXPECT_EQ(send(std::string("\x02\x7f\x00\x00\x01\x00\x50", 7)), "");  // unknown type
  // The literal is split after the length byte, since "a" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(send(std::string("\x03\x04" "a.te", 6)), "");     // name without its port
  // Each send above returned only after its connection had ended, so a stream wrongly passed on
  // should have been counted by now.
  EXPECT_EQ(tunnel->StreamCount(), 0u);
  // Type 3, length 6, the name and a two-byte port make 10 bytes; the port is 0x01 * 256 + 0xbb =
  // 256 + 187 = 443.
  EXPECT_EQ(send(std::string("\x03\x06" "a.test\x01\xbb", 10)), "ok");
  auto streams = tunnel->Streams(1);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->Host, "a.test");
  EXPECT_EQ(streams[0]->DstPort, 443);
  EXPECT_EQ(streams[0]->Type, constant::SHADOWSOCKS);
  (*s)->Close();
}

}  // namespace
}  // namespace core::listener::shadowsocks
