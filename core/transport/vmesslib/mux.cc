// Mux.Cool (with XUDP) over one VMess stream, both halves, and the
// packet-address codec.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/transport/vmesslib/internal.h"

namespace core::vmess {

using network::awaitable;

namespace {

constexpr size_t kMaxMeta = 512;
constexpr size_t kSessionQueue = 64;

// How long the server's frame reader waits for room in one TCP session's
// full queue. Mux.Cool has no window, so a slow session slows the reader (and
// every session with it) to its own pace; one whose handler takes nothing for
// this long (a dial that hangs, a target that stopped reading) is ended with
// the error option, so that the others go on.
clock::Duration StallLimit() {
  static const clock::Duration d = [] {
    const char* ms = std::getenv("CORE_TEST_MUX_STALL_MS");
    if (ms != nullptr) {
      char* end = nullptr;
      long v = std::strtol(ms, &end, 10);
      if (end != ms && *end == '\0' && v > 0) return clock::Duration(std::chrono::milliseconds(v));
    }
    return clock::Duration(std::chrono::seconds(10));
  }();
  return d;
}

void PutAddrPort(std::vector<uint8_t>& out, const network::Socksaddr& a) {
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
  if (a.IsIP() && a.addr.Unmap().Is4()) {
    out.push_back(1);
    auto b = a.addr.Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (a.IsIP()) {
    out.push_back(3);
    auto b = a.addr.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const size_t n = std::min<size_t>(a.fqdn.size(), 255);
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), a.fqdn.begin(), a.fqdn.begin() + static_cast<ptrdiff_t>(n));
  }
}

// Port then address; the bytes used, 0 on a bad one.
size_t ParseAddrPort(std::span<const uint8_t> b, network::Socksaddr* a) {
  if (b.size() < 4) return 0;
  a->port = static_cast<uint16_t>(b[0] << 8 | b[1]);
  switch (b[2]) {
    case 1: {
      if (b.size() < 7) return 0;
      std::array<uint8_t, 4> v{};
      std::memcpy(v.data(), b.data() + 3, 4);
      a->addr = netip::Addr::From4(v);
      return 7;
    }
    case 3: {
      if (b.size() < 19) return 0;
      std::array<uint8_t, 16> v{};
      std::memcpy(v.data(), b.data() + 3, 16);
      a->addr = netip::Addr::From16(v);
      return 19;
    }
    case 2: {
      const size_t n = b[3];
      if (n == 0 || b.size() < 4 + n) return 0;
      a->fqdn.assign(reinterpret_cast<const char*>(b.data() + 4), n);
      return 4 + n;
    }
    default:
      return 0;
  }
}

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, const FrameMeta& m, std::span<const uint8_t> data) {
  const size_t at = out.size();
  out.resize(at + 2);
  out.push_back(static_cast<uint8_t>(m.session >> 8));
  out.push_back(static_cast<uint8_t>(m.session));
  out.push_back(m.status);
  out.push_back(m.option);
  if (m.network) {
    out.push_back(m.network);
    PutAddrPort(out, m.target);
    if (m.hasGlobalID) out.insert(out.end(), m.globalID.begin(), m.globalID.end());
  }
  const size_t len = out.size() - at - 2;
  out[at] = static_cast<uint8_t>(len >> 8);
  out[at + 1] = static_cast<uint8_t>(len);
  if (m.option & kOptionData) {
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
}

awaitable<Result<FrameMeta>> ReadFrame(network::Conn& conn, std::vector<uint8_t>* data) {
  data->clear();
  uint8_t two[2];
  if (auto r = co_await network::ReadFull(conn, two); r.err) co_return r.err;
  const size_t len = static_cast<size_t>(two[0] << 8 | two[1]);
  if (len < 4 || len > kMaxMeta) co_return Errorf("mux: invalid metadata length %d", static_cast<int>(len));
  std::array<uint8_t, kMaxMeta> mb{};
  if (auto r = co_await network::ReadFull(conn, std::span(mb.data(), len)); r.err) co_return r.err;
  FrameMeta m;
  m.session = static_cast<uint16_t>(mb[0] << 8 | mb[1]);
  m.status = mb[2];
  m.option = mb[3];
  if (m.status < kStatusNew || m.status > kStatusKeepAlive) co_return Error::New("mux: unknown session status");
  // A New frame names its target; a Keep frame of a UDP session may name
  // each datagram's.
  if ((m.status == kStatusNew && len > 4) || (m.status == kStatusKeep && len > 4 && mb[4] == kNetworkUDP)) {
    m.network = mb[4];
    if (m.network != kNetworkTCP && m.network != kNetworkUDP) co_return Error::New("mux: unknown network");
    const size_t n = ParseAddrPort(std::span(mb.data() + 5, len - 5), &m.target);
    if (n == 0) co_return Error::New("mux: invalid address");
    const size_t rest = len - 5 - n;
    if (rest >= 8) {
      m.hasGlobalID = true;
      std::memcpy(m.globalID.data(), mb.data() + 5 + n, 8);
    }
  } else if (m.status == kStatusNew) {
    co_return Error::New("mux: new session without a target");
  }
  if (m.option & kOptionData) {
    if (auto r = co_await network::ReadFull(conn, two); r.err) co_return r.err;
    const size_t n = static_cast<size_t>(two[0] << 8 | two[1]);
    data->resize(n);
    if (n) {
      if (auto r = co_await network::ReadFull(conn, *data); r.err) co_return r.err;
    }
  }
  co_return m;
}

namespace {

// Frame metadata made outside the coroutines (GCC 12 destroys aggregate
// temporaries made inside one twice).
FrameMeta Meta(uint16_t session, uint8_t status, uint8_t option = 0) {
  FrameMeta m;
  m.session = session;
  m.status = status;
  m.option = option;
  return m;
}

struct Datagram {
  std::vector<uint8_t> data;
  network::Socksaddr addr;
};

class Endpoint;

// One session: a stream (through a pipe whose far end the endpoint pumps)
// or a flow of datagrams.
struct Session {
  uint16_t id = 0;
  bool udp = false, xudp = false;
  network::Socksaddr target;
  std::shared_ptr<deadline::PipeEnd> far;  // TCP: the endpoint's end of the pipe
  std::shared_ptr<runtime::Channel<std::vector<uint8_t>>> streamIn;
  std::shared_ptr<runtime::Channel<Datagram>> packetIn;
  bool newSent = false;  // client UDP: the New frame went out
  std::array<uint8_t, 8> globalID{};
  bool hasGlobalID = false;
};
using SessionPtr = std::shared_ptr<Session>;

// The frame writer and the session table shared by both halves.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // server: a stuck session is ended (see StallLimit); the client half waits
  // for its sessions' readers, the local applications, which may pause on
  // purpose (a player with its buffer full).
  Endpoint(network::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}

  awaitable<Error> Send(const FrameMeta& m, std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    AppendFrame(out, m, data);
    auto guard = co_await wmu_.ScopedLock();
    co_return (co_await conn_->Write(out)).err;
  }

  void Add(const SessionPtr& s) {
    std::lock_guard l(mu_);
    sessions_[s->id] = s;
  }
  SessionPtr Find(uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Removes the session; true when it was there (so End goes once).
  bool Remove(const SessionPtr& s) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(s->id);
    if (it == sessions_.end() || it->second != s) return false;
    sessions_.erase(it);
    return true;
  }
  void CloseSession(const SessionPtr& s) {
    if (s->streamIn) s->streamIn->Close();
    if (s->packetIn) s->packetIn->Close();
  }
  void CloseAll() {
    std::map<uint16_t, SessionPtr> all;
    {
      std::lock_guard l(mu_);
      all.swap(sessions_);
      closed_ = true;
    }
    for (auto& [id, s] : all) CloseSession(s);
    conn_->Close();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  uint16_t NextID() {
    std::lock_guard l(mu_);
    for (;;) {
      next_ = static_cast<uint16_t>(next_ + 1);
      if (next_ != 0 && !sessions_.count(next_)) return next_;
    }
  }

  // The stream side of a TCP session: the pipe's near end, with tasks that
  // move bytes between the far end and the frames.
  std::shared_ptr<deadline::PipeEnd> OpenStream(const SessionPtr& s) {
    auto [near, far] = deadline::Pipe();
    s->far = far;
    s->streamIn = std::make_shared<runtime::Channel<std::vector<uint8_t>>>(kSessionQueue);
    auto self = shared_from_this();
    // Frames in -> the pipe.
    runtime::Spawn([self, s]() -> awaitable<void> {
      for (;;) {
        auto d = co_await s->streamIn->Receive();
        if (!d) break;
        if ((co_await s->far->Write(*d)).err) break;
      }
      s->far->Close();
    });
    // The pipe -> Keep frames, then End.
    runtime::Spawn([self, s]() -> awaitable<void> {
      std::vector<uint8_t> b(BodyCodec::kMaxPayload);
      for (;;) {
        auto r = co_await s->far->Read(b);
        if (r.n) {
          FrameMeta m = Meta(s->id, kStatusKeep, kOptionData);
          if (co_await self->Send(m, std::span(b.data(), r.n))) break;
        }
        if (r.err) break;
      }
      if (self->Remove(s)) {
        self->CloseSession(s);
        co_await self->Send(Meta(s->id, kStatusEnd), {});
      }
      s->far->Close();
    });
    return near;
  }

  // Every frame until the stream ends; onNew serves a New frame (server).
  awaitable<Error> ReadLoop(std::function<void(const FrameMeta&, std::vector<uint8_t>&)> onNew) {
    std::vector<uint8_t> data;
    Error err;
    for (;;) {
      auto m = co_await ReadFrame(*conn_, &data);
      if (!m) {
        err = m.error();
        break;
      }
      if (m->status == kStatusKeepAlive) continue;
      if (m->status == kStatusNew) {
        if (onNew) {
          onNew(*m, data);
        } else {
          co_await Send(Meta(m->session, kStatusEnd), {});
        }
        continue;
      }
      SessionPtr s = Find(m->session);
      if (!s) {
        if (m->status == kStatusKeep) co_await Send(Meta(m->session, kStatusEnd), {});
        continue;
      }
      if (m->status == kStatusEnd) {
        if (Remove(s)) CloseSession(s);
        continue;
      }
      co_await Deliver(s, *m, data);
    }
    CloseAll();
    if (Is(err, ErrEOF)) co_return Error();
    co_return err;
  }

  awaitable<void> Deliver(const SessionPtr& s, const FrameMeta& m, std::vector<uint8_t>& data) {
    if (!(m.option & kOptionData)) co_return;
    if (s->udp) {
      Datagram d;
      d.data = std::move(data);
      d.addr = m.network == kNetworkUDP ? m.target : s->target;
      data = {};
      // A full queue drops the datagram, as a network would.
      s->packetIn->TrySend(std::move(d));
      co_return;
    }
    if (data.empty()) co_return;
    std::vector<uint8_t> d = std::move(data);
    data = {};
    if (!server_) {
      co_await s->streamIn->Send(std::move(d));
      co_return;
    }
    if (s->streamIn->TrySend(std::move(d))) co_return;
    auto [ctx, cancel] = WithTimeout(Background(), StallLimit());
    Error e = co_await s->streamIn->Send(ctx, std::move(d));
    cancel();
    if (!e || Is(e, runtime::ErrChannelClosed)) co_return;
    // Stuck: this session ends (its pipe too, so its handler sees the end);
    // its later frames find no session.
    if (Remove(s)) {
      CloseSession(s);
      s->far->Close();
      co_await Send(Meta(s->id, kStatusEnd, kOptionError), {});
    }
  }

  network::ConnPtr conn_;

 private:
  const bool server_;
  runtime::Mutex wmu_;
  std::mutex mu_;
  std::map<uint16_t, SessionPtr> sessions_;
  uint16_t next_ = 0;
  bool closed_ = false;
};

// The datagram side of a UDP session.
class SessionPacketConn final : public listener::sing::PacketConn {
 public:
  SessionPacketConn(std::shared_ptr<Endpoint> ep, SessionPtr s, bool client)
      : ep_(std::move(ep)), s_(std::move(s)), client_(client) {}
  ~SessionPacketConn() override { Close(); }
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    auto d = co_await s_->packetIn->Receive();
    if (!d) co_return network::ReadPacketResult{{}, ErrEOF};
    const size_t n = std::min(d->data.size(), b.FreeLen());
    auto room = b.Extend(n);
    if (n) std::memcpy(room.data(), d->data.data(), n);
    co_return network::ReadPacketResult{std::move(d->addr), Error()};
  }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr addr) override {
    if (b.Len() > 0xFFFF) {
      b.Release();
      co_return Error::New("mux: datagram too large");
    }
    FrameMeta m = Meta(s_->id, kStatusKeep, kOptionData);
    if (client_ && !s_->newSent) {
      s_->newSent = true;
      m.status = kStatusNew;
      m.network = kNetworkUDP;
      m.target = s_->xudp ? addr : s_->target;
      m.hasGlobalID = s_->hasGlobalID;
      m.globalID = s_->globalID;
    } else if (s_->xudp) {
      m.network = kNetworkUDP;
      m.target = addr.IsValid() ? addr : s_->target;
    }
    Error e = co_await ep_->Send(m, b.Bytes());
    b.Release();
    co_return e;
  }
  Error Close() override {
    if (closed_.exchange(true)) return Error();
    if (ep_->Remove(s_)) {
      ep_->CloseSession(s_);
      runtime::Spawn([ep = ep_, id = s_->id]() -> awaitable<void> {
        co_await ep->Send(Meta(id, kStatusEnd), {});
      });
    }
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return ep_->conn_->LocalAddr(); }

 private:
  std::shared_ptr<Endpoint> ep_;
  SessionPtr s_;
  bool client_;
  std::atomic<bool> closed_{false};
};

}  // namespace

awaitable<Error> ServeMux(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata,
                          HandlerPtr handler) {
  auto ep = std::make_shared<Endpoint>(std::move(conn), true);
  auto onNew = [ep, ctx, metadata, handler](const FrameMeta& m, std::vector<uint8_t>& data) {
    auto s = std::make_shared<Session>();
    s->id = m.session;
    s->target = m.target;
    s->udp = m.network == kNetworkUDP;
    s->xudp = s->udp && m.session == 0;
    if (ep->Find(m.session)) return;  // a New for a live session is ignored
    listener::sing::InboundContext inner = metadata;
    inner.Destination = m.target;
    if (s->udp) {
      s->packetIn = std::make_shared<runtime::Channel<Datagram>>(kSessionQueue);
      ep->Add(s);
      if ((m.option & kOptionData)) s->packetIn->TrySend(Datagram{std::move(data), m.target});
      auto pc = std::make_shared<SessionPacketConn>(ep, s, false);
      runtime::Spawn([handler, ctx, pc, inner]() -> awaitable<void> {
        co_await handler->NewPacketConnection(ctx, pc, inner);
        pc->Close();
      });
      return;
    }
    ep->Add(s);
    auto near = ep->OpenStream(s);
    if ((m.option & kOptionData) && !data.empty()) s->streamIn->TrySend(std::move(data));
    runtime::Spawn([handler, ctx, near, inner]() -> awaitable<void> {
      Error e = co_await handler->NewConnection(ctx, near, inner);
      near->Close();
    });
  };
  co_return co_await ep->ReadLoop(onNew);
}

class MuxClientState {
 public:
  std::shared_ptr<Endpoint> ep;
};

MuxClient::MuxClient(network::ConnPtr conn) : state_(std::make_shared<MuxClientState>()) {
  state_->ep = std::make_shared<Endpoint>(std::move(conn), false);
  runtime::Spawn([ep = state_->ep]() -> awaitable<void> { co_await ep->ReadLoop(nullptr); });
}

MuxClient::~MuxClient() = default;

awaitable<Result<network::ConnPtr>> MuxClient::DialConn(network::Socksaddr destination) {
  auto ep = state_->ep;
  if (ep->Closed()) co_return Error::New("mux: closed");
  auto s = std::make_shared<Session>();
  s->id = ep->NextID();
  s->target = destination;
  // The stream opens before the session is in the table: the reader may find
  // it (the server's first data can come while the New frame is still being
  // written) and delivers into its queue.
  auto near = ep->OpenStream(s);
  ep->Add(s);
  FrameMeta m = Meta(s->id, kStatusNew);
  m.network = kNetworkTCP;
  m.target = destination;
  if (Error e = co_await ep->Send(m, {})) {
    near->Close();
    co_return e;
  }
  co_return network::ConnPtr(near);
}

awaitable<Result<listener::sing::PacketConnPtr>> MuxClient::DialPacket(network::Socksaddr destination, bool xudp,
                                                                       std::array<uint8_t, 8> globalID) {
  auto ep = state_->ep;
  if (ep->Closed()) co_return Error::New("mux: closed");
  auto s = std::make_shared<Session>();
  s->id = xudp ? 0 : ep->NextID();
  s->udp = true;
  s->xudp = xudp;
  s->hasGlobalID = xudp;
  s->globalID = globalID;
  s->target = destination;
  s->packetIn = std::make_shared<runtime::Channel<Datagram>>(kSessionQueue);
  ep->Add(s);
  co_return listener::sing::PacketConnPtr(std::make_shared<SessionPacketConn>(ep, s, true));
}

Error MuxClient::Close() {
  state_->ep->CloseAll();
  return Error();
}

// ---- packet addresses ----

Error AppendPacketAddr(std::vector<uint8_t>& out, const network::Socksaddr& a) {
  if (!a.IsIP()) return Error::New("packetaddr: fqdn unsupported");
  const netip::Addr ip = a.addr.Unmap();
  if (ip.Is4()) {
    out.push_back(1);
    auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(2);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
  return Error();
}

Result<std::pair<network::Socksaddr, size_t>> ParsePacketAddr(std::span<const uint8_t> b) {
  if (b.empty()) return Error::New("packetaddr: short packet");
  network::Socksaddr a;
  size_t n;
  if (b[0] == 1) {
    if (b.size() < 7) return Error::New("packetaddr: short packet");
    std::array<uint8_t, 4> v{};
    std::memcpy(v.data(), b.data() + 1, 4);
    a.addr = netip::Addr::From4(v);
    n = 5;
  } else if (b[0] == 2) {
    if (b.size() < 19) return Error::New("packetaddr: short packet");
    std::array<uint8_t, 16> v{};
    std::memcpy(v.data(), b.data() + 1, 16);
    a.addr = netip::Addr::From16(v);
    n = 17;
  } else if (b[0] == 3) {
    return Error::New("packetaddr: fqdn unsupported");
  } else {
    return Error::New("packetaddr: unknown address type");
  }
  a.port = static_cast<uint16_t>(b[n] << 8 | b[n + 1]);
  return std::make_pair(a, n + 2);
}

namespace {

class PacketAddrConn final : public listener::sing::PacketConn {
 public:
  explicit PacketAddrConn(listener::sing::PacketConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    for (;;) {
      auto r = co_await inner_->ReadPacket(b);
      if (r.err) co_return r;
      auto a = ParsePacketAddr(b.Bytes());
      if (!a) {
        b.Reset();  // a datagram without a usable address is dropped
        continue;
      }
      b.Advance(a->second);
      r.destination = a->first;
      co_return r;
    }
  }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr from) override {
    std::vector<uint8_t> head;
    if (Error e = AppendPacketAddr(head, from)) {
      b.Release();
      co_return e;
    }
    buf::Buffer out = buf::NewSize(head.size() + b.Len());
    out.Write(head);
    out.Write(b.Bytes());
    b.Release();
    network::Socksaddr marker;  // named: a braced argument of a coroutine is destroyed twice by g++ 12
    co_return co_await inner_->WritePacket(std::move(out), std::move(marker));
  }
  Error Close() override { return inner_->Close(); }
  network::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  listener::sing::PacketConnPtr inner_;
};

}  // namespace

listener::sing::PacketConnPtr NewPacketAddrConn(listener::sing::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

}  // namespace core::vmess
