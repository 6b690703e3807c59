/*
 * Serves the Trojan protocol on TCP listeners: a connection is matched to a user by its leading
 * key, then its request decides where it goes. Listener::New builds the shared Service, the
 * optional HTTP front and the security layer, binds the addresses and starts an accept loop for
 * each. Bare connections and the front's tunnels both enter at HandleConn, which checks the key
 * and passes on to Request. Request hands a TCP stream to handler_, runs ServeUDP to turn frames
 * into packets for tunnel_, or runs ServeMux, whose streams come back to Request without a key of
 * their own.
 */
#include "core/listener/trojan/server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/net/bridge.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/utils.h"
#include "core/listener/front/front.h"
#include "core/listener/http/http.h"
#include "core/transport/smux/smux.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vmess/front.h"

namespace core::listener::trojan {

using network::awaitable;
namespace tj = core::trojan;
namespace lf = core::listener::front;

namespace {

// The address of one UDP association: its own random name, so that every
// association is a flow of its own, standing for the client's address.
class associationAddr final : public netip::NetAddr {  // NOLINT: the system's name
 public:
  explicit associationAddr(network::AddrPtr raw) : name_(utils::NewUUIDV4().String()), raw_(std::move(raw)) {}
  std::string Network() const override { return "Trojan"; }
  std::string String() const override { return name_; }
  netip::NetAddrPtr RawAddr() const override { return raw_; }

 private:
  std::string name_;
  network::AddrPtr raw_;
};

// One datagram of an association; replies go back as frames on its stream.
class packet final : public constant::UDPPacketInAddr {  // NOLINT: the system's name
 public:
  packet(tj::PacketConnPtr pc, network::AddrPtr rAddr, std::span<const uint8_t> payload, core::packet::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}
  ~packet() override { Drop(); }
  std::span<const uint8_t> Data() const override { return payload_; }
  // The payload is only a view of the read buffer, so it is emptied once put_ has given that
  // buffer back.
  void Drop() override {
    put_();
    payload_ = {};
  }
  // The source the tunnel sees is the association's random name; the client's real address stays
  // reachable through its RawAddr().
  network::AddrPtr LocalAddr() const override { return rAddr_; }
  network::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    // A reply frame has to name an address, so null is refused before anything is written.
    if (!addr) co_return network::IOResult{0, Error::New("address is invalid")};
    co_return co_await pc_->WriteTo(b, std::move(addr));
  }

 private:
  tj::PacketConnPtr pc_;
  network::AddrPtr rAddr_;
  std::span<const uint8_t> payload_;
  core::packet::PutFunc put_;
};

}  // namespace

std::optional<std::string> Service::UserOf(std::span<const uint8_t> key) const {
  std::optional<std::string> user;
  // The comparison below reads KeyLength bytes from both sides, so a span of any other length must
  // not reach it.
  if (key.size() != tj::KeyLength) return user;
  // Every key is compared in full; the last match wins, as a later user of the
  // same password replaces an earlier one.
  for (const auto& [k, name] : keys_) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guessed key was right.
    if (CRYPTO_memcmp(k.data(), key.data(), tj::KeyLength) == 0) user = name;
  }
  return user;
}

awaitable<void> Service::HandleConn(network::ConnPtr conn, Additions additions) const {
  network::ConnPtr c = conn;
  // The cipher goes on first, so the key and everything after it are read through it; the deadline
  // wrapper sits outermost because the limits below are set on it.
  if (cipher_) c = cipher_->StreamConn(c);
  c = net::NewDeadlineConn(c);
  // The key and the request come within the handshake limit; Request lifts it
  // once they are read, so a tunnel may idle afterwards.
  (void)c->SetReadDeadline(clock::Now() + http::HandshakeTimeout());
  uint8_t key[tj::KeyLength];
  if ((co_await network::ReadFull(*c, key)).err) {
    c->Close();
    co_return;
  }
  std::optional<std::string> user = UserOf(key);
  if (!user) {
    c->Close();
    co_return;
  }
  // additions is this connection's own copy, so the user's name does not leak into other
  // connections; ServeMux passes it on to the streams of the session.
  additions.push_back(inbound::WithInUser(*user));
  // These two bytes end the key line; they are consumed whatever their values, so that Request
  // starts at the command byte.
  uint8_t crlf[2];
  if ((co_await network::ReadFull(*c, crlf)).err) {
    c->Close();
    co_return;
  }
  co_await Request(std::move(c), std::move(additions), false);
}

// Reads command, address and, on a bare connection, two closing bytes, all under the deadline the
// caller has set. A muxed stream has no closing bytes: what follows its address is already
// payload.
awaitable<void> Service::Request(network::ConnPtr conn, Additions additions, bool muxed) const {
  auto command = co_await socks5::ReadByte(*conn);
  if (!command || (*command != tj::CommandTCP && *command != tj::CommandUDP && *command != tj::CommandMux)) {
    conn->Close();
    co_return;
  }
  // The address is present for every command and must be consumed, though only the TCP branch uses
  // it.
  auto target = co_await socks5::ReadAddr0(*conn);
  if (!target) {
    conn->Close();
    co_return;
  }
  if (!muxed) {
    uint8_t crlf[2];
    if ((co_await network::ReadFull(*conn, crlf)).err) {
      conn->Close();
      co_return;
    }
  }
  (void)conn->SetReadDeadline(network::kNoDeadline);
  switch (*command) {
    case tj::CommandTCP:
      co_await handler_->HandleSocket(std::move(*target), std::move(conn), std::move(additions));
      break;
    case tj::CommandUDP:
      co_await ServeUDP(std::move(conn), std::move(additions));
      break;
    // Only CommandMux gets here, as other values were refused above.
    default:
      // No session inside a session.
      if (muxed) {
        conn->Close();
        co_return;
      }
      co_await ServeMux(std::move(conn), std::move(additions));
      break;
  }
}

awaitable<void> Service::ServeUDP(network::ConnPtr conn, Additions additions) const {
  auto pc = tj::NewPacketConn(conn);
  // Made once, before the loop: datagrams of this stream share one name and so belong to one flow.
  auto association = std::make_shared<associationAddr>(conn->RemoteAddr());
  for (;;) {
    core::packet::WaitReadFromResult r = co_await pc->WaitReadFrom();
    if (r.err) {
      // No packet has taken over the buffer on this path, so it is given back here.
      r.put();
      break;
    }
    // The frame names the datagram's destination.
    socks5::Addr dest = socks5::ParseAddrToSocksAddr(r.addr.get());
    // The release function moves into the packet, which from now on decides how long r.data stays
    // valid.
    auto p = std::make_shared<packet>(pc, association, r.data, std::move(r.put));
    auto [pkt, metadata] = inbound::NewPacket(dest, std::move(p), constant::TROJAN, additions);
    co_await tunnel_->HandleUDPPacket(std::move(pkt), std::move(metadata));
  }
  pc->Close();
}

awaitable<void> Service::ServeMux(network::ConnPtr conn, Additions additions) const {
  smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  cfg.KeepAliveInterval = std::chrono::seconds(10);
  cfg.KeepAliveTimeout = std::chrono::seconds(30);
  cfg.MaxFrameSize = 32768;
  // The session limit is 64 times the stream limit below: 4 MiB against 64 KiB.
  cfg.MaxReceiveBuffer = 4 * 1024 * 1024;
  cfg.MaxStreamBuffer = 64 * 1024;
  auto session = smux::Server(conn, cfg);
  if (!session) {
    conn->Close();
    co_return;
  }
  // Each stream's task keeps the service and the session alive.
  for (;;) {
    auto st = co_await (*session)->AcceptStream();
    if (!st) break;
    network::ConnPtr stream = net::NewDeadlineConn(*st);
    // A stream's request comes within the handshake limit too, or the stream
    // ends: a client that opens streams and never speaks holds nothing.
    (void)stream->SetReadDeadline(clock::Now() + http::HandshakeTimeout());
    // A task per stream lets the next one be accepted while this one is served. shared_from_this
    // needs the Service to be owned by a shared_ptr, as NewService makes it.
    runtime::Spawn([self = shared_from_this(), stream, additions, s = *session]() -> runtime::awaitable<> {
      co_await self->Request(stream, additions, true);
      stream->Close();
    });
  }
  (*session)->Close();
  conn->Close();
}

Result<ServicePtr> NewService(const config::TrojanServer& config, sing::ListenerHandlerPtr handler,
                              constant::InboundHandlerPtr tunnel) {
  std::vector<std::pair<tj::KeyBytes, std::string>> keys;
  if (config.Users) {
    // The configured order is kept, because UserOf lets the later of two equal keys win. Without
    // users the list stays empty and every key is refused.
    for (const auto& u : *config.Users) keys.emplace_back(tj::Key(u.Password), u.Username);
  }
  std::optional<core::shadowsocks::Cipher> cipher;
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Error::New("empty password");
    const std::string method = config.TrojanSSOption.Method.empty() ? "AES-128-GCM" : config.TrojanSSOption.Method;
    auto c = core::shadowsocks::PickCipher(method, {}, config.TrojanSSOption.Password);
    if (!c) return c.error();
    cipher = std::move(*c);
  }
  return ServicePtr(std::make_shared<Service>(std::move(keys), std::move(cipher), std::move(handler), std::move(tunnel)));
}

Result<std::shared_ptr<Listener>> Listener::New(const config::TrojanServer& config, constant::InboundHandlerPtr tunnel,
                                                Additions additions) {
  // The defaults apply only when the caller gives no additions at all; they are not merged into a
  // partial list.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TROJAN"), inbound::WithSpecialRules("")};
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::TROJAN;
  lc.Additions = additions;
  lc.MuxOption.Padding = config.MuxOption.Padding;
  auto [handler, herr] = sing::NewListenerHandler(std::move(lc));
  if (herr) return herr;
  auto service = NewService(config, handler, tunnel);
  if (!service) return service.error();
  // The WebSocket and gRPC carriers serve on the shared HTTP front; its
  // tunnels are authenticated like bare connections.
  std::shared_ptr<vmess::HTTPFront> front;
  std::vector<std::string> alpn;
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty()) {
    ServicePtr svc = *service;
    auto f = vmess::HTTPFront::New({.WsPath = config.WsPath, .GrpcServiceName = config.GrpcServiceName},
                                   [svc, additions](network::ConnPtr tunnel) -> awaitable<void> {
                                     co_await svc->HandleConn(std::move(tunnel), additions);
                                   });
    if (!f) return f.error();
    front = *f;
    alpn = front->NextProtos();
  }
  auto security = lf::Security::Build(lf::SecurityConfig::Of(config), alpn);
  if (!security) {
    // The front has no listener to own it yet, so this error path closes it itself.
    if (front) front->Close();
    return security.error();
  }
  const bool plainAllowed = config.TrojanSSOption.Enabled || config.AllowInsecure;
  auto l = std::make_shared<Listener>(config);
  // From here on l->Close() releases the front along with the sockets bound so far.
  l->front_ = front;
  for (const std::string& addr : inbound::SplitListen(config.Listen)) {
    auto s = inbound::ListenContext(Background(), "tcp", addr);
    if (!s) {
      l->Close();
      return s.error();
    }
    // Stored before the security check, so that the Close() there also releases this socket.
    l->listeners_.push_back(*s);
    if (!security->Secured() && !plainAllowed) {
      l->Close();
      return Error::New("disallow using Trojan without both certificates/reality/ss/allow-insecure config");
    }
  }
  ServicePtr svc = *service;
  // Accepting starts only after every address is bound: if the second of two addresses is busy,
  // the first has not served anyone.
  for (const auto& s : l->listeners_) {
    runtime::Spawn(runtime::MakeStrand(),
                   inbound::AcceptLoop(l, s, &l->closed_, [svc, sec = *security, front, additions](network::ConnPtr conn) {
                     return lf::ServeAccepted(sec, front, std::move(conn),
                                                 [svc, additions](network::ConnPtr c) -> awaitable<void> {
                                                   co_await svc->HandleConn(std::move(c), additions);
                                                 });
                   }));
  }
  return l;
}

std::vector<std::string> Listener::AddrList() const { return inbound::ListenerAddrs(listeners_); }

Error Listener::Close() {
  // The flag is set before the sockets close, so an accept that fails because of the closing finds
  // it already true. front_ may be null, and the error returned is that of the sockets alone.
  closed_.store(true);
  Error last = inbound::CloseListeners(listeners_);
  if (front_) front_->Close();
  return last;
}

}  // namespace core::listener::trojan
