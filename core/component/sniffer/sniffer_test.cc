/*
 * Drives the HTTP and TLS sniffers with inputs whose answer is known and checks the host or the
 * error. HTTP requests are written out as strings; TLS input comes from the fixtures, either a
 * ClientHello built from options, wrapped in a record for SniffTLS or handed bare to
 * ReadClientHello, or the first bytes a real OpenSSL client sends. Errors are mostly matched with
 * Is, so a wrapped reason counts too, and by text where the wording matters. The tests share no
 * state and can run in any order.
 */
#include "core/component/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/sniffer/testing.h"

namespace core::sniffer {
namespace {

using testing::BuildClientHello;
using testing::HelloOptions;
using testing::Record;

// The view borrows the string's buffer, so the string must outlive its use; here the case table
// keeps each c.data alive through the call.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct HTTPCase {
  const char* name;
  std::string data;
  std::string host;  // expected answer, or
  Error err;         // the expected error (compared by identity)
  // Looked at when host is empty and err is nil: the address error for "a:b:c" is matched this
  // way, by its full text.
  std::string errText = {};
};

TEST(SniffHTTP, Table) {
  const std::vector<HTTPCase> cases = {
      {"crlf host with port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", {}},
      {"lf only, host last", "POST /x HTTP/1.0\nUser-Agent: a\nHOST:  a.b.c \n\n", "a.b.c", {}},
      {"lower-case connect", "connect a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", "a.example", {}},
      {"ipv4 host", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", ErrHostIsIP},
      {"ipv4 host with port", "GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "", ErrHostIsIP},
      {"bracketed ipv6", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", ErrHostIsIP},
      {"bracketed ipv6 with port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", ErrHostIsIP},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "", ErrNoClue},
      {"header name is not trimmed", "GET / HTTP/1.1\r\n Host: a.example\r\n\r\n", "", ErrNoClue},
      {"two bytes", "GE", "", ErrNoClue},
      {"three bytes PUT stop at post", "PUT", "", ErrNoClue},
      {"PUT with space passes", "PUT / HTTP/1.1\nHost: p.example\n", "p.example", {}},
      {"not a method", "HELLO WORLD", "", ErrNotHTTPMethod},
      // Methods are tried in order: five bytes are too short for "delete".
      {"short text stops at delete", "HELLO", "", ErrNoClue},
      {"bad host value", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "", {},
       "address a:b:c: too many colons in address"},
      // The blank CRLF line ends the header: a Host line in the body is not
      // the request's.
      {"host only in body", "POST / HTTP/1.0\r\nContent-Length: 16\r\n\r\nHost: evil.test\n", "", ErrNoClue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffHTTP(Bytes(c.data));
    if (!c.host.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.host);
    } else if (!c.err.IsNil()) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(Is(r.error(), c.err)) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().Text(), c.errText);
    }
  }
}

TEST(SniffTLS, RecordHeader) {
  // Four bytes are one short of the five-byte record header. The two six-byte inputs have a whole
  // header and fail on its content: record type 23 instead of 22, then major version 2 instead of
  // 3.
  EXPECT_TRUE(Is(SniffTLS(std::vector<uint8_t>{22, 3, 1, 0}).error(), ErrNoClue));
  EXPECT_TRUE(Is(SniffTLS(std::vector<uint8_t>{23, 3, 3, 0, 1, 0}).error(), ErrNotTLS));
  EXPECT_TRUE(Is(SniffTLS(std::vector<uint8_t>{22, 2, 0, 0, 1, 0}).error(), ErrNotTLS));

  // A record announcing 512 bytes of which 300 came.
  std::vector<uint8_t> partial{22, 3, 1, 0x02, 0x00};
  // The 300 bytes count the five-byte header, so 295 bytes of payload are present. The length
  // asked for covers the whole record, header included: 5 + 0x0200 = 517.
  partial.resize(300, 0);
  auto r = SniffTLS(partial);
  ASSERT_FALSE(r.ok());
  const NeedAtLeastData* need = FindNeedAtLeastData(r.error());
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->Length(), 517u);
  EXPECT_TRUE(Is(r.error(), ErrNoClue));
  EXPECT_EQ(r.error().Text(), "not enough information for making a decision, need at least length: 517");
  // Found also when wrapped.
  EXPECT_NE(FindNeedAtLeastData(Errorf("sniff: %w", r.error())), nullptr);
}

TEST(SniffTLS, ClientHelloTable) {
  struct Case {
    const char* name;
    HelloOptions opts;
    std::string host;
    Error err;
  };
  // Each option set changes one field of the defaults, so a failing case points at one parsing
  // step.
  HelloOptions noSni;
  noSni.withSni = false;
  HelloOptions dot;
  dot.sni = "example.com.";
  HelloOptions noSession;
  noSession.sessionIdLen = 0;
  HelloOptions otherType;
  otherType.otherNameTypeFirst = true;
  HelloOptions onlySni;
  onlySni.leadingExtension = false;
  const std::vector<Case> cases = {
      {"plain", {}, "example.com", {}},
      {"empty session id", noSession, "example.com", {}},
      {"other name type skipped", otherType, "example.com", {}},
      {"server name first", onlySni, "example.com", {}},
      {"no server name", noSni, "", ErrNotTLS},
      {"trailing dot", dot, "", ErrNotClientHello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffTLS(Record(BuildClientHello(c.opts)));
    if (c.err.IsNil()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.host);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(Is(r.error(), c.err)) << r.error().Text();
    }
  }
}

// Each malformation at its offset, starting from a valid message.
TEST(ReadClientHello, Malformations) {
  const std::vector<uint8_t> good = BuildClientHello();
  // Offsets into the default message. The 4-byte header, 2-byte version and 32-byte random put the
  // session ID length at 38; the ID ends before 71, where the suites length stands. Two length
  // bytes and four suite bytes lead to the compression count at 77, and the count and one method
  // to the extensions length at 79. Changing the defaults of BuildClientHello can move them.
  const size_t sid = 38, suites = 39 + 32, comp = suites + 2 + 4, extLen = comp + 2;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    Error err;
  };
  const std::vector<Case> cases = {
      {"short", [](auto& m) { m.resize(41); }, ErrNoClue},
      {"session id 33", [&](auto& m) { m[sid] = 33; }, ErrNoClue},
      {"session id past end", [&](auto& m) { m.resize(39 + 20); }, ErrNoClue},
      {"no cipher length", [&](auto& m) { m.resize(suites + 1); }, ErrNoClue},
      {"odd cipher length", [&](auto& m) { m[suites + 1] = 3; }, ErrNotClientHello},
      {"cipher length past end", [&](auto& m) { m[suites] = 0x40; }, ErrNotClientHello},
      {"nothing after suites", [&](auto& m) { m.resize(comp); }, ErrNoClue},
      {"compression past end", [&](auto& m) { m[comp] = 0xff; }, ErrNoClue},
      {"no extensions", [&](auto& m) { m.resize(comp + 2); }, ErrNotClientHello},
      {"extensions length too long", [&](auto& m) { m[extLen + 1] += 1; }, ErrNotClientHello},
      {"extensions length too short", [&](auto& m) { m[extLen + 1] -= 1; }, ErrNotClientHello},
      {"extension past end",
       [&](auto& m) {
         // This low byte, at offset 84, now claims 255 bytes while 23 are left in the message
         // after it.
         m[extLen + 2 + 3] = 0xff;  // the first extension's length
       },
       ErrNotClientHello},
      {"server name list length wrong",
       [&](auto& m) {
         // Past the 7-byte first extension and the server name's type and length lies offset 93:
         // the list now claims 15 bytes where 14 follow.
         m[extLen + 2 + 7 + 4 + 1] += 1;  // the server name's list length
       },
       ErrNotClientHello},
      {"host name past list",
       [&](auto& m) {
         // At offset 96 the name length goes from 11 to 12, one byte past the end of a list whose
         // own length is still right.
         m[extLen + 2 + 7 + 4 + 2 + 2] += 1;  // the entry's name length
       },
       ErrNotClientHello},
  };
  ASSERT_EQ(ReadClientHello(good).value(), "example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, since the edits shrink or overwrite the message and the offsets count
    // on an intact one.
    std::vector<uint8_t> m = good;
    c.edit(m);
    auto r = ReadClientHello(m);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_TRUE(Is(r.error(), c.err)) << r.error().Text();
  }
}

TEST(SniffTLS, EveryPrefixOfARealClientHelloIsSafe) {
  const std::vector<uint8_t> flight = testing::OpenSSLClientFlight("real.example.org");
  auto r = SniffTLS(flight);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "real.example.org");
  for (size_t n = 0; n < flight.size(); ++n) {
    auto p = SniffTLS(std::span(flight).first(n));
    ASSERT_FALSE(p.ok()) << n;
    // From five bytes on the record length can be read, so each prefix must ask for the whole
    // flight. The equality also relies on the client putting its hello in a single record.
    if (n >= 5) {
      const NeedAtLeastData* need = FindNeedAtLeastData(p.error());
      ASSERT_NE(need, nullptr) << n;
      EXPECT_EQ(need->Length(), flight.size());
    }
  }
}

TEST(Sniffers, Kinds) {
  HTTPSniffer http(Ports{utils::Range<uint16_t>::New(80, 80)});
  TLSSniffer tls(Ports{});
  EXPECT_EQ(http.Protocol(), "http1");
  EXPECT_EQ(tls.Protocol(), "tls");
  EXPECT_EQ(http.SupportNetwork(), constant::TCP);
  EXPECT_TRUE(http.SupportPort(80));
  EXPECT_FALSE(http.SupportPort(8080));
  EXPECT_TRUE(tls.SupportPort(8443));  // no ports: every port
  BaseSniffer base(Ports{}, constant::ALLNet);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffData({}).error().Text(), "TODO");
}

}  // namespace
}  // namespace core::sniffer
