// Stream multiplexing over one connection, version 1 of the smux framing:
//
//   version(1) command(1) length(LE16) stream-id(LE32) data(length)
//
// with the commands SYN 0 (open), FIN 1 (the sender writes no more), PSH 2
// (data) and NOP 3 (keep-alive). The client opens odd stream ids, the server
// even ones. Flow control is one receive budget for the whole session: once
// the streams hold that many unread bytes, the session stops reading the
// connection until a reader takes some.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"

namespace core::smux {

inline constexpr uint8_t cmdSYN = 0;
inline constexpr uint8_t cmdFIN = 1;
inline constexpr uint8_t cmdPSH = 2;
inline constexpr uint8_t cmdNOP = 3;
inline constexpr size_t headerSize = 8;

struct Config {
  int Version = 1;
  // No keep-alive frames are sent and the session never ends for lack of
  // them; the two durations are then unused.
  bool KeepAliveDisabled = false;
  clock::Duration KeepAliveInterval = std::chrono::seconds(10);
  clock::Duration KeepAliveTimeout = std::chrono::seconds(30);
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4194304;
  int MaxStreamBuffer = 65536;
};
Config DefaultConfig();
// "smux: unsupported protocol version", "smux: max frame size must be positive
// and at most 65535", "smux: max receive buffer must be positive", "smux: max
// stream buffer must be positive"; only version 1 is served.
Error VerifyConfig(const Config& c);

// One frame header.
struct Header {
  uint8_t version = 1;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
void EncodeHeader(const Header& h, uint8_t out[headerSize]);
Header DecodeHeader(const uint8_t in[headerSize]);

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// A stream of a session, a connection of its own. Deadlines are not kept here:
// wrap the stream with the deadline emulation where they are needed.
class Stream final : public network::Conn {
 public:
  Stream(uint32_t id, std::weak_ptr<Session> session, network::AddrPtr local, network::AddrPtr remote);
  ~Stream() override;
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // Sends FIN (once) and forgets the stream; a pending read ends.
  Error Close() override;
  // Sends FIN; reads go on until the peer's FIN.
  Error CloseWrite() override;
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  // Called by the session's reader, with the session's mutex held.
  void PushLocked(std::vector<uint8_t> data);
  void FinLocked();
  void DieLocked();
  bool SendFin();

  const uint32_t id_;
  std::weak_ptr<Session> session_;
  network::AddrPtr local_, remote_;
  // Guarded by the session's mutex.
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;
  bool fin_ = false;     // the peer writes no more
  bool closed_ = false;  // closed here, or the session died
  bool finSent_ = false;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(network::ConnPtr conn, Config config, bool client);
  ~Session();
  // Starts reading the connection; done by Client and Server.
  void Start();

  // A new stream (SYN sent). "io: read/write on closed pipe" after Close,
  // "smux: too many streams" once the ids run out.
  network::awaitable<Result<StreamPtr>> OpenStream();
  // The next stream the peer opened; "io: read/write on closed pipe" once the
  // session is closed (or its connection ended).
  network::awaitable<Result<StreamPtr>> AcceptStream();
  // Closes the connection and every stream.
  Error Close();
  bool IsClosed();
  int NumStreams();

 private:
  friend class Stream;
  network::awaitable<void> RecvLoop();
  network::awaitable<network::IOResult> WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);
  void Die(Error why);
  void ReturnTokens(size_t n);
  void StreamClosed(uint32_t id);

  network::ConnPtr conn_;
  const Config config_;
  std::mutex mu_;
  runtime::Condition cond_{mu_};
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<StreamPtr> accepted_;
  int64_t bucket_;
  uint32_t nextId_;
  bool goAway_ = false;
  bool dead_ = false;
  runtime::Mutex writeMu_;
};

// Session over conn after checking the config.
Result<SessionPtr> Client(network::ConnPtr conn, Config config);
Result<SessionPtr> Server(network::ConnPtr conn, Config config);

}  // namespace core::smux
