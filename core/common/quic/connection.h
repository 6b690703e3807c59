// One QUIC connection as a state machine without I/O: datagrams go in (Receive) and
// come out (Send), time is handed in by the caller, and the caller waits until
// NextTimeout before calling OnTimeout. The TLS handshake of the engine runs as a
// task of the runtime and feeds the connection's CRYPTO streams. Every operation is
// safe to call from any thread (one lock per connection).
//
// It carries the handshake at the three encryption levels, bidirectional and
// unidirectional streams with flow control at both levels (windows grow towards a
// maximum), loss detection and recovery (RFC 9002) with the congestion controller
// behind CongestionControl (replaceable at any time), close codes and reasons,
// idle and handshake timeouts and keep-alive PINGs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/quic/congestion.h"
#include "core/common/quic/wire.h"

namespace core::ca {
struct TLSConfig;
struct ServerTLSConfig;
}  // namespace core::ca
namespace core::tls::engine {
class ClientSessionCache;
}  // namespace core::tls::engine

namespace core::quic {

class TokenStore;
// The congestion controller a connection starts with.
enum class CongestionAlgorithm { kCubic, kNewReno };

struct Config {
  CongestionAlgorithm Congestion = CongestionAlgorithm::kCubic;
  Duration HandshakeIdleTimeout = 5'000 * kMillisecond;
  Duration MaxIdleTimeout = 30'000 * kMillisecond;
  Duration KeepAlivePeriod = 0;  // 0: off
  // The size of the first packets; 0 means 1280, kept within 1200..1452 (written back).
  uint16_t InitialPacketSize = 0;
  uint64_t InitialStreamReceiveWindow = 512 * 1024;
  uint64_t MaxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t InitialConnectionReceiveWindow = 768 * 1024;
  uint64_t MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Streams the peer may open; negative: none (0 means the default 100).
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // A folder for one JSON-lines trace per connection ("<connection ID>_<client|server>.qlog"):
  // packets sent, received and lost, the congestion window, bytes in flight, the RTT,
  // and the close. Empty: no trace.
  std::string TraceDir;
  // Packets sent under one 1-RTT key before this side starts a key update; 0: 2^22,
  // below the AEAD limits of every suite.
  uint64_t KeyUpdateInterval = 0;
  // Servers: every new client address is validated with a Retry first.
  bool RequireAddressValidation = false;
  // Servers: the static key of stateless reset tokens. Listeners that share it can
  // reset each other's connections (after a restart, or behind one address). Empty: a
  // random key per listener.
  Bytes StatelessResetKey;
  // Clients: the session tickets of the servers (by the TLS configuration's server
  // name), each kept with the server's transport parameters; a dial resumes with one,
  // and DialEarly sends 0-RTT data with it (early.h: NewSessionCache). Empty: every
  // handshake is a full one.
  std::shared_ptr<tls::engine::ClientSessionCache> SessionCache;
  // Servers: resuming clients may send 0-RTT data (replay-checked), and Accept may hand
  // a connection back before its handshake completes. Off: resumption without it.
  bool Allow0RTT = false;
  // Clients: the address-validation tokens servers gave in NEW_TOKEN frames, by the TLS
  // configuration's server name; a connection's first Initial carries one (token.h:
  // NewTokenStore). Empty: none kept.
  std::shared_ptr<quic::TokenStore> Tokens;
  // Datagrams (RFC 9221): advertised with max_datagram_frame_size (MaxDatagramFrameSize,
  // 0: 65535) and sent only to a peer that advertised it too. Received datagrams wait
  // in a queue of DatagramReceiveQueue (0: 128); more are dropped.
  // Path-MTU discovery raises the packet size from InitialPacketSize up to 1452 once
  // the handshake is confirmed (kernel UDP sockets get the don't-fragment bit).
  bool DisablePathMTUDiscovery = false;
  bool EnableDatagrams = false;
  uint64_t MaxDatagramFrameSize = 0;
  size_t DatagramReceiveQueue = 0;
};
// The defaults filled in and the packet size kept in range.
void Normalize(Config& c);

// What a connection ended with, as the system's error texts.
struct CloseInfo {
  bool Application = false;
  bool Remote = false;
  bool IdleTimeout = false;
  bool HandshakeTimeout = false;
  // The server answered with Version Negotiation offering only `Offered`.
  bool NoCompatibleVersion = false;
  std::vector<uint32_t> Offered;
  // The server answered with a stateless reset of this token.
  bool StatelessReset = false;
  std::array<uint8_t, 16> ResetToken{};
  uint64_t Code = 0;
  std::string Reason;
  // "Application error 0x2a (remote): bye", "PROTOCOL_VIOLATION (local): ...",
  // "CRYPTO_ERROR 0x131 (remote): tls: access denied", "timeout: no recent network
  // activity", "timeout: handshake did not complete in time", "no compatible QUIC version
  // found (we support [v1], server offered [0x1a2a3a4a])".
  std::string Text() const;
  // The error of the kind above.
  Error ToError() const;
};

// The errors a connection and its streams end with, found with As<T> through
// wrapping. Only the timeouts are Timeout(); only the stateless reset is Temporary().
class ApplicationError final : public ErrorDetail {
 public:
  ApplicationError(uint64_t code, bool remote, std::string reason, std::string text)
      : ErrorDetail(std::move(text), {}), Code(code), Remote(remote), Reason(std::move(reason)) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
  uint64_t Code;
  bool Remote;
  std::string Reason;
};
class TransportError final : public ErrorDetail {
 public:
  TransportError(uint64_t code, bool remote, std::string reason, std::string text)
      : ErrorDetail(std::move(text), {}), Code(code), Remote(remote), Reason(std::move(reason)) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
  uint64_t Code;  // 0x100 + alert for TLS failures
  bool Remote;
  std::string Reason;
};
class IdleTimeoutError final : public ErrorDetail {
 public:
  IdleTimeoutError() : ErrorDetail("timeout: no recent network activity", {}) {}
  bool Timeout() const { return true; }
  bool Temporary() const { return false; }
};
class HandshakeTimeoutError final : public ErrorDetail {
 public:
  HandshakeTimeoutError() : ErrorDetail("timeout: handshake did not complete in time", {}) {}
  bool Timeout() const { return true; }
  bool Temporary() const { return false; }
};
// The server offers no version this client speaks.
class VersionNegotiationError final : public ErrorDetail {
 public:
  VersionNegotiationError(std::vector<uint32_t> ours, std::vector<uint32_t> theirs, std::string text)
      : ErrorDetail(std::move(text), {}), Ours(std::move(ours)), Theirs(std::move(theirs)) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
  std::vector<uint32_t> Ours, Theirs;
};
// "received a stateless reset with token 0123...": the server lost the connection (it
// restarted, or another one took its address), so a new dial may well work.
class StatelessResetError final : public ErrorDetail {
 public:
  StatelessResetError(std::array<uint8_t, 16> token, std::string text)
      : ErrorDetail(std::move(text), {}), Token(token) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return true; }
  std::array<uint8_t, 16> Token;
};
// "0-RTT rejected": the server refused the 0-RTT data of a resumed connection. The
// streams opened before the handshake completed fail with it; the connection goes on.
class EarlyDataRejectedError final : public ErrorDetail {
 public:
  EarlyDataRejectedError() : ErrorDetail("0-RTT rejected", {}) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
};
// The bit that marks the handle of a stream opened while the server's answer to 0-RTT
// is pending (the stream ID is the rest).
inline constexpr uint64_t kEarlyStreamHandle = uint64_t{1} << 63;
// "message too large (maximum: 1180 bytes)": a datagram payload above what the peer
// and the path take now; MaxPayload (0 or more) is that limit, for cutting fragments.
class DatagramTooLargeError final : public ErrorDetail {
 public:
  explicit DatagramTooLargeError(int64_t maxPayload);
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
  int64_t MaxPayload;
};
// The datagrams queued for sending fill the queue: a wait for room may help.
class DatagramQueueFullError final : public ErrorDetail {
 public:
  DatagramQueueFullError() : ErrorDetail("quic: datagram send queue full", {}) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return true; }
};
// "v1" for version 1, "0x1a2a3a4a" for others.
std::string VersionText(uint32_t v);
// "stream 4 canceled by remote with error code 7".
class StreamError final : public ErrorDetail {
 public:
  StreamError(uint64_t id, uint64_t code, bool remote);
  bool Timeout() const { return false; }
  bool Temporary() const { return false; }
  uint64_t StreamID, Code;
  bool Remote;
};

// Counters of one connection.
struct ConnectionStats {
  uint64_t PacketsSent = 0, PacketsReceived = 0, PacketsLost = 0, PacketsDropped = 0;
  uint64_t BytesSent = 0, BytesReceived = 0;
  uint64_t CongestionEvents = 0;  // OnCongestionEventEx calls
  uint64_t KeyUpdates = 0;        // 1-RTT key generations, started by either side
  uint64_t EarlyPackets = 0;      // 0-RTT packets sent (a client) or opened (a server)
  uint64_t Retries = 0;           // Retry packets a client followed (at most one)
  uint64_t Migrations = 0;        // a server's: the client moved to another address
  // Datagrams: queued by SendDatagram and put into packets; received and queued; received
  // and dropped on a full queue; sent in packets declared lost (never sent again).
  uint64_t DatagramsQueued = 0, DatagramsSent = 0, DatagramsReceived = 0, DatagramsDropped = 0;
  uint64_t DatagramsLost = 0;
  // The largest datagram sent now: the initial packet size, raised by path-MTU discovery.
  int64_t MaxPacketSize = 0;
  uint64_t ECNCongestion = 0;  // ACK_ECN frames that reported new CE marks
  uint64_t SpuriousLosses = 0;  // packets declared lost and acknowledged after all
  uint64_t PersistentCongestion = 0;  // times losses showed it (the window went to its minimum)
};

class TlsBridge;
struct ServerResumption;

// What became of a client's 0-RTT data: none was sent, the server's answer is still to
// come, it was taken, or it was refused.
enum class EarlyData : uint8_t { kNone, kPending, kAccepted, kRejected };

// The TLS task holds its connection while it waits for the peer's CRYPTO data: an
// owner ends a connection by closing it (CloseWithError, or a timeout that OnTimeout
// finds), never by only dropping it, or the two keep each other alive.
class Connection {
 public:
  // A client connection. Its first datagram carries the ClientHello, which the TLS
  // task writes once it has run (HandshakeBusy is false from then on). `early`: 0-RTT data
  // goes out when the session cache holds a ticket of the server that allows it.
  static std::shared_ptr<Connection> Client(Config config, std::shared_ptr<const ca::TLSConfig> tls, MonoTime now,
                                            bool early = false);
  // A server connection for a client's first Initial datagram (not yet received:
  // pass it to Receive). Fails when it is not such a datagram. `resumption`: the
  // ticket key and replay record its listener shares (none: no tickets).
  static Result<std::shared_ptr<Connection>> Server(Config config, std::shared_ptr<const ca::ServerTLSConfig> tls,
                                                    ByteView firstDatagram, MonoTime now,
                                                    std::shared_ptr<const ServerResumption> resumption = nullptr);
  // The same after a Retry whose token named `originalDcid`: the address is validated,
  // and the parameters name both IDs.
  static Result<std::shared_ptr<Connection>> ServerAfterRetry(
      Config config, std::shared_ptr<const ca::ServerTLSConfig> tls, ByteView firstDatagram,
      const ConnectionID& originalDcid, MonoTime now, std::shared_ptr<const ServerResumption> resumption = nullptr);
  // A connection past its handshake without TLS, with 1-RTT keys of a fixed secret
  // and `peer`'s parameters: for feeding frames straight in (fuzzing, tests).
  static std::shared_ptr<Connection> Established(Config config, bool server, const TransportParameters& peer,
                                                 MonoTime now);
  // The frames of a 1-RTT packet as if it had just been opened.
  void ReceiveFrames(ByteView payload, MonoTime now);
  ~Connection();

  // A datagram from the peer with the ECN codepoint it arrived with (the TOS byte's
  // low bits: 0 Not-ECT, 2 ECT(0), 1 ECT(1), 3 CE); bad packets are dropped.
  void Receive(ByteView datagram, MonoTime now, uint8_t ecn = 0);
  // The next datagram to send, empty when there is none (wait for NextTimeout or
  // for more input).
  Bytes Send(MonoTime now);
  // The same, with the codepoint to send the datagram with.
  Bytes Send(MonoTime now, uint8_t& ecn);
  // The same, written into `out` (whose buffer is reused); false when there is none.
  bool SendInto(MonoTime now, uint8_t& ecn, Bytes& out);
  // The socket can mark: packets go out with ECT(0) while the peer's ACK_ECN counts
  // confirm it (RFC 9000 section 13.4.2); after a failed validation never again.
  void EnableECN();
  bool ECNValidated();
  bool ECNFailed();
  // When OnTimeout is due (0: no timer).
  MonoTime NextTimeout();
  void OnTimeout(MonoTime now);

  bool HandshakeComplete();
  // The client got HANDSHAKE_DONE (a server: complete); the handshake keys are gone.
  bool HandshakeConfirmed();
  // The TLS task has input to work on or is working: its output is still to come.
  bool HandshakeBusy();
  // 0-RTT: what became of it, and whether a client has its keys (streams opened now
  // carry 0-RTT data) or a server took it (its streams can be accepted now).
  EarlyData EarlyDataState();
  bool EarlyReady();
  // Called (without the connection's lock) when the TLS task has made something to
  // send, so a driver that waits for input or a timer looks again.
  void SetWakeup(std::function<void()> wake);
  // A server's: a NEW_TOKEN frame with `token` goes to the client (again when lost).
  void SendNewToken(Bytes token);
  // A server's: the client's address counts as validated (a token of this server came
  // with its first Initial): no amplification limit.
  void MarkAddressValidated();
  // Address changes (RFC 9000 section 9), a server's: a datagram that came from an
  // address other than the current path's. `migrated`: the client moved there (a
  // non-probing packet with the largest number so far, after the handshake): the caller
  // sends there from now on, and the path is validated, sent to at most three times
  // what came from it until then. Otherwise `reply`, when not empty, answers a
  // PATH_CHALLENGE that came from there, and goes back there.
  struct PathResult {
    bool migrated = false;
    Bytes reply;
  };
  PathResult ReceiveFromNewPath(ByteView datagram, MonoTime now);
  // The validation of the path the client moved to failed (once): the caller goes back
  // to the path before.
  bool TakePathFailed();
  bool PathValidating();
  // Every connection ID this side answers to: the first and those it issued, which go
  // to the peer once the caller has asked for them (and routes them).
  std::vector<ConnectionID> LocalConnectionIDs();
  bool Closed();
  // Set once the connection ended.
  std::optional<CloseInfo> CloseReason();
  // Closes with an application error code (62 bits) and a reason.
  void CloseWithError(uint64_t code, const std::string& reason, MonoTime now);

  // Streams. Opening fails with "too many open streams" at the peer's limit.
  Result<uint64_t> OpenStream(bool bidirectional);
  // A stream the peer opened, when there is one.
  std::optional<uint64_t> AcceptStream(bool bidirectional);
  // Buffers up to the flow-control credit and the send buffer's room; the bytes
  // taken.
  Result<size_t> Write(uint64_t id, ByteView data);
  Error CloseWrite(uint64_t id);  // FIN after what was written
  struct ReadResult {
    size_t n = 0;
    bool fin = false;
  };
  Result<ReadResult> Read(uint64_t id, std::span<uint8_t> out);
  // Cancels the sending side (RESET_STREAM) or the receiving side (STOP_SENDING).
  Error CancelWrite(uint64_t id, uint64_t code);
  Error CancelRead(uint64_t id, uint64_t code);
  // Bytes written but not yet acknowledged (0: all delivered).
  size_t Unacknowledged(uint64_t id);
  // Bytes a Write to the stream would take now (0 for a stream that takes none).
  size_t SendRoom(uint64_t id);
  // Servers: some of the stream's data came in 0-RTT packets (a replay is possible).
  bool ReceivedEarly(uint64_t id);

  // Datagrams. The largest payload SendDatagram takes now: the peer's
  // max_datagram_frame_size and the current packet size, less the frame's and the
  // packet's overheads; at least 0, and 0 when either side takes none.
  int64_t MaxDatagramPayload();
  // Queues one datagram for the next packets: refused when datagrams are off on either
  // side, with DatagramTooLargeError above MaxDatagramPayload, and with
  // DatagramQueueFullError while the send queue is full. A lost datagram is not sent
  // again; the controller counts its bytes like any other.
  Error SendDatagram(ByteView payload);
  // The oldest received datagram, when there is one.
  std::optional<Bytes> ReceiveDatagram();
  // Whether ReceiveDatagram has one.
  bool DatagramReady();

  // The controller in use, replaced under the connection's lock; the new one gets
  // the RTT statistics first.
  void SetCongestionController(CongestionControlPtr cc);
  const RTTStats& RTT() const { return rtt_; }
  ConnectionStats Stats();
  const Config& GetConfig() const { return config_; }
  // This side's connection ID, and the one the client chose first (the server's
  // Initial keys derive from it).
  ConnectionID LocalConnectionID();
  ConnectionID OriginalDestinationID();
  // The negotiated ALPN ("" before the handshake).
  std::string NegotiatedProtocol();
  // The exporter of the TLS connection.
  Result<Bytes> ExportKeyingMaterial(const std::string& label, ByteView context, size_t length);

  struct Impl;

 private:
  friend class TlsBridge;
  Connection(Config config, bool server);
  std::mutex mu_;
  Config config_;
  RTTStats rtt_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::quic
