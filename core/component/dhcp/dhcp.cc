/*
 * Runs one DHCP discovery as two coroutines sharing a socket and a channel. ResolveDNSFromDHCP
 * opens the socket, spawns receiveOffer to read from it, broadcasts the DISCOVER and waits on the
 * channel. The xid ties the answer to the request. The reader either queues a server list or just
 * closes the channel, and the waiting side turns that difference into its result.
 */
#include "core/component/dhcp/dhcp.h"

#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <random>

#include "core/common/sockopt/sockopt.h"
#include "core/common/sysnet/sysnet.h"
#include "core/component/dhcp/codec.h"
#include "core/component/iface/iface.h"

namespace core::dhcp {

const Error ErrNotResponding = Error::New("DHCP not responding");
const Error ErrNotFound = Error::New("DNS option not found");

namespace {

Error SetSockopt(sockopt::RawConn& c, int option, const void* value, socklen_t len, const char* name) {
  Error err;
  // errno is read inside the callback, right after the failing call, before other code can
  // overwrite it. An error of setsockopt takes precedence over one from Control itself.
  Error ctl = c.Control([&](int fd) {
    if (::setsockopt(fd, SOL_SOCKET, option, value, len) != 0) err = Errorf("%s: %w", name, sysnet::ErrnoError(errno));
  });
  return err ? err : ctl;
}

uint32_t FreshXid() {
  // One generator per thread, seeded on first use, so concurrent discoveries need no lock.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

Result<network::PacketConnPtr> ListenDHCPClient(Context ctx, const std::string& ifaceName) {
  // IFNAMSIZ counts the terminating zero, so a name of exactly that size is already too long.
  if (ifaceName.empty() || ifaceName.size() >= IFNAMSIZ) return Errorf("dhcp: bad interface name %q", ifaceName);
  sysnet::ListenConfig lc;
  sysnet::AddControl(lc.Control, [](const std::string&, const std::string&, sockopt::RawConn& c) {
    return sockopt::RawConnReuseaddr(c);
  });
  sysnet::AddControl(lc.Control, [ifaceName](const std::string&, const std::string&, sockopt::RawConn& c) -> Error {
    if (Error e = SetSockopt(c, SO_BINDTODEVICE, ifaceName.c_str(), socklen_t(ifaceName.size()), "bind to device")) {
      return e;
    }
    int one = 1;
    return SetSockopt(c, SO_BROADCAST, &one, sizeof one, "broadcast");
  });
  return lc.ListenPacket(std::move(ctx), "udp4", "0.0.0.0:68");
}

runtime::awaitable<void> receiveOffer(network::PacketConnPtr conn, uint32_t xid,
                                 std::shared_ptr<runtime::Channel<std::vector<netip::Addr>>> queue) {
  std::array<uint8_t, kMinMessageSize> buf{};
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (r.err) break;
    auto dns = OfferDNS(std::span<const uint8_t>(buf.data(), r.n), xid);
    // Unrelated datagrams are skipped without limit; the loop then ends only through a matching
    // offer or a read error.
    if (!dns) continue;
    if (!dns->empty()) {
      Context ctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
      (void)co_await queue->Send(ctx, std::move(*dns));
    }
    break;
  }
  queue->Close();
}

runtime::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName) {
  auto conn = ListenDHCPClient(ctx, ifaceName);
  if (!conn) co_return conn.error();
  // Closes the socket on each co_return below, which also ends a reader still waiting in ReadFrom.
  struct Closer {
    network::PacketConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};

  auto it = iface::ResolveInterface(ifaceName);
  if (!it) co_return it.error();
  uint32_t xid = FreshXid();
  auto discover = BuildDiscover(it->HardwareAddr, xid);
  if (!discover) co_return discover.error();

  // Shared ownership keeps the channel alive for a reader that outlasts this coroutine.
  auto queue = std::make_shared<runtime::Channel<std::vector<netip::Addr>>>(1);
  runtime::Spawn(receiveOffer(*conn, xid, queue));

  auto to = netip::NewUDPAddr(netip::Addr::From4({255, 255, 255, 255}), 67);
  auto w = co_await (*conn)->WriteTo(*discover, to);
  if (w.err) co_return w.err;

  auto got = co_await queue->Receive(ctx);
  if (got) co_return std::move(*got);
  // A closed channel means the reader finished without queuing a list; other errors count as no
  // answer.
  if (Is(got.error(), runtime::ErrChannelClosed)) co_return ErrNotFound;
  co_return ErrNotResponding;
}

}  // namespace core::dhcp
