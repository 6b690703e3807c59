// The bridge from protocol servers (and the TUN device) to the tunnel: each
// stream and datagram a server decoded, described by the protocol library's
// own small record, becomes a Metadata with the inbound's additions and goes to
// HandleTCPConn / HandleUDPPacket. Marker destinations that announce a
// multiplexed stream or UDP carried over a stream are recognised here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <functional>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/buf/buffer.h"
#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/addr.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/utils/utils.h"
#include "core/constant/listener.h"
#include "core/constant/metadata.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/uot/uot.h"

namespace core::listener::sing {

using Additions = std::vector<inbound::Addition>;

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;    // a rate as text, such as "100 Mbps"
  std::string Down;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

class ListenerHandler;
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;
class MuxService;
struct MuxServiceOptions;
// Makes the multiplex service of a new handler. Without a factory (no
// multiplexer in this build) handlers have none and a multiplexed stream fails.
using MuxServiceFactory =
    std::function<Result<std::shared_ptr<MuxService>>(ListenerHandler& handler, MuxServiceOptions options)>;

struct ListenerConfig {
  constant::InboundHandlerPtr Tunnel;
  constant::Type Type;
  sing::Additions Additions;
  clock::Duration UDPTimeout{};
  sing::MuxOption MuxOption;
  MuxServiceFactory MuxFactory;
};

// What a protocol library tells about one connection: its protocol name, the
// client and the destination (an IP address or a name, with a port).
struct InboundContext {
  std::string Protocol;
  network::Socksaddr Source;
  network::Socksaddr Destination;
};

// Where replies of a packet connection go: each is written to the client as
// coming from `from`.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr from) = 0;
  // The inbound's own address, when the writer knows it.
  virtual network::AddrPtr LocalAddr() const { return nullptr; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// A packet connection of a protocol library: datagrams with their own
// destinations.
class PacketConn : public PacketWriter {
 public:
  // Reads one datagram into b (which has room for it) and tells its destination.
  virtual network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) = 0;
  virtual Error Close() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The stream-multiplex service a handler serves marker streams with; it calls
// back NewConnection and NewPacketConnection for the streams inside.
class MuxService {
 public:
  virtual ~MuxService() = default;
  virtual network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, InboundContext metadata) = 0;
};
using MuxServicePtr = std::shared_ptr<MuxService>;

struct MuxServiceOptions {
  bool Padding = false;
  bool BrutalEnabled = false;
  uint64_t BrutalSendBps = 0;
  uint64_t BrutalReceiveBps = 0;
};

// The stream markers clients use.
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kVmessMuxDestination = "v1.mux.cool";
inline constexpr std::string_view kUoTLegacyDestination = uot::kLegacyDestination;
inline constexpr std::string_view kUoTDestination = uot::kDestination;
// Marks a packet connection whose datagrams each carry their own address.
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";

bool IsSpecialFqdn(std::string_view name);

// The VMess library's Mux.Cool service (for streams to the VMess multiplex
// marker) and its packet-address codec (for packet connections to the
// packet-address marker). They sit above this package: the composition root
// installs them; without them such streams and flows fail.
using MarkerStreamServer =
    std::function<network::awaitable<Error>(ListenerHandlerPtr, Context, network::ConnPtr, InboundContext)>;
void SetVmessMuxServer(MarkerStreamServer server);
using PacketConnWrapper = std::function<PacketConnPtr(PacketConnPtr)>;
void SetPacketAddrWrapper(PacketConnWrapper wrapper);

// The user name a protocol library stores for an authenticated user.
extern const ContextKey<std::string> kLibraryUser;

Context WithAdditions(Context ctx, Additions additions);
Context WithInAddr(Context ctx, network::AddrPtr addr);
// The additions of the context, with the library's user appended as WithInUser.
Additions getAdditions(const Context& ctx);  // NOLINT: the system's name
network::AddrPtr getInAddr(const Context& ctx);  // NOLINT

// True for time-outs, closed connections, cancelled contexts and exceeded
// deadlines, also when wrapped.
bool ShouldIgnorePacketError(const Error& err);

InboundContext ConvertMetadata(const constant::Metadata& metadata);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}

  const ListenerConfig& Config() const { return config_; }
  constant::Type Type() const { return config_.Type; }
  const utils::UUID& HandlerID() const { return handlerId_; }

  // Hands one stream to the tunnel and returns when the tunnel is done with it.
  network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, InboundContext metadata);
  // Reads datagrams until the connection fails; always closes it.
  network::awaitable<Error> NewPacketConnection(Context ctx, PacketConnPtr conn, InboundContext metadata);
  // One datagram of a connectionless source (the TUN stack); `key` is the
  // client's address and port.
  using WriterFactory = std::function<PacketWriterPtr(void* natConn)>;
  network::awaitable<void> NewPacket(Context ctx, netip::AddrPort key, buf::Buffer buffer, InboundContext metadata,
                                     WriterFactory writerFactory);
  // A stream whose target the server decoded itself.
  network::awaitable<void> HandleSocket(socks5::Addr target, network::ConnPtr conn, Additions additions = {});
  void NewError(Context ctx, Error err);
  network::awaitable<Error> ParseSpecialFqdn(Context ctx, network::ConnPtr conn, InboundContext metadata);
  // A copy with another inbound kind (same tunnel, additions, service and id).
  ListenerHandlerPtr TypeMutation(constant::Type type) const;

 private:
  friend std::pair<ListenerHandlerPtr, Error> NewListenerHandler(ListenerConfig config);
  network::awaitable<void> handlePacket(Context ctx, constant::UDPPacketPtr packet, network::Socksaddr source,
                                        network::Socksaddr destination, network::AddrPtr lAddr);

  ListenerConfig config_;
  utils::UUID handlerId_;
  MuxServicePtr muxService_;
};

// The handler and the multiplex service's construction error (the handler is
// returned with it; callers drop it on an error).
std::pair<ListenerHandlerPtr, Error> NewListenerHandler(ListenerConfig config);

// Lets a protocol server reach a handshake server through the tunnel.
class Dialer {
 public:
  Dialer(constant::InboundHandlerPtr t, std::string proxy) : t_(std::move(t)), proxy_(std::move(proxy)) {}
  network::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                           network::Socksaddr destination);
  network::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination);

 private:
  constant::InboundHandlerPtr t_;
  std::string proxy_;
};

}  // namespace core::listener::sing
