/*
 * Decodes VLESS requests and wraps the stream for the replies. NewConnection passes Accept's call
 * to Serve; Accept reads the header with ReadRequest, finds the user, checks the flow and picks
 * the handler call for the command. Serve then awaits that call after Accept has finished.
 * ServerConn adds the response header to the first write, and ServerPacketConn frames datagrams on
 * top of it. The users must be set with UpdateUsers before connections are served, since nothing
 * here locks them.
 */
#include "core/listener/sing_vless/service.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "core/common/buf/buffer.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/utils.h"
#include "core/transport/vless/vision/vision.h"

namespace core::listener::sing_vless {

using network::awaitable;
using network::IOResult;

namespace {

// Also the front space that ServerConn asks for and that ServerPacketConn keeps free for it.
constexpr size_t kResponseHead = 2;

class ServerConn final : public network::ConnWrapper {
 public:
  explicit ServerConn(network::ConnPtr conn) : ConnWrapper(std::move(conn)) {}
  // Reports only the caller's bytes: a first write of 5 bytes sends 7 and returns 5. An empty
  // first write still sends the header alone.
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    if (written_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
    // The vector starts zeroed, so its first two bytes already are the header 00 00.
    std::vector<uint8_t> out(kResponseHead + p.size());
    if (!p.empty()) std::memcpy(out.data() + kResponseHead, p.data(), p.size());
    // Marked also when the write fails: the header is never sent twice.
    written_.store(true, std::memory_order_release);
    IOResult r = co_await conn_->Write(out);
    if (r.err) co_return IOResult{0, r.err};
    co_return IOResult{p.size(), Error()};
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    if (!written_.load(std::memory_order_acquire)) {
      written_.store(true, std::memory_order_release);
      // With two free bytes before the data the header goes in place; otherwise header and data
      // are copied into a new buffer.
      if (b.Start() >= kResponseHead) {
        auto head = b.ExtendHeader(kResponseHead);
        head[0] = head[1] = 0;
      } else {
        buf::Buffer nb = buf::Buffer::NewSize(kResponseHead + b.Len());
        const uint8_t zero[kResponseHead] = {0, 0};
        nb.Write(zero);
        nb.Write(b.Bytes());
        b.Release();
        b = std::move(nb);
      }
    }
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  // Only the first write needs the room; afterwards callers need not reserve any.
  size_t FrontHeadroom() const override { return written_.load(std::memory_order_acquire) ? 0 : kResponseHead; }
  bool ReaderReplaceable() const override { return true; }
  // Until the header has gone out, writing past this wrapper would lose it. Reads are not changed
  // here, so the reader can be replaced from the start.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  std::atomic<bool> written_{false};
};

// Each datagram is a 2-byte big-endian length and its payload. The frame has no address: reads
// report the fixed destination, and WritePacket ignores the one it is given.
class ServerPacketConn final : public sing::PacketConn {
 public:
  ServerPacketConn(network::ConnPtr conn, network::Socksaddr dest) : conn_(std::move(conn)), dest_(std::move(dest)) {}
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    if (broken_) co_return network::ReadPacketResult{{}, broken_};
    uint8_t len[2];
    if (IOResult r = co_await network::ReadFull(*conn_, len); r.err) co_return network::ReadPacketResult{{}, r.err};
    // High byte first: 01 2C is 1 * 256 + 44 = 300 bytes.
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    // The rest of the datagram would be read as the next one: every later
    // read fails too.
    if (n > b.FreeLen()) {
      broken_ = network::ErrShortBuffer;
      co_return network::ReadPacketResult{{}, broken_};
    }
    if (IOResult r = co_await network::ReadFull(*conn_, b.FreeBytes().first(n)); r.err) {
      co_return network::ReadPacketResult{{}, r.err};
    }
    // Extended only after a full read, so a failed read adds nothing to the buffer's length.
    b.Extend(n);
    co_return network::ReadPacketResult{dest_, Error()};
  }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr) override {
    // The length field has 16 bits, so 65535 bytes is the largest payload; a larger one would be
    // sent with a truncated length and the peer would lose the frame boundaries.
    if (b.Len() > 0xFFFF) {
      b.Release();
      co_return Error::New("vless: datagram too large");
    }
    const uint16_t n = static_cast<uint16_t>(b.Len());
    if (b.Start() >= 2) {
      auto head = b.ExtendHeader(2);
      head[0] = static_cast<uint8_t>(n >> 8);
      head[1] = static_cast<uint8_t>(n & 0xFF);
    } else {
      // For a payload of 100 bytes this allocates 104: 2 kept free, 2 for the length, 100 of data.
      // ServerConn can then add its header without a second copy.
      buf::Buffer nb = buf::Buffer::NewSize(2 + n + kResponseHead);
      nb.Resize(kResponseHead, 0);  // room for the response header in front
      const uint8_t head[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
      nb.Write(head);
      nb.Write(b.Bytes());
      b.Release();
      b = std::move(nb);
    }
    // Keeps concurrent datagrams whole on the shared stream: one frame is written before the next
    // begins. The framing above needs no lock because it touches only this call's buffer.
    auto guard = co_await mu_.ScopedLock();
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  network::ConnPtr conn_;
  network::Socksaddr dest_;
  runtime::Mutex mu_;
  Error broken_;
};

awaitable<Result<uint8_t>> ReadOne(network::Conn& conn) {
  uint8_t b[1];
  if (IOResult r = co_await network::ReadFull(conn, b); r.err) co_return r.err;
  co_return b[0];
}

}  // namespace

std::string UUIDText(const vless::UUID& id) {
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return out;
}

// Fields are read one by one with their exact sizes, because bytes after the header belong to the
// payload and must stay in the connection.
awaitable<Result<Request>> ReadRequest(network::Conn& conn) {
  Request req;
  auto version = co_await ReadOne(conn);
  if (!version) co_return version.error();
  if (*version != 0) co_return Errorf("unknown version: %d", static_cast<int>(*version));
  if (IOResult r = co_await network::ReadFull(conn, req.id); r.err) co_return r.err;
  auto addonsLen = co_await ReadOne(conn);
  if (!addonsLen) co_return addonsLen.error();
  if (*addonsLen != 0) {
    // The length is a single byte, so 255 covers the largest addons.
    uint8_t raw[255];
    if (IOResult r = co_await network::ReadFull(conn, std::span(raw, *addonsLen)); r.err) co_return r.err;
    vless::Addons a;
    if (!a.ParseFromArray(raw, *addonsLen)) co_return Error::New("vless: bad addons");
    req.addons = std::move(a);
  }
  auto command = co_await ReadOne(conn);
  if (!command) co_return command.error();
  req.command = *command;
  // A Mux request ends at the command. Reading a port here would consume the first bytes of its
  // session.
  if (req.command == vless::kCommandMux) co_return req;
  uint8_t port[2];
  if (IOResult r = co_await network::ReadFull(conn, port); r.err) co_return r.err;
  // High byte first: 01 BB is 443.
  req.destination.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  auto family = co_await ReadOne(conn);
  if (!family) co_return family.error();
  switch (*family) {
    case vless::kAtypIPv4: {
      std::array<uint8_t, 4> a;
      if (IOResult r = co_await network::ReadFull(conn, a); r.err) co_return Errorf("read ipv4 address: %s", r.err.Text());
      req.destination.addr = netip::Addr::From4(a);
      break;
    }
    case vless::kAtypDomain: {
      auto n = co_await ReadOne(conn);
      if (!n) co_return Errorf("read fqdn: %s", n.error().Text());
      std::string name(*n, '\0');
      if (IOResult r = co_await network::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size()));
          r.err) {
        co_return Errorf("read fqdn: %s", r.err.Text());
      }
      // A name that is an IP literal is that address.
      if (auto ip = netip::ParseAddr(name)) {
        req.destination.addr = ip->Unmap();
      } else {
        req.destination.fqdn = std::move(name);
      }
      break;
    }
    case vless::kAtypIPv6: {
      std::array<uint8_t, 16> a;
      if (IOResult r = co_await network::ReadFull(conn, a); r.err) co_return Errorf("read ipv6 address: %s", r.err.Text());
      req.destination.addr = netip::Addr::From16(a).Unmap();
      break;
    }
    default:
      co_return Errorf("unknown address family: %d", static_cast<int>(*family));
  }
  co_return req;
}

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  std::vector<std::pair<vless::UUID, std::string>> users;
  std::map<std::string, std::string> userFlows;
  // Surplus names or UUIDs are ignored, and a missing flow counts as empty.
  for (size_t i = 0; i < names.size() && i < uuids.size(); ++i) {
    const vless::UUID id = utils::UUIDMap(uuids[i]).Bytes();
    bool replaced = false;
    for (auto& [k, name] : users) {
      if (k == id) {
        name = names[i];
        replaced = true;
      }
    }
    if (!replaced) users.emplace_back(id, names[i]);
    // Flows are keyed by name, so two UUIDs with the same name share the flow given last.
    userFlows[names[i]] = i < flows.size() ? flows[i] : std::string();
  }
  users_ = std::move(users);
  flows_ = std::move(userFlows);
}

std::optional<std::string> Service::UserOf(const vless::UUID& id) const {
  std::optional<std::string> user;
  for (const auto& [k, name] : users_) {
    // The comparison takes the same time wherever the bytes differ, and the loop goes on after a
    // match, so timing does not show which id matched. UpdateUsers keeps the ids unique, so at
    // most one entry matches.
    if (CRYPTO_memcmp(k.data(), id.data(), id.size()) == 0) user = name;
  }
  return user;
}

awaitable<Error> Service::NewConnection(Context ctx, network::ConnPtr conn, sing::InboundContext metadata) {
  return Serve(Accept(std::move(ctx), std::move(conn), std::move(metadata)));
}

// The one frame that lives as long as the relay: it holds the accepting call, then the
// served one alone.
awaitable<Error> Service::Serve(awaitable<Accepted> accept) {
  Accepted next = co_await std::move(accept);
  // No call to serve means that Accept refused the request, and err says why.
  if (!next.serve) co_return next.err;
  co_return co_await std::move(*next.serve);
}

awaitable<Service::Accepted> Service::Accept(Context ctx, network::ConnPtr conn, sing::InboundContext metadata) {
  auto req = co_await ReadRequest(*conn);
  if (!req) co_return Accepted(req.error());
  std::optional<std::string> user = UserOf(req->id);
  if (!user) co_return Accepted(Error::New("unknown UUID: " + UUIDText(req->id)));
  // The handler finds the authenticated name in the context under this key.
  ctx = WithValue(std::move(ctx), sing::kLibraryUser, *user);
  auto f = flows_.find(*user);
  const std::string expected = f == flows_.end() ? std::string() : f->second;
  const std::string requested = req->addons ? req->addons->flow() : std::string();
  // A request that names no flow passes even when the user has one; a named flow must equal the
  // configured one.
  if (!requested.empty() && requested != expected) {
    co_return Accepted(Error::New("flow mismatch: expected " + (expected.empty() ? std::string("none") : expected) +
                                  ", but got " + requested));
  }
  network::ConnPtr stream = NewServerConn(conn);
  if (!requested.empty()) {
    if (requested != vless::kXRV) co_return Accepted(Error::New("unknown flow: " + requested));
    // Vision takes both the wrapped stream, which adds the response header, and the connection
    // beneath it.
    auto v = vless::vision::NewConn(stream, conn, req->id);
    if (!v) co_return Accepted(Error::New("initialize vision: " + v.error().String()));
    stream = *v;
    if (req->command == vless::kCommandUDP) {
      co_return Accepted(Error::New(std::string(vless::kXRV) + " flow does not support UDP"));
    }
  }
  metadata.Protocol = "vless";
  switch (req->command) {
    case vless::kCommandTCP:
      metadata.Destination = req->destination;
      // The call is only created here; Serve awaits it once this frame is done.
      co_return Accepted(handler_->NewConnection(std::move(ctx), std::move(stream), std::move(metadata)));
    case vless::kCommandUDP:
      metadata.Destination = req->destination;
      co_return Accepted(handler_->NewPacketConnection(
          std::move(ctx), NewServerPacketConn(std::move(stream), req->destination), std::move(metadata)));
    // The destination stays unset, because ReadRequest read none for this command.
    case vless::kCommandMux:
      co_return Accepted(vmess::ServeMux(std::move(ctx), std::move(stream), std::move(metadata), handler_));
    default:
      co_return Accepted(Errorf("unknown command: %d", static_cast<int>(req->command)));
  }
}

network::ConnPtr NewServerConn(network::ConnPtr conn) { return std::make_shared<ServerConn>(std::move(conn)); }

// Expects a stream from NewServerConn. A first datagram "hi" then goes out as 00 00, the length 00
// 02 and the two letters; later ones have only the length in front.
sing::PacketConnPtr NewServerPacketConn(network::ConnPtr serverConn, network::Socksaddr destination) {
  return std::make_shared<ServerPacketConn>(std::move(serverConn), std::move(destination));
}

}  // namespace core::listener::sing_vless
