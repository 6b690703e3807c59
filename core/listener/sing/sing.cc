/*
 * Carries decoded inbound traffic to the tunnel. A stream gets a Metadata record and goes to
 * HandleTCPConn, unless its destination is one of the reserved names, in which case
 * ParseSpecialFqdn sends it to a multiplexing server or reads it as UDP-over-stream frames.
 * Datagrams are wrapped in packet objects that pair the payload with a shared reply writer, and
 * reach HandleUDPPacket through handlePacket. The context brings per-call additions and the
 * inbound address down these paths, and the handler's own additions are applied before those of
 * the call. The VMess mux server and the packet address wrapper are process-wide slots filled
 * through setters.
 */
#include "core/listener/sing/sing.h"


#include "core/common/net/addr.h"
#include "core/common/net/bridge.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/transport/uot/uot.h"

namespace core::listener::sing {
using network::awaitable;

namespace {

const ContextKey<Additions> kAdditions("Additions");
const ContextKey<network::AddrPtr> kInAddr("InAddr");

// The result of ParseSpecialFqdn when no branch matches, built once and shared.
const Error& ErrNotSpecialFqdn() {
  static const Error e = Error::New("not special fqdn");
  return e;
}

// An IP source or destination as a raw address of the network (IPv4-mapped
// addresses reduced to IPv4); none for a name.
network::AddrPtr RawAddr(const network::Socksaddr& a, const char* net) {
  if (!a.IsIP()) return nullptr;
  return std::make_shared<network::IPPortAddr>(net, a.addr.Unmap(), a.port);
}

// Unlike RawAddr this also takes names, so the metadata's source and destination can be set from
// either form.
network::AddrPtr AsAddr(const network::Socksaddr& a) { return std::make_shared<network::SocksaddrAddr>(a); }

bool TextHas(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The error or one it wraps has one of the platform's broken-connection texts.
bool IsBrokenConnection(const Error& err) {
  if (err.IsNil()) return false;
  std::string_view t = err.Text();
  if (TextHas(t, "broken pipe") || TextHas(t, "connection reset by peer") || TextHas(t, "connection aborted") ||
      TextHas(t, "file already closed")) {
    return true;
  }
  // Wrapped errors are searched recursively, so a broken-pipe text is found at any depth of
  // causes.
  for (const Error& c : err.Causes()) {
    if (IsBrokenConnection(c)) return true;
  }
  return false;
}

// The reply writer shared by every datagram of one packet connection.
struct WriterCell {
  // Held for the whole of a reply's write, so replies go out one at a time and clearing the writer
  // waits for the one in progress.
  runtime::Mutex mu;
  // Null once the packet connection has ended, or when there was no writer to begin with;
  // WriteBack then fails instead of writing.
  PacketWriterPtr writer;
};

// One datagram handed to the tunnel.
class packet final : public constant::UDPPacketInAddr {  // NOLINT: the system's name
 public:
  packet(std::shared_ptr<WriterCell> cell, network::AddrPtr rAddr, network::AddrPtr lAddr, buf::Buffer buff)
      : cell_(std::move(cell)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buff_(std::move(buff)) {}
  std::span<const uint8_t> Data() const override {
    if (buff_.IsNull()) return {};
    return buff_.Bytes();
  }
  // Sends one reply to the client, with addr as the sender it will see. An address with a valid IP
  // and port is used directly; otherwise its text is split, so "a.test:53" becomes the name a.test
  // and port 53. If neither works, the sender stays empty and the write is still tried.
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    if (!addr) co_return network::IOResult{0, Error::New("address is invalid")};
    network::Socksaddr from;
    if (auto ap = addr->GetAddrPort(); ap && ap->GetAddr().IsValid()) {
      from = network::Socksaddr::FromAddrPort(*ap);
    } else if (auto hp = netip::SplitHostPort(addr->String()); hp) {
      from.fqdn = hp->host;
      from.port = static_cast<uint16_t>(std::atoi(hp->port.c_str()));
    }
    // Every return after this point has to unlock by hand, the one for a missing writer included.
    co_await cell_->mu.Lock();
    PacketWriterPtr w = cell_->writer;
    if (!w) {
      cell_->mu.Unlock();
      co_return network::IOResult{0, Error::New("writeBack to closed connection")};
    }
    // The span belongs to the caller while WritePacket takes ownership of its buffer, so the
    // payload is copied.
    buf::Buffer out = buf::NewSize(b.size());
    auto room = out.Extend(b.size());
    std::copy(b.begin(), b.end(), room.begin());
    Error err = co_await w->WritePacket(std::move(out), from);
    cell_->mu.Unlock();
    co_return network::IOResult{err ? 0 : b.size(), err};
  }
  // The tunnel sees the client's side as the packet's local address: this is the source or the
  // custom address built for it, while the listener's own address comes from InAddr.
  network::AddrPtr LocalAddr() const override { return rAddr_; }
  network::AddrPtr InAddr() const override { return lAddr_; }
  void Drop() override { buff_.Release(); }

 private:
  std::shared_ptr<WriterCell> cell_;
  network::AddrPtr rAddr_;
  network::AddrPtr lAddr_;
  buf::Buffer buff_;
};

// Runs last when metadata is filled in, handler additions first, so a call's additions can replace
// what the handler or the addresses have set.
void ApplyTail(constant::Metadata& m, const Additions& handler, const Context& ctx) {
  inbound::ApplyAdditions(m, handler);
  inbound::ApplyAdditions(m, getAdditions(ctx));
}

}  // namespace

// A user name stored in the context under this key is turned into an inbound-user addition by
// getAdditions.
const ContextKey<std::string> kLibraryUser("user");

namespace {
// A function-local static is built on first use, so a setter called during another file's static
// initialization still finds a constructed slot.
MarkerStreamServer& VmessMux() {
  static MarkerStreamServer s;
  return s;
}
PacketConnWrapper& PacketAddr() {
  static PacketConnWrapper w;
  return w;
}
}  // namespace

// The slot is assigned without a lock, so it has to be filled before connections are served. While
// it is empty, streams for the VMess mux name end with an error.
void SetVmessMuxServer(MarkerStreamServer server) { VmessMux() = std::move(server); }
void SetPacketAddrWrapper(PacketConnWrapper wrapper) { PacketAddr() = std::move(wrapper); }

// Must list the same names as the branches of ParseSpecialFqdn: a name only listed here would be
// diverted and then refused. The packet address name is absent because NewPacketConnection handles
// it.
bool IsSpecialFqdn(std::string_view name) {
  return name == kMuxDestination || name == kVmessMuxDestination || name == kUoTLegacyDestination ||
         name == kUoTDestination;
}

Context WithAdditions(Context ctx, Additions additions) { return WithValue(std::move(ctx), kAdditions, std::move(additions)); }
Context WithInAddr(Context ctx, network::AddrPtr addr) { return WithValue(std::move(ctx), kInAddr, std::move(addr)); }

// The user comes last, so it is applied after the additions stored in the context.
Additions getAdditions(const Context& ctx) {
  Additions out;
  if (const Additions* a = ctx.Value(kAdditions)) out = *a;
  if (const std::string* user = ctx.Value(kLibraryUser)) out.push_back(inbound::WithInUser(*user));
  return out;
}

network::AddrPtr getInAddr(const Context& ctx) {
  const network::AddrPtr* a = ctx.Value(kInAddr);
  return a ? *a : nullptr;
}

// Tells the ordinary ends of a packet session, such as EOF, a timeout or a closed socket, from
// failures worth reporting. A nil error gives false, as there is nothing to ignore.
bool ShouldIgnorePacketError(const Error& err) {
  if (err.IsNil()) return false;
  for (const Error* e : {&ErrDeadlineExceeded, &ErrEOF, &ErrClosedPipe, &ErrNetClosing, &ErrCanceled,
                         &ErrContextDeadline}) {
    if (Is(err, *e)) return true;
  }
  return IsBrokenConnection(err);
}

InboundContext ConvertMetadata(const constant::Metadata& m) {
  InboundContext out;
  out.Protocol = std::string(m.Type.String());
  out.Source = network::Socksaddr{m.SrcIP, {}, m.SrcPort};
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP.IsValid() ? m.DstIP.String() : "<nil>");
  if (auto ip = netip::ParseAddr(host); ip) {
    out.Destination = network::Socksaddr{*ip, {}, m.DstPort};
  } else {
    out.Destination = network::Socksaddr{{}, host, m.DstPort};
  }
  return out;
}

// The handler is returned even when the mux factory fails; it then has no mux service, and the
// error comes beside it for the caller to judge. Without a factory the error is nil and mux
// streams are refused later.
std::pair<ListenerHandlerPtr, Error> NewListenerHandler(ListenerConfig config) {
  auto h = std::make_shared<ListenerHandler>(std::move(config));
  h->handlerId_ = utils::NewUUIDV4();
  MuxServiceOptions options;
  options.Padding = h->config_.MuxOption.Padding;
  options.BrutalEnabled = h->config_.MuxOption.Brutal.Enabled;
  options.BrutalSendBps = utils::StringToBps(h->config_.MuxOption.Brutal.Up);
  options.BrutalReceiveBps = utils::StringToBps(h->config_.MuxOption.Brutal.Down);
  const MuxServiceFactory& factory = h->config_.MuxFactory;
  Error err;
  if (factory) {
    // The factory receives the handler itself, so its identity and configuration have to be in
    // place by now.
    auto svc = factory(*h, options);
    if (svc) {
      h->muxService_ = *svc;
    } else {
      err = svc.error();
    }
  }
  return {h, err};
}

// Gives a handler that reports another inbound type but keeps the ID and the mux service. The
// service is shared, not rebuilt, so it is still the one the factory made for the first handler.
ListenerHandlerPtr ListenerHandler::TypeMutation(constant::Type type) const {
  auto h = std::make_shared<ListenerHandler>(config_);
  h->config_.Type = type;
  h->handlerId_ = handlerId_;
  h->muxService_ = muxService_;
  return h;
}

namespace {

// A stream of UDP-over-stream frames as a library packet connection.
class UoTPacketConn final : public PacketConn {
 public:
  explicit UoTPacketConn(network::ConnPtr c) : c_(std::move(c)) {}
  // The frame is read straight into the buffer's free space, and Extend then makes the n bytes
  // part of its content.
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    auto f = co_await uot::ReadFrame(*c_, b.FreeBytes());
    if (!f) co_return network::ReadPacketResult{{}, f.error()};
    b.Extend(f->n);
    co_return network::ReadPacketResult{std::move(f->addr), Error()};
  }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr from) override {
    std::vector<uint8_t> out;
    Error e = uot::AppendFrame(out, from, b.Bytes());
    b.Release();
    if (e) co_return e;
    // Frames share one stream, so the lock keeps a frame from being written into the middle of
    // another. Encoding needs no lock, as it only touches the local vector.
    auto guard = co_await mu_.ScopedLock();
    co_return (co_await c_->Write(out)).err;
  }
  Error Close() override { return c_->Close(); }
  network::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  network::ConnPtr c_;
  runtime::Mutex mu_;
};

}  // namespace

// Returns an error without closing the stream in most refusals, so a caller that wants it closed
// has to keep its own reference, as HandleSocket does.
awaitable<Error> ListenerHandler::ParseSpecialFqdn(Context ctx, network::ConnPtr conn, InboundContext metadata) {
  // A reference into metadata, so no branch may read it after moving metadata or replacing its
  // destination.
  const std::string& name = metadata.Destination.fqdn;
  if (name == kMuxDestination) {
    if (!muxService_) co_return Error::New("stream multiplexing is not available in this build");
    auto svc = muxService_;
    Error err = co_await svc->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
    co_return err;
  }
  if (name == kVmessMuxDestination) {
    MarkerStreamServer server = VmessMux();
    if (!server) co_return Error::New("VMess multiplexing is not available in this build");
    // shared_from_this needs the handler to be owned by a shared_ptr, as NewListenerHandler and
    // TypeMutation create it.
    co_return co_await server(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata));
  }
  if (name == kUoTLegacyDestination) {
    metadata.Destination = network::Socksaddr{netip::Addr::IPv4Unspecified(), {}, 0};
    co_return co_await NewPacketConnection(std::move(ctx), std::make_shared<UoTPacketConn>(std::move(conn)),
                                           std::move(metadata));
  }
  if (name == kUoTDestination) {
    // The request precedes the first frame on the same stream and has to be consumed before the
    // frame reader takes over.
    auto request = co_await uot::ReadRequest(*conn);
    if (!request) co_return Errorf("read UoT request: %s", request.error().Text());
    // Connect mode (frames without addresses) is not spoken by our client.
    if (request->isConnect) co_return Error::New("read UoT request: connect mode is not supported");
    // This replaces the reserved name; the datagrams themselves still go to the address in each
    // frame.
    metadata.Destination = request->destination;
    co_return co_await NewPacketConnection(std::move(ctx), std::make_shared<UoTPacketConn>(std::move(conn)),
                                           std::move(metadata));
  }
  co_return ErrNotSpecialFqdn();
}

// Success only means that the stream was handed to the tunnel and its call returned: HandleTCPConn
// reports no result, so nil is returned after it.
awaitable<Error> ListenerHandler::NewConnection(Context ctx, network::ConnPtr conn, InboundContext metadata) {
  if (metadata.Destination.IsFqdn() && IsSpecialFqdn(metadata.Destination.fqdn)) {
    // Reserved names leave before the deadline wrapper below is added, so their servers get the
    // stream as it came.
    Error err = co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(metadata));
    co_return err;
  }
  if (conn->NeedAdditionalReadDeadline()) {
    conn = net::NewDeadlineConn(std::move(conn));
  }
  auto m = std::make_shared<constant::Metadata>();
  m->Type = config_.Type;
  m->RawSrcAddr = RawAddr(metadata.Source, "tcp");
  m->RawDstAddr = RawAddr(metadata.Destination, "tcp");
  inbound::WithDstAddr(AsAddr(metadata.Destination))(*m);
  inbound::WithSrcAddr(AsAddr(metadata.Source))(*m);
  // Read here because conn is moved into the tunnel call below.
  inbound::WithInAddr(conn->LocalAddr())(*m);
  ApplyTail(*m, config_.Additions, ctx);
  auto tunnel = config_.Tunnel;
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Error();
}

// Builds fresh metadata for every datagram, so datagrams of one session can have different
// destinations.
awaitable<void> ListenerHandler::handlePacket(Context ctx, constant::UDPPacketPtr p, network::Socksaddr source,
                                              network::Socksaddr destination, network::AddrPtr lAddr) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::UDP;
  m->Type = config_.Type;
  m->RawSrcAddr = RawAddr(source, "udp");
  m->RawDstAddr = RawAddr(destination, "udp");
  inbound::WithDstAddr(AsAddr(destination))(*m);
  inbound::WithSrcAddr(AsAddr(source))(*m);
  inbound::WithInAddr(std::move(lAddr))(*m);
  ApplyTail(*m, config_.Additions, ctx);
  auto tunnel = config_.Tunnel;
  co_await tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

// Reads datagrams until the first error, awaiting the tunnel's call for each before reading the
// next. It owns conn and closes it on every way out.
awaitable<Error> ListenerHandler::NewPacketConnection(Context ctx, PacketConnPtr conn, InboundContext metadata) {
  if (metadata.Destination.IsFqdn() && metadata.Destination.fqdn == kPacketAddrDestination) {
    PacketConnWrapper wrap = PacketAddr();
    if (!wrap) {
      conn->Close();
      co_return Error::New("packet address framing is not available in this build");
    }
    conn = wrap(std::move(conn));
  }
  // One key for the whole connection: every datagram gets a new address object with the same text,
  // so they can be recognized as one session even if another connection has the same source.
  const std::string key = utils::NewUUIDV4().String();
  auto cell = std::make_shared<WriterCell>();
  cell->writer = conn;
  network::AddrPtr lAddr = conn->LocalAddr();
  // An inbound address in the context takes precedence over the connection's own.
  if (network::AddrPtr in = getInAddr(ctx)) lAddr = in;
  network::AddrPtr raw = RawAddr(metadata.Source, "udp");
  const std::string typeText(config_.Type.String());
  Error readErr;
  for (;;) {
    // A new buffer each round, because the packet takes it over and the tunnel may still hold it
    // during the next read.
    buf::Buffer b = buf::NewSize(buf::kUDPBufferSize);
    network::ReadPacketResult r = co_await conn->ReadPacket(b);
    if (r.err) {
      b.Release();
      readErr = r.err;
      break;
    }
    auto rAddr = net::NewCustomAddr(typeText, key, raw);
    auto p = std::make_shared<packet>(cell, rAddr, lAddr, std::move(b));
    co_await handlePacket(ctx, std::move(p), metadata.Source, r.destination, lAddr);
  }
  // Packets may outlive this loop. Clearing the writer under the lock lets a running reply finish,
  // and later ones get the closed-connection error.
  co_await cell->mu.Lock();
  cell->writer = nullptr;
  cell->mu.Unlock();
  conn->Close();
  if (ShouldIgnorePacketError(readErr)) co_return Error();
  co_return readErr;
}

// Serves a single datagram whose session is named by the caller's key. Each call has its own
// writer cell, so the lock does not order replies across datagrams of one key.
awaitable<void> ListenerHandler::NewPacket(Context ctx, netip::AddrPort key, buf::Buffer buffer,
                                           InboundContext metadata, WriterFactory writerFactory) {
  auto cell = std::make_shared<WriterCell>();
  cell->writer = writerFactory ? writerFactory(nullptr) : nullptr;
  network::AddrPtr rAddr = RawAddr(metadata.Source, "udp");
  if (config_.Type != constant::TUN) {
    std::string text = handlerId_.String() + ":" + key.String();
    rAddr = net::NewCustomAddr(std::string(config_.Type.String()), text, rAddr);
  }
  // Without a writer there is no inbound address either; the context's one is not consulted here.
  network::AddrPtr lAddr = cell->writer ? cell->writer->LocalAddr() : nullptr;
  auto p = std::make_shared<packet>(cell, rAddr, lAddr, std::move(buffer));
  co_await handlePacket(std::move(ctx), std::move(p), metadata.Source, metadata.Destination, std::move(lAddr));
}

// Entry for a stream whose SOCKS target is already decoded. The handler's additions go in through
// NewSocket; the call's are applied directly, or travel in the context when the name is reserved.
awaitable<void> ListenerHandler::HandleSocket(socks5::Addr target, network::ConnPtr conn, Additions additions) {
  auto [in, m] = inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    Context ctx = WithAdditions(Background(), additions);
    Error err = co_await ParseSpecialFqdn(ctx, in, ConvertMetadata(*m));
    // A copy of the stream was passed on, so it can still be closed here when the special handling
    // fails.
    if (err) in->Close();
    co_return;
  }
  inbound::ApplyAdditions(*m, additions);
  auto tunnel = config_.Tunnel;
  co_await tunnel->HandleTCPConn(std::move(in), std::move(m));
}

void ListenerHandler::NewError(Context, Error err) {
  log::Warnln("%s listener get error: %+v", config_.Type.String(), err);
}

// Dials through the core's inner listener instead of a socket. The three TCP names are treated
// alike, so tcp4 or tcp6 does not restrict the address family, and the context is not used.
awaitable<Result<network::ConnPtr>> Dialer::DialContext(Context, std::string network,
                                                        network::Socksaddr destination) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return Errorf("unsupported network %s", network);
  co_return inner::HandleTcp(t_, destination.String(), proxy_);
}

awaitable<Result<PacketConnPtr>> Dialer::ListenPacket(Context, network::Socksaddr) {
  co_return Error::New("unsupported ListenPacket");
}

}  // namespace core::listener::sing
