/*
 * Serves SOCKS4 and SOCKS5 clients over TCP and the UDP side of SOCKS5. Dispatch peeks at the
 * first byte, 4 or 5, runs the matching handshake and passes the granted stream to the tunnel;
 * other bytes go to a second handler if there is one. A UDP ASSOCIATE request keeps its TCP stream
 * open and is counted in a shared table, and ReadLoop drops datagrams from clients without a count
 * there. The TCP and UDP listeners are separate objects that meet in that table, so both must use
 * the same local port.
 */
#include "core/listener/socks/socks.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "core/adapter/inbound/listen.h"
#include "core/common/net/bufio.h"
#include "core/common/net/packet/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/listener/http/http.h"
#include "core/log/log.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::socks {
using network::awaitable;

namespace {

// The association table: (local port, client IP) -> open UDP ASSOCIATE streams.
struct Associations {
  std::mutex mu;
  std::map<std::pair<uint16_t, netip::Addr>, int> count;
};
Associations& Table() {
  // Allocated once and not destroyed, so tasks still running while the process exits can go on
  // using the mutex and the map.
  static auto* t = new Associations();
  return *t;
}

std::optional<std::pair<uint16_t, netip::Addr>> AssociationKey(const network::AddrPtr& local,
                                                               const network::AddrPtr& client) {
  auto l = network::AddrPortOf(local.get());
  auto c = network::AddrPortOf(client.get());
  if (!l || !c) return std::nullopt;
  return std::make_pair(l->Port(), c->GetAddr().Unmap());
}

// Adds delta under the lock. Two streams of one client give 1, then 2; the end of the first leaves
// 1 and datagrams still pass, the end of the second gives 0 and the entry is removed, so the map
// does not grow with past clients.
void Associate(const std::pair<uint16_t, netip::Addr>& key, int delta) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  int& n = t.count[key];
  n += delta;
  if (n <= 0) t.count.erase(key);
}

// One SOCKS5 datagram of the UDP side; replies leave through the same socket.
class packet final : public constant::UDPPacketInAddr {  // NOLINT: the system's name
 public:
  packet(network::PacketConnPtr pc, network::AddrPtr rAddr, std::span<const uint8_t> payload,
         core::packet::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    put_();
    payload_ = {};
  }
  network::AddrPtr LocalAddr() const override { return rAddr_; }
  network::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    // The address given is the remote sender; it goes into the SOCKS5 header so the client can
    // tell who answered, while the datagram itself is sent to rAddr_.
    socks5::Addr from = socks5::ParseAddrToSocksAddr(addr.get());
    auto encoded = socks5::EncodeUDPPacket(from.Bytes(), b);
    if (!encoded) co_return network::IOResult{0, encoded.error()};
    std::vector<uint8_t> out = std::move(*encoded);
    auto w = co_await pc_->WriteTo(out, rAddr_);
    co_return w;
  }

 private:
  network::PacketConnPtr pc_;
  network::AddrPtr rAddr_;
  std::span<const uint8_t> payload_;
  core::packet::PutFunc put_;
};

awaitable<void> ReadLoop(core::packet::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed,
                         constant::InboundHandlerPtr tunnel, Additions additions) {
  for (;;) {
    core::packet::WaitReadFromResult r = co_await pc->WaitReadFrom();
    if (r.err) {
      // A result has to be given back once: here, at the early continues below, or through the
      // packet's Drop. A read error ends the loop only after the listener is closed.
      r.put();
      if (closed->load()) co_return;
      continue;
    }
    socks5::UDPPacket decoded = socks5::DecodeUDPPacket(r.data);
    if (decoded.err) {
      r.put();
      continue;
    }
    auto key = AssociationKey(pc->LocalAddr(), r.addr);
    // Without an open association the datagram is dropped silently, which also covers addresses
    // that have no port to look up.
    if (!key || OpenAssociations(key->first, key->second) == 0) {
      r.put();
      continue;
    }
    socks5::Addr target(decoded.addr);
    // put moves into the packet together with the payload view, so the buffer stays held until the
    // packet is dropped.
    auto p = std::make_shared<packet>(pc, r.addr, decoded.payload, std::move(r.put));
    auto [pkt, metadata] = inbound::NewPacket(target, p, constant::SOCKS5, additions);
    co_await tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
  }
}

}  // namespace

// Unmaps the address as AssociationKey does, or the lookup would miss. It takes the lock itself,
// so it must not be called with the table locked.
int OpenAssociations(uint16_t localPort, const netip::Addr& client) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.count.find({localPort, client.Unmap()});
  return it == t.count.end() ? 0 : it->second;
}

namespace {

// A granted request, for the tunnel: empty when the connection was refused
// (and closed) or served here (UDP ASSOCIATE).
using Granted = std::optional<std::pair<network::ConnPtr, constant::MetadataPtr>>;

// The handshakes run in frames of their own, which end before the tunnel's
// part starts: an idle tunnel does not keep them.
awaitable<Granted> Socks4Handshake(network::ConnPtr conn, auth::AuthStorePtr store, Additions additions) {
  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  socks4::ServerResult hs = co_await socks4::ServerHandshake(conn, authenticator);
  if (hs.err) {
    conn->Close();
    co_return std::nullopt;
  }
  socks5::Addr target = socks5::ParseAddr(hs.addr);
  if (target.Empty()) {
    conn->Close();
    co_return std::nullopt;
  }
  http::HandshakeDone(conn);
  co_return inbound::NewSocketWithUser(target, conn, constant::SOCKS4, additions, std::move(hs.user));
}

awaitable<Granted> Socks5Handshake(network::ConnPtr conn, auth::AuthStorePtr store, Additions additions) {
  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  // An association counts before its reply leaves: the client may send its first
  // datagram as soon as it reads the reply, and the UDP side drops datagrams of
  // clients without one.
  auto key = AssociationKey(conn->LocalAddr(), conn->RemoteAddr());
  bool associated = false;
  auto granted = [&key, &associated](const socks5::ServerResult& r) {
    // Runs inside ServerHandshake, while this frame is alive, hence the captures by reference. The
    // flag records that the count was raised, so the exits below lower it once, and not at all
    // when there is no key.
    if (r.command != socks5::CmdUDPAssociate || !key) return;
    Associate(*key, 1);
    associated = true;
  };
  socks5::ServerResult hs = co_await socks5::ServerHandshake(conn, authenticator, granted);
  if (hs.err) {
    conn->Close();
    if (associated) Associate(*key, -1);
    co_return std::nullopt;
  }
  http::HandshakeDone(conn);
  if (hs.command == socks5::CmdUDPAssociate) {
    // The stream's lifetime is the association's: what arrives is read and thrown away until the
    // client closes or the read fails.
    std::vector<uint8_t> sink(512);
    for (;;) {
      network::IOResult r = co_await conn->Read(sink);
      if (r.err) break;
    }
    conn->Close();
    if (associated) Associate(*key, -1);
    co_return std::nullopt;
  }
  co_return inbound::NewSocketWithUser(hs.target, conn, constant::SOCKS5, additions, std::move(hs.user));
}

}  // namespace

awaitable<void> HandleSocks4(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                             Additions additions) {
  Granted g = co_await Socks4Handshake(std::move(conn), std::move(store), std::move(additions));
  if (!g) co_return;
  co_await tunnel->HandleTCPConn(std::move(g->first), std::move(g->second));
}

awaitable<void> HandleSocks5(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                             Additions additions) {
  Granted g = co_await Socks5Handshake(std::move(conn), std::move(store), std::move(additions));
  if (!g) co_return;
  co_await tunnel->HandleTCPConn(std::move(g->first), std::move(g->second));
}

namespace {

// What Dispatch does after the first byte and the handshake it selects.
struct Negotiated {
  // Empty while `other` is false means nothing is left to do: the connection was closed or already
  // served.
  Granted granted;
  bool other = false;  // not SOCKS: for the other handler
  Additions additions;  // handed back for the other handler
};

awaitable<Negotiated> Negotiate(std::shared_ptr<net::BufferedConn> conn, auth::AuthStorePtr store,
                                Additions additions, bool haveOther) {
  // Peek leaves the byte in the buffer, because the handshake reads the version itself.
  auto head = co_await conn->Peek(1);
  if (!head) {
    conn->Close();
    co_return Negotiated{};
  }
  const uint8_t first = (*head)[0];
  if (first == 4) {
    Granted g = co_await Socks4Handshake(conn, std::move(store), std::move(additions));
    co_return Negotiated{std::move(g), false, {}};
  }
  if (first == 5) {
    Granted g = co_await Socks5Handshake(conn, std::move(store), std::move(additions));
    co_return Negotiated{std::move(g), false, {}};
  }
  if (haveOther) co_return Negotiated{std::nullopt, true, std::move(additions)};
  conn->Close();
  co_return Negotiated{};
}

}  // namespace

// The peek and the handshakes run in Negotiate's frame. A granted stream goes
// on in a task of its own on this executor (started at once, in this thread),
// so this frame, the other handler and the additions are gone while it relays.
awaitable<void> Dispatch(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                         Additions additions, ConnHandler other) {
  auto buffered = net::NewBufferedConn(std::move(conn));
  // The additions go to the handshake, or come back for the other handler.
  Negotiated next = co_await Negotiate(buffered, store, std::move(additions), other != nullptr);
  // Checked first, because `granted` is empty in this case too and the next test would drop the
  // connection.
  if (next.other) {
    co_await other(buffered, std::move(tunnel), std::move(store), std::move(next.additions));
    co_return;
  }
  if (!next.granted) co_return;
  buffered.reset();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Spawn(ex, tunnel->HandleTCPConn(std::move(next.granted->first), std::move(next.granted->second)));
}

awaitable<void> HandleSocks(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                            Additions additions) {
  // With no other handler, Negotiate closes a stream whose first byte is neither 4 nor 5.
  return Dispatch(std::move(conn), std::move(tunnel), std::move(store), std::move(additions), nullptr);
}

Result<std::shared_ptr<http::Listener>> Listener::OpenFront(const config::AuthServer& config,
                                                            constant::InboundHandlerPtr tunnel, Additions additions,
                                                            std::string defaultName, ConnHandler handler) {
  // Binds one set of additions and returns a handler that takes just the connection and the store.
  // The inner lambda returns the handler's awaitable without being a coroutine, so it adds no
  // frame.
  auto make = [tunnel, handler](Additions adds) -> http::ConnHandler {
    return [tunnel, handler, adds](network::ConnPtr conn, auth::AuthStorePtr store) -> awaitable<void> {
      return handler(std::move(conn), tunnel, std::move(store), adds);
    };
  };
  return http::ListenFront(config, std::move(defaultName), additions, make);
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const config::AuthServer& config,
                                                          constant::InboundHandlerPtr tunnel, Additions additions) {
  auto front = OpenFront(config, std::move(tunnel), std::move(additions), "DEFAULT-SOCKS", HandleSocks);
  if (!front) return front.error();
  return std::make_shared<Listener>(*front);
}

std::string Listener::Address() const { return front_->Address(); }

std::string Listener::RawAddress() const { return front_->RawAddress(); }

Error Listener::Close() { return front_->Close(); }

Result<std::shared_ptr<UDPListener>> UDPListener::NewUDP(const std::string& addr, constant::InboundHandlerPtr tunnel,
                                                         Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc) return pc.error();
  if (Error err = sockopt::UDPReuseaddr(pc->get())) log::Warnln("Failed to Reuse UDP Address: %s", err);
  auto l = std::make_shared<UDPListener>(*pc, addr);
  // The loop shares the socket and the closed flag and holds no pointer to the UDPListener, so it
  // can outlast that object.
  runtime::Spawn(runtime::MakeStrand(),
                 ReadLoop(core::packet::NewEnhancePacketConn(*pc), l->closed_, std::move(tunnel), std::move(additions)));
  return l;
}

std::string UDPListener::Address() const {
  auto a = packetConn_->LocalAddr();
  return a ? a->String() : "";
}

Error UDPListener::Close() {
  // The flag goes up first: a pending read that fails on the close must find it set, or ReadLoop
  // would go on reading.
  closed_->store(true);
  return packetConn_->Close();
}

}  // namespace core::listener::socks
