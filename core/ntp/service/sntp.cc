/*
 * Measures how far the system clock is from a server's with a single UDP request and reply.
 * Exchange resolves the host, sends a packet from BuildRequest and reads datagrams until
 * CheckReply accepts or refuses one, or the time runs out. The random origin value ties the two
 * together: it goes out as the transmit stamp and must come back as the origin stamp. Accepted
 * stamps pass through FromNTPTime into the offset, and DurationText formats durations for the log.
 */
#include "core/ntp/service/sntp.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/netip/netip.h"
#include "core/common/network/addr.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"

namespace core::ntp {
namespace {

constexpr int64_t kUnixToNTP = 2208988800;  // seconds from 1900 to 1970
// The seconds field has 32 bits, so it wraps after this many seconds.
constexpr int64_t kEra = int64_t{1} << 32;

uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Zero is excluded so that a reply with an empty origin field cannot match.
uint64_t RandomOrigin() {
  uint64_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

uint64_t ToNTPTime(clock::WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but the fraction must not be negative: -0.5 s gives secs 0 and
  // rem -500000000, corrected to -1 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  const uint64_t ntpSecs = static_cast<uint64_t>(secs + kUnixToNTP) & 0xFFFFFFFFu;
  // rem is below 2^30, so the shift stays within 64 bits.
  const uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1000000000u;
  return (ntpSecs << 32) | frac;
}

clock::WallTime FromNTPTime(uint64_t stamp) {
  int64_t secs = static_cast<int64_t>(stamp >> 32);
  if ((secs & 0x80000000) == 0) secs += kEra;  // after 2036-02-07
  const uint64_t frac = stamp & 0xFFFFFFFFu;
  const int64_t ns = static_cast<int64_t>((frac * 1000000000u) >> 32);
  return clock::WallTime(clock::Duration((secs - kUnixToNTP) * 1000000000 + ns));
}

void BuildRequest(uint64_t origin, uint8_t out[kPacketSize]) {
  std::memset(out, 0, kPacketSize);
  out[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // The real send time stays with the caller; the server only has to echo this field.
  PutBE64(out + 40, origin);
}

ReplyCheck CheckReply(std::span<const uint8_t> p, uint64_t origin, Reply& reply, Error& error) {
  if (p.size() < kPacketSize) return ReplyCheck::Ignored;
  const int leap = p[0] >> 6, version = (p[0] >> 3) & 7, mode = p[0] & 7;
  if (mode != 4 || (version != 3 && version != 4)) return ReplyCheck::Ignored;
  // The checks that ignore a datagram come before those that refuse one, so a stray packet cannot
  // end the exchange with an error.
  if (BE64(p.data() + 24) != origin) return ReplyCheck::Ignored;
  reply.stratum = p[1];
  reply.receive = BE64(p.data() + 32);
  reply.transmit = BE64(p.data() + 40);
  if (reply.stratum == 0) {
    std::string code;
    for (int i = 12; i < 16; ++i) {
      if (p[i] >= 0x20 && p[i] < 0x7F) code.push_back(static_cast<char>(p[i]));
    }
    error = Errorf("kiss of death received: %s", code);
    return ReplyCheck::Refused;
  }
  if (leap == 3) {
    error = Error::New("server clock not synchronized");
    return ReplyCheck::Refused;
  }
  if (reply.stratum > 15) {
    error = Errorf("invalid stratum in response: %d", reply.stratum);
    return ReplyCheck::Refused;
  }
  if (reply.transmit == 0) {
    error = Error::New("invalid time reported");
    return ReplyCheck::Refused;
  }
  return ReplyCheck::Accepted;
}

network::awaitable<Result<Response>> Exchange(Context ctx, std::shared_ptr<constant::Dialer> dialer, std::string host,
                                              uint16_t port, clock::Duration timeout) {
  // One timeout covers name lookup, opening the connection and the wait for the answer.
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  const clock::WallTime deadline = clock::Now() + timeout;
  netip::Addr ip;
  if (auto literal = netip::ParseAddr(host)) {
    ip = *literal;
  } else {
    auto resolved = co_await resolver::ResolveIP(tctx, host);
    if (!resolved) {
      cancel();
      co_return resolved.error();
    }
    ip = *resolved;
  }
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the sender comparison below treats
  // both forms as equal.
  const netip::AddrPort server(ip.Unmap(), port);
  auto pc = co_await dialer->ListenPacket(tctx, "udp", "", server);
  if (!pc) {
    cancel();
    co_return pc.error();
  }
  network::PacketConnPtr conn = *pc;
  struct Closer {
    network::PacketConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};
  (void)conn->SetDeadline(deadline);
  // Closing the connection ends a read when the caller's context ends first.
  auto stop = AfterFunc(tctx, [conn] { conn->Close(); });

  const uint64_t origin = RandomOrigin();
  uint8_t req[kPacketSize];
  BuildRequest(origin, req);
  const clock::WallTime t1 = clock::Now();
  // Named: a temporary inside a co_await expression is destroyed twice by g++ 12.
  const network::AddrPtr to = network::Socksaddr::FromAddrPort(server).UDPAddr();
  auto wrote = co_await conn->WriteTo(std::span<const uint8_t>(req, kPacketSize), to);
  Result<Response> result = ErrDeadlineExceeded;
  if (wrote.err) {
    result = wrote.err;
  } else {
    uint8_t buf[2048];
    for (;;) {
      auto r = co_await conn->ReadFrom(std::span<uint8_t>(buf, sizeof buf));
      // Taken as soon as the read returns, so the checks below do not count as travel time.
      const clock::WallTime t4 = clock::Now();
      if (r.err) {
        // The 5 s limit closes the connection as the deadline passes: either way it
        // is a time-out, unless the caller's context ended.
        result = ctx.Err() ? ctx.Err() : tctx.Err() ? ErrDeadlineExceeded : r.err;
        break;
      }
      auto from = r.addr ? r.addr->GetAddrPort() : std::nullopt;
      if (!from || from->Port() != port || from->GetAddr().Unmap() != server.GetAddr()) continue;
      Reply reply;
      Error refused;
      const ReplyCheck check = CheckReply(std::span<const uint8_t>(buf, r.n), origin, reply, refused);
      // The deadline was set once, so ignored datagrams do not extend the wait.
      if (check == ReplyCheck::Ignored) continue;
      if (check == ReplyCheck::Refused) {
        result = refused;
        break;
      }
      const clock::WallTime t2 = FromNTPTime(reply.receive), t3 = FromNTPTime(reply.transmit);
      Response resp;
      // Travel time cancels out when both directions take equally long. With the server 2 s ahead
      // and 10 ms each way, t1 = 0, t2 = t3 = 2.010 and t4 = 0.020, so (2.010 + 1.990) / 2 = 2 s.
      resp.offset = ((t2 - t1) + (t3 - t4)) / 2;
      resp.time = t3;
      result = resp;
      break;
    }
  }
  stop();
  cancel();
  co_return result;
}

namespace {
// The digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string Frac(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    // Digits come lowest first, and zeros are skipped until the first other digit: 1500000 with
    // prec 6 leaves "5" and v = 1, giving "1.5".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}
}  // namespace

std::string DurationText(clock::Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64 value from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000u) {
    if (u < 1000u) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000u) {
      out = Frac(u, 3) + "µs";
    } else {
      out = Frac(u, 6) + "ms";
    }
  } else {
    // 90 s leaves 30 s here and one whole minute in u, giving "1m30s".
    const uint64_t secsFrac = u % 60000000000ull;
    out = Frac(secsFrac, 9) + "s";
    u /= 60000000000ull;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace core::ntp
