/*
 * Serves Shadowsocks over TCP and UDP. Listener::New turns the configuration into a classic cipher
 * or a 2022 method, and a non-null method2022 steers both transports to the 2022 code. A TCP
 * connection passes the optional simple-obfs layer, is decrypted, yields its target address and
 * goes to one shared handler. A UDP datagram is opened in its socket's ReadLoop and goes straight
 * to the tunnel, as a packet that owns the receive buffer and seals its own replies. Closing
 * raises the closed flag before the sockets close, so that a failed read can be told from
 * shutdown.
 */
#include "core/listener/shadowsocks/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "core/adapter/inbound/listen.h"
#include "core/common/buf/buffer.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/net/bridge.h"
#include "core/common/net/packet/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/udp2022.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::shadowsocks {

using network::awaitable;
namespace ss = core::shadowsocks;

namespace {

// Larger than the biggest UDP payload over IPv4, 65535 - 20 - 8 = 65507 bytes. It is also the
// bound the classic Seal checks its layout against.
constexpr size_t kPacketBuffer = 65536;

// One decrypted datagram: its payload lies in the receive buffer, which goes
// back with Drop; replies are sealed by the method's form and sent from the
// same socket.
class packetBase : public constant::UDPPacketInAddr {  // NOLINT: the system's name
 public:
  packetBase(network::PacketConnPtr pc, network::AddrPtr rAddr, std::span<const uint8_t> payload,
             core::packet::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}
  ~packetBase() override { Drop(); }
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    // The buffer must go back once only, yet the destructor calls Drop again after an explicit
    // one, so the flag guards put_. Data() is empty from then on, since the bytes may already
    // belong to another read.
    if (!dropped_) {
      dropped_ = true;
      put_();
    }
    payload_ = {};
  }
  // This is the client's address; the address of the socket that received the datagram comes from
  // InAddr.
  network::AddrPtr LocalAddr() const override { return rAddr_; }
  network::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    if (!addr) co_return network::IOResult{0, Error::New("address is invalid")};
    // addr is the remote the reply came from, and it travels inside the sealed datagram. It is not
    // where the datagram is sent.
    socks5::Addr from = socks5::ParseAddrToSocksAddr(addr.get());
    if (from.Empty()) co_return network::IOResult{0, Error::New("address is invalid")};
    // A pooled buffer: no 64 KiB of zeros per reply.
    buf::Buffer pooled = buf::NewSize(kPacketBuffer);
    std::span<uint8_t> out = pooled.Extend(kPacketBuffer);
    // Starts as the sender of this datagram; the 2022 Seal replaces it with the session's latest
    // address.
    network::AddrPtr to = rAddr_;
    auto sealed = Seal(out, from, b, &to);
    if (!sealed) co_return network::IOResult{0, sealed.error()};
    // The sealed bytes lie in pooled, which stays alive in the coroutine frame until the send has
    // finished.
    co_return co_await pc_->WriteTo(*sealed, to);
  }

 protected:
  // The reply from `from` sealed into out; *to may be changed.
  virtual Result<std::span<uint8_t>> Seal(std::span<uint8_t> out, const socks5::Addr& from, std::span<const uint8_t> b,
                                          network::AddrPtr* to) = 0;

 private:
  network::PacketConnPtr pc_;
  network::AddrPtr rAddr_;
  std::span<const uint8_t> payload_;
  core::packet::PutFunc put_;
  bool dropped_ = false;
};

// The classic methods: the source address in front of the payload, sealed as one datagram.
class packet final : public packetBase {  // NOLINT: the system's name
 public:
  packet(network::PacketConnPtr pc, network::AddrPtr rAddr, std::span<const uint8_t> payload, core::packet::PutFunc put,
         ss::Cipher cipher)
      : packetBase(std::move(pc), std::move(rAddr), payload, std::move(put)), cipher_(std::move(cipher)) {}

 protected:
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> out, const socks5::Addr& from, std::span<const uint8_t> b,
                                  network::AddrPtr*) override {
    // The source and the reply laid out where the seal leaves them.
    const size_t front = cipher_.PacketFront();
    // A reply that exactly fills the buffer still passes. With a 32-byte front, a 16-byte rear and
    // a 7-byte IPv4 source, up to 65536 - 55 = 65481 payload bytes fit.
    if (front + from.Size() + b.size() + cipher_.PacketRear() > out.size()) return network::ErrShortBuffer;
    std::memcpy(out.data() + front, from.Bytes().data(), from.Size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(out.data() + front + from.Size(), b.data(), b.size());
    // The plaintext is already inside out, so sealing needs no second buffer.
    return cipher_.SealPacket(out, out.subspan(front, from.Size() + b.size()));
  }

 private:
  ss::Cipher cipher_;
};

// The 2022 methods: replies go to the last address the client session came
// from, sealed under the server session that answers it.
class packet2022 final : public packetBase {  // NOLINT: the system's name
 public:
  packet2022(network::PacketConnPtr pc, network::AddrPtr rAddr, std::span<const uint8_t> payload, core::packet::PutFunc put,
             std::shared_ptr<ss::ServerSessions2022> sessions, std::shared_ptr<ss::ServerSessions2022::Session> session)
      : packetBase(std::move(pc), std::move(rAddr), payload, std::move(put)),
        sessions_(std::move(sessions)),
        session_(std::move(session)) {}

 protected:
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> out, const socks5::Addr& from, std::span<const uint8_t> b,
                                  network::AddrPtr* to) override {
    auto sealed = sessions_->Seal(*session_, out, from.Bytes(), b);
    // The lock covers only the copy of lastAddr, not the sealing. The copy is made even if sealing
    // failed; WriteBack then returns the error before it uses the address.
    std::lock_guard lock(session_->mu);
    *to = session_->lastAddr;
    return sealed;
  }

 private:
  std::shared_ptr<ss::ServerSessions2022> sessions_;
  std::shared_ptr<ss::ServerSessions2022::Session> session_;
};

// Opens one received datagram into its target and the packet the tunnel gets;
// nullopt drops it.
using OpenFunc = std::function<std::optional<std::pair<socks5::Addr, constant::UDPPacketPtr>>(
    core::packet::EnhancePacketConnPtr, core::packet::WaitReadFromResult&)>;

// The task holds its own references to the socket and the flag, so both outlive a UDPListener that
// is released early.
awaitable<void> ReadLoop(core::packet::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed, OpenFunc open,
                         constant::InboundHandlerPtr tunnel, Additions additions) {
  for (;;) {
    core::packet::WaitReadFromResult r = co_await pc->WaitReadFrom();
    if (r.err) {
      r.put();
      if (closed->load()) co_return;
      continue;
    }
    // On nullopt the opener must leave r.put in place, because the buffer is returned here; on
    // success the packet has taken it over.
    auto opened = open(pc, r);
    if (!opened) {
      r.put();
      continue;
    }
    auto [pkt, metadata] = inbound::NewPacket(opened->first, std::move(opened->second), constant::SHADOWSOCKS, additions);
    // The next datagram is read only after the tunnel's handler returns, so datagrams of one
    // socket are handed over in the order they were read. The packet may live on after that, as it
    // owns its buffer.
    co_await tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
  }
}

OpenFunc ClassicOpener(ss::Cipher cipher) {
  return [cipher](core::packet::EnhancePacketConnPtr pc, core::packet::WaitReadFromResult& r)
             -> std::optional<std::pair<socks5::Addr, constant::UDPPacketPtr>> {
    auto opened = cipher.OpenPacket(r.data);
    if (!opened) return std::nullopt;
    std::span<const uint8_t> plain = *opened;
    // The datagram starts with its target; one shorter than its address is dropped.
    std::span<const uint8_t> addr = socks5::SplitAddr(plain);
    if (addr.empty()) return std::nullopt;
    // r.put is moved only after both checks have passed, which keeps it callable for ReadLoop on
    // the nullopt paths. The cipher goes along because replies are sealed later, outside this
    // function.
    auto p = std::make_shared<packet>(pc, r.addr, plain.subspan(addr.size()), std::move(r.put), cipher);
    return std::make_pair(socks5::Addr(addr), constant::UDPPacketPtr(p));
  };
}

OpenFunc Opener2022(std::shared_ptr<ss::ServerSessions2022> sessions) {
  return [sessions](core::packet::EnhancePacketConnPtr pc, core::packet::WaitReadFromResult& r)
             -> std::optional<std::pair<socks5::Addr, constant::UDPPacketPtr>> {
    auto opened = sessions->Open(r.data, r.addr);
    if (!opened) return std::nullopt;
    socks5::Addr target(opened->second.address);
    // The packet shares both the session table and its session, so a late reply can still be
    // sealed after the read task has ended.
    auto p = std::make_shared<packet2022>(pc, r.addr, opened->second.payload, std::move(r.put), sessions,
                                          std::move(opened->first));
    return std::make_pair(std::move(target), constant::UDPPacketPtr(p));
  };
}

// Opens one UDP address and starts its read task.
Result<std::shared_ptr<UDPListener>> OpenUDP(const std::string& addr, OpenFunc open, constant::InboundHandlerPtr tunnel,
                                             Additions additions, std::shared_ptr<std::atomic<bool>>* closed) {
  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc) return pc.error();
  // Failing to set address reuse is only logged, since the socket is already bound and usable.
  if (Error err = sockopt::UDPReuseaddr(pc->get())) log::Warnln("Failed to Reuse UDP Address: %s", err);
  auto l = std::make_shared<UDPListener>(*pc);
  // Each socket's read task runs on a strand of its own and gets the same flag that the caller
  // then stores in the listener.
  runtime::Spawn(runtime::MakeStrand(), ReadLoop(core::packet::NewEnhancePacketConn(*pc), *closed, std::move(open),
                                                 std::move(tunnel), std::move(additions)));
  return l;
}

}  // namespace

Result<std::shared_ptr<UDPListener>> UDPListener::NewUDP(const std::string& addr, const ss::Cipher& cipher,
                                                         constant::InboundHandlerPtr tunnel, Additions additions) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto l = OpenUDP(addr, ClassicOpener(cipher), std::move(tunnel), std::move(additions), &closed);
  // Stored before the listener is handed out, so that Close raises the very flag ReadLoop checks.
  if (l) (*l)->closed_ = closed;
  return l;
}

Result<std::shared_ptr<UDPListener>> UDPListener::NewUDP2022(const std::string& addr,
                                                             std::shared_ptr<const ss::Method2022> method,
                                                             constant::InboundHandlerPtr tunnel, Additions additions) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto l = OpenUDP(addr, Opener2022(std::make_shared<ss::ServerSessions2022>(std::move(method))), std::move(tunnel),
                   std::move(additions), &closed);
  if (l) (*l)->closed_ = closed;
  return l;
}

Error UDPListener::Close() {
  // Must precede the socket's close: a read that fails while the flag is still down makes ReadLoop
  // try again.
  closed_->store(true);
  return packetConn_->Close();
}

awaitable<void> Listener::HandleConn(network::ConnPtr conn, ss::Cipher cipher, sing::ListenerHandlerPtr handler,
                                     Additions additions) {
  network::ConnPtr c = net::NewDeadlineConn(cipher.StreamConn(conn));
  // The target is the first thing in the decrypted stream, so it is read through the wrapper c,
  // and the same wrapper then carries the rest to the handler.
  auto target = co_await socks5::ReadAddr0(*c);
  if (!target) {
    c->Close();
    co_return;
  }
  co_await handler->HandleSocket(std::move(*target), std::move(c), std::move(additions));
}

awaitable<void> Listener::HandleConn2022(network::ConnPtr conn, std::shared_ptr<const ss::Method2022> method,
                                         sing::ListenerHandlerPtr handler, Additions additions) {
  // conn is copied rather than moved because the failure path below still needs the raw
  // connection.
  auto s = std::make_shared<ss::ServerConn2022>(conn, std::move(method));
  auto target = co_await s->Handshake();
  if (!target) {
    // Unlike HandleConn, this does not close at once: closing a TCP socket that holds unread input
    // sends the peer a reset.
    co_await ss::DrainAndClose(conn);
    co_return;
  }
  co_await handler->HandleSocket(std::move(*target), net::NewDeadlineConn(s), std::move(additions));
}

namespace {

// The AEAD names of the method table that this build has no primitive for.
constexpr std::string_view kAeadWithoutPrimitive[] = {
    "rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv",
    "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
    "ascon128", "ascon128a"};

// The method as the table serves it: the 2022 service, "none" as the method
// without encryption, or the own match of the name.
Result<ss::Cipher> PickServed(const config::ShadowsocksServer& config, std::shared_ptr<const ss::Method2022>* method2022) {
  if (config.Cipher == "none") return ss::Cipher();
  // Checked before PickCipher so that these names get an error naming the method and the build.
  for (std::string_view m : kAeadWithoutPrimitive) {
    if (config.Cipher == m) return Errorf("shadowsocks method %s is not available in this build", m);
  }
  if (ss::Is2022Method(config.Cipher)) {
    auto m = ss::Method2022::New(config.Cipher, config.Password);
    if (!m) return m.error();
    *method2022 = *m;
    // Only a placeholder: with *method2022 set, New and its serve function take the 2022 branches
    // and this cipher goes unused.
    return ss::Cipher();
  }
  return ss::PickCipher(config.Cipher, {}, config.Password);
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const config::ShadowsocksServer& config, constant::InboundHandlerPtr tunnel,
                                                Additions additions) {
  // The defaults apply only to an empty list; a caller that passes even one addition gets neither
  // of them.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  std::shared_ptr<const ss::Method2022> method2022;
  auto cipher = PickServed(config, &method2022);
  if (!cipher) return cipher.error();
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::SHADOWSOCKS;
  lc.Additions = additions;
  lc.MuxOption.Padding = config.MuxOption.Padding;
  auto [handler, herr] = sing::NewListenerHandler(std::move(lc));
  if (herr) return herr;
  // The ShadowTLS front and the KCP carrier are not part of this build: an
  // entry asking for one is refused rather than served without it.
  if (config.ShadowTLS.Enable) return Error::New("shadow-tls is not available in this build");
  simpleobfs::ServerWrapper simpleObfs;
  if (config.SimpleObfs.Enable) {
    const std::string& mode = config.SimpleObfs.Mode;
    if (mode == "http") {
      simpleObfs = simpleobfs::NewHTTPObfsServer;
    } else if (mode == "tls") {
      simpleObfs = simpleobfs::NewTLSObfsServer;
    } else {
      // An empty mode ends here too, as no default mode is assumed once simple-obfs is enabled.
      return Errorf("unsupported simple obfs mode: %s", mode);
    }
  }
  // This is the last configuration check before the first bind, so a refused entry leaves no
  // socket open.
  if (config.KcpTun.Enable) return Error::New("kcp-tun is not available in this build");
  auto l = std::make_shared<Listener>(config, *cipher, handler);
  l->method2022_ = method2022;
  for (const std::string& addr : inbound::SplitListen(config.Listen)) {
    if (config.Udp) {
      auto u = method2022 ? UDPListener::NewUDP2022(addr, method2022, tunnel, additions)
                          : UDPListener::NewUDP(addr, *cipher, tunnel, additions);
      if (!u) {
        // Dropping l would not be enough, because read tasks already running hold their sockets.
        // If the second address fails at its TCP bind, Close ends two UDP sockets and one TCP
        // socket.
        l->Close();
        return u.error();
      }
      l->udpListeners_.push_back(*u);
    }
    auto s = inbound::ListenContext(Background(), "tcp", addr);
    if (!s) {
      l->Close();
      return s.error();
    }
    l->listeners_.push_back(*s);
  }
  ss::Cipher served = *cipher;
  sing::ListenerHandlerPtr h = handler;
  auto serve = [served, method2022, h, additions, simpleObfs](network::ConnPtr conn) -> awaitable<void> {
    // The simple-obfs front strips the client's camouflage first.
    if (simpleObfs) conn = simpleObfs(std::move(conn));
    // serve is a plain function returning the handler's coroutine, whose by-value parameters copy
    // the captures. A running connection therefore does not depend on this lambda staying alive.
    if (method2022) return Listener::HandleConn2022(std::move(conn), method2022, h, additions);
    return Listener::HandleConn(std::move(conn), served, h, additions);
  };
  for (const auto& s : l->listeners_) {
    // Accepting starts only after every address is bound, so no TCP client is served by an entry
    // that then fails; UDP read tasks already run by now. l goes along with the raw pointer to its
    // closed_ member, which is valid only while the listener lives.
    runtime::Spawn(runtime::MakeStrand(), inbound::AcceptLoop(l, s, &l->closed_, serve));
  }
  return l;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out = inbound::ListenerAddrs(listeners_);
  // TCP addresses come first, then one entry per UDP socket, left empty if the socket reports no
  // address.
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr() ? u->LocalAddr()->String() : "");
  return out;
}

Error Listener::Close() {
  closed_.store(true);
  Error last = inbound::CloseListeners(listeners_);
  // A failure does not stop the loop, so each socket gets its close; the last error wins, and a
  // UDP error replaces one from TCP. New also calls this on a half-filled listener.
  for (const auto& u : udpListeners_) {
    if (Error e = u->Close()) last = e;
  }
  return last;
}

}  // namespace core::listener::shadowsocks
