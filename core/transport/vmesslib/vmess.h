// The VMess protocol, client and server halves: users and their keys, the
// AEAD and legacy request headers, the body ciphers (chunk stream, length
// masking, global padding, authenticated length), the response header,
// Mux.Cool with XUDP, and the packet-address codec.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/addr.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/listener/sing/sing.h"

namespace core::vmess {

using Key = std::array<uint8_t, 16>;

// Body security as it travels in the header (zero is the client's "none"
// without the chunk stream).
enum class Security : uint8_t { kAES128CFB = 1, kAES128GCM = 3, kChacha20Poly1305 = 4, kNone = 5, kZero = 6 };

// "auto" (AES-128-GCM), "aes-128-gcm", "chacha20-poly1305", "none", "zero",
// "aes-128-cfb", in any case; others fail with "vmess: unsupported security
// type: %s" and the lower-cased name.
Result<Security> ParseSecurity(std::string_view name);

enum Command : uint8_t { kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3 };

// Request options.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// The time source of a server or client.
using TimeFunc = std::function<clock::WallTime()>;

// One user: the id (a UUID text, else the version-5 UUID of the text), the
// command key, and for a legacy user the alternative ids.
struct User {
  std::string name;
  Key id{};
  Key cmdKey{};
  std::vector<Key> alterIds;
};
User NewUser(std::string name, std::string_view uuidText, uint16_t alterIds);

// The decoded request header.
struct Request {
  uint8_t version = 1;
  Key bodyIV{};
  Key bodyKey{};
  uint8_t responseHeader = 0;
  uint8_t option = 0;
  Security security = Security::kAES128GCM;
  uint8_t command = kCommandTCP;
  network::Socksaddr destination;
  bool aead = true;
};

// ---- primitives, exposed for the fuzzers, tests and benchmarks ----

// The AEAD key derivation: nested HMAC-SHA256 over the path.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
uint32_t Fnv1a32(std::span<const uint8_t> data);

// The request header's plaintext (with its padding and checksum).
std::vector<uint8_t> EncodeRequest(const Request& r, std::span<const uint8_t> padding);
// The AEAD envelope of a plaintext header under a user's command key.
std::vector<uint8_t> SealAEADHeader(const Key& cmdKey, std::span<const uint8_t> header, int64_t unixSeconds,
                                    std::span<const uint8_t, 4> authRandom, std::span<const uint8_t, 8> nonce);
// The legacy form: the time hash of one of the user's ids, then the header
// under the command key.
std::vector<uint8_t> SealLegacyHeader(const Key& id, const Key& cmdKey, std::span<const uint8_t> header,
                                      int64_t unixSeconds);

// One direction of a body: a fresh writer or reader for the request's
// security and options, keyed by key and iv.
class BodyWriter;
class BodyReader;

// ---- server ----

// What the server hands its decoded streams and flows to.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn,
                                                  listener::sing::InboundContext metadata) = 0;
  virtual network::awaitable<Error> NewPacketConnection(Context ctx, listener::sing::PacketConnPtr conn,
                                                        listener::sing::InboundContext metadata) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct ServerOptions {
  // Off: the server waits for the whole header rather than judging the first
  // read alone (the only mode served).
  bool headerProtection = false;
  TimeFunc now;
};

class ServerState;

class Server {
 public:
  Server(HandlerPtr handler, ServerOptions options);
  ~Server();
  // Three parallel lists; replaces the users.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                    const std::vector<int>& alterIds);
  Error Start();
  // Authenticates and decodes one connection and serves it until its relay
  // ends. A refused connection returns an error; the caller closes it.
  network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata);
  Error Close();

  // The header only: the user's name and the request, or the refusal.
  network::awaitable<Result<std::pair<std::string, Request>>> ReadRequest(network::Conn& conn);

 private:
  // Reads and decodes the header; gives the handler's call for the connection, not
  // yet started, so that nothing of the header's decoding stays held while the relay
  // runs.
  // Not an aggregate: g++ 12 destroys aggregate temporaries made inside a coroutine twice.
  struct Accepted {
    explicit Accepted(Error e) : err(std::move(e)) {}
    explicit Accepted(network::awaitable<Error> s) : serve(std::move(s)) {}
    Error err;
    std::optional<network::awaitable<Error>> serve;
  };
  network::awaitable<Accepted> Accept(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata);
  static network::awaitable<Error> Serve(network::awaitable<Accepted> accept);

  HandlerPtr handler_;
  std::shared_ptr<ServerState> state_;
};

// ---- client ----

struct ClientOptions {
  bool globalPadding = false;
  bool authenticatedLength = false;
  TimeFunc now{};  // empty: ntp::Now
};

class Client {
 public:
  // security by ParseSecurity; alterId 0 selects the AEAD header.
  static Result<std::shared_ptr<Client>> New(std::string_view uuid, std::string_view security, int alterId,
                                             ClientOptions options = {});
  // A stream to destination over the carrier. Early form: the header leaves
  // with the first write. Immediate: it is written now.
  network::awaitable<Result<network::ConnPtr>> DialConn(network::ConnPtr carrier, network::Socksaddr destination,
                                                        bool early = true);
  // One datagram per chunk to destination (reads return one datagram each).
  network::awaitable<Result<network::ConnPtr>> DialPacketConn(network::ConnPtr carrier,
                                                              network::Socksaddr destination, bool early = true);
  // A mux request (no address): Mux.Cool runs over the returned stream.
  network::awaitable<Result<network::ConnPtr>> DialMux(network::ConnPtr carrier, bool early = true);
  // Deterministic parts, for tests and fuzzers.
  void SetRandomForTest(std::function<void(std::span<uint8_t>)> fill) { random_ = std::move(fill); }
  const User& GetUser() const { return user_; }

 private:
  network::awaitable<Result<network::ConnPtr>> Dial(network::ConnPtr carrier, uint8_t command,
                                                    network::Socksaddr destination, bool early);
  User user_;
  Security security_ = Security::kAES128GCM;
  bool aead_ = true;
  ClientOptions options_;
  std::function<void(std::span<uint8_t>)> random_;
};

// ---- Mux.Cool ----

inline constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
inline constexpr uint8_t kOptionData = 0x01, kOptionError = 0x02;
inline constexpr uint8_t kNetworkTCP = 1, kNetworkUDP = 2;

struct FrameMeta {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  uint8_t network = 0;  // 0: no target in the frame
  network::Socksaddr target;
  bool hasGlobalID = false;
  std::array<uint8_t, 8> globalID{};
};
// Appends one frame (metadata, then the data when the option says so).
void AppendFrame(std::vector<uint8_t>& out, const FrameMeta& meta, std::span<const uint8_t> data);
// Reads one frame: the metadata, and the data into *data (cleared first).
network::awaitable<Result<FrameMeta>> ReadFrame(network::Conn& conn, std::vector<uint8_t>* data);

// Serves Mux.Cool over conn: every session goes to handler with the source
// of metadata; returns when conn ends (every session is closed then).
network::awaitable<Error> ServeMux(Context ctx, network::ConnPtr conn, listener::sing::InboundContext metadata,
                                   HandlerPtr handler);

// The client half: sessions over one mux stream.
class MuxClientState;
class MuxClient {
 public:
  explicit MuxClient(network::ConnPtr conn);
  ~MuxClient();
  // A TCP session to destination.
  network::awaitable<Result<network::ConnPtr>> DialConn(network::Socksaddr destination);
  // A UDP session to destination; xudp sends session id 0 with the global id
  // and each datagram's address.
  network::awaitable<Result<listener::sing::PacketConnPtr>> DialPacket(network::Socksaddr destination, bool xudp,
                                                                       std::array<uint8_t, 8> globalID = {});
  Error Close();

 private:
  std::shared_ptr<MuxClientState> state_;
};

// ---- packet addresses ----

// Each datagram after 1 (IPv4) or 2 (IPv6), the address and a 2-byte port.
Error AppendPacketAddr(std::vector<uint8_t>& out, const network::Socksaddr& addr);
// The address at the front of a datagram and its length; "packetaddr: fqdn
// unsupported" for a name, an error for a short or unknown one.
Result<std::pair<network::Socksaddr, size_t>> ParsePacketAddr(std::span<const uint8_t> b);
// A packet connection whose datagrams each carry their own address, over one
// whose datagrams all go to the packet-address marker.
listener::sing::PacketConnPtr NewPacketAddrConn(listener::sing::PacketConnPtr inner);

}  // namespace core::vmess
