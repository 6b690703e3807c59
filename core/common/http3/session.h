// One HTTP/3 connection: an nghttp3 connection bound to one QUIC connection of the
// own transport, for either role. Everything nghttp3 sees runs under the session's
// lock; the QUIC side is driven by tasks of the runtime:
//   - one reader task per stream the session knows, which hands what arrives to
//     nghttp3 (and holds back while a request stream's received body is over its
//     buffer bound, so that QUIC flow control pushes back on the peer);
//   - one writer task, which takes nghttp3's output (writev_stream) and gives it to
//     the QUIC streams without waiting: QUIC copies what it takes, so nghttp3's write
//     and acknowledgement offsets both advance by that; a stream whose credit ran out
//     is blocked in nghttp3 while a flusher task of its own waits for credit, and
//     resumed after it.
// A client's session on a connection still waiting for the server's answer to its
// 0-RTT data sends its streams in 0-RTT. Should the server refuse it, the QUIC
// connection's streams start again from the first ID, and so does the session: its
// request streams fail with quic::EarlyDataRejectedError, and a new nghttp3
// connection with new control and QPACK streams takes over, for requests sent after.
// The SETTINGS frame nghttp3 writes first on its control stream is rewritten with
// extra entries, and the first frame of the peer's control stream is read before
// nghttp3 sees it (nghttp3 0.8 neither writes nor reports other entries).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/http3/frames.h"
#include "core/common/network/conn.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

struct nghttp3_conn;
typedef struct nghttp3_callbacks nghttp3_callbacks;
typedef struct nghttp3_settings nghttp3_settings;

namespace core::http3 {

// Header fields as sent or received, pseudo-fields (":status") included, names in
// lower case.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string FieldGet(const Fields& f, std::string_view name);

// The error of a stream that the peer refused to process (GOAWAY, H3_REQUEST_REJECTED):
// the request may be sent again on another connection.
class RejectedError final : public ErrorDetail {
 public:
  explicit RejectedError(std::string text) : ErrorDetail(std::move(text), {}) {}
  bool Timeout() const { return false; }
  bool Temporary() const { return true; }
};

struct SessionOptions {
  bool server = false;
  // Entries written into this side's SETTINGS besides nghttp3's own.
  SettingsList extraSettings;
  // Servers: extended CONNECT allowed (SETTINGS_ENABLE_CONNECT_PROTOCOL).
  bool enableConnectProtocol = false;
  // The largest header section taken from the peer.
  uint64_t maxFieldSectionSize = 64 * 1024;
  // Received body bytes a stream holds before its reader pauses.
  size_t streamReceiveBuffer = 1 << 20;
  // Body bytes a stream queues for sending before writers wait.
  size_t streamSendBuffer = 1 << 20;
  // Servers: request streams the client may open at once (QUIC's limit is the same).
  uint64_t maxIncomingStreams = 100;
  // Servers: a request stream whose head is not whole within this is reset with
  // H3_REQUEST_INCOMPLETE (0: no limit).
  std::chrono::nanoseconds headerTimeout{0};
  // HTTP datagrams (RFC 9297) a request stream holds until they are read; more are
  // dropped. They are on (H3_DATAGRAM = 1 sent) when the QUIC connection takes
  // datagrams (quic::Config::EnableDatagrams).
  size_t streamDatagramQueue = 64;
};

class Session;

// One request stream. Its state is the session's, under the session's lock.
struct Stream {
  int64_t id = -1;
  // The received head (request, or final response) once whole.
  Fields head;
  Fields partial;  // the head being received
  bool headDone = false;
  bool interim = false;  // the head being received is a 1xx one
  // Received body not yet read.
  Bytes in;
  size_t inOff = 0;
  bool inFin = false;
  // Queued body: chunks, the acknowledged part of the first, the part handed to
  // nghttp3 and not yet acknowledged, and all queued bytes not yet acknowledged.
  // (Lists, as the datagrams below: a deque allocates on construction, and most
  // streams carry one chunk or none.)
  std::list<Bytes> out;
  size_t frontAcked = 0;
  size_t given = 0;
  size_t queued = 0;
  bool outFin = false;
  bool deferred = false;  // the data reader said WOULDBLOCK
  bool hasBody = false;   // submitted with a data reader
  bool readDone = false;  // QUIC's receiving side ended
  bool writeDone = false;  // QUIC's FIN went out
  bool closed = false;     // nghttp3 closed it
  bool earlyData = false;  // servers: the head came in 0-RTT data
  // Of a client's session that started over after its 0-RTT was refused: nothing of
  // it reaches nghttp3 again.
  bool stale = false;
  // HTTP datagrams received for this request stream, not yet read.
  std::list<Bytes> datagrams;
  uint64_t datagramsDropped = 0;
  Error err;               // why it ended early
  // A peer's unidirectional stream whose type (and, for the control stream, first
  // frame) is still being read.
  bool peeking = false;
  Bytes peek;
  quic::StreamPtr qs;
  // Role data (the server's request, say).
  std::shared_ptr<void> tag;
  // Read and write deadlines of a stream used as a connection.
  bool readExpired = false, writeExpired = false;
  clock::Timer readTimer, writeTimer, headTimer;
};
using StreamPtr = std::shared_ptr<Stream>;

struct SessionHooks {
  // A request head arrived (servers), under the lock: the hook must not block.
  std::function<void(const std::shared_ptr<Session>&, const StreamPtr&)> onHead;
  // A request's body ended (servers), under the lock.
  std::function<void(const std::shared_ptr<Session>&, const StreamPtr&)> onEnd;
};

// Starts a task on the runtime after the caller returns (a hook under the session's
// lock starts its tasks this way).
void SpawnLater(runtime::awaitable<void> task);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> Start(quic::QuicConnPtr conn, SessionOptions options, SessionHooks hooks = {});
  ~Session();

  // Clients: opens a request stream (waiting for stream credit) and submits its
  // head; with `body`, the body is written with WriteBody/EndBody.
  runtime::awaitable<Result<StreamPtr>> SubmitRequest(Context ctx, Fields head, bool body);
  // Servers: the answer's head; with `body`, its body follows.
  Error SubmitResponse(const StreamPtr& s, Fields head, bool body);

  // Queues body bytes, waiting while the stream's send buffer is full.
  runtime::awaitable<Error> WriteBody(const StreamPtr& s, ByteView data, Context ctx = Background());
  // The same within `timeout` from now; its timer is made only once the write must wait.
  runtime::awaitable<Error> WriteBodyWithin(const StreamPtr& s, ByteView data, clock::Duration timeout);
  void EndBody(const StreamPtr& s);
  // Waits for the received head.
  runtime::awaitable<Error> WaitHead(const StreamPtr& s, Context ctx);
  // The next body bytes (0 at the end); an error when the stream broke.
  runtime::awaitable<Result<size_t>> ReadBody(const StreamPtr& s, std::span<uint8_t> p, Context ctx = Background());
  // What ReadBody would hand out now, appended to `out` (at most `max` bytes), without
  // waiting: nothing while no byte, end or error is there yet.
  std::optional<Result<size_t>> TakeBody(const StreamPtr& s, std::string& out, size_t max);
  // Waits until TakeBody has an answer; ctx's error when it ended first.
  runtime::awaitable<Error> WaitBody(const StreamPtr& s, Context ctx);
  // Under the lock (a hook): starts the task on this thread once the stream's data that
  // ran the hook has been taken and the lock released, without a trip through the
  // executor's queue.
  void StartAfterUnlock(runtime::awaitable<void> task);
  // Stops reading a stream whose body is not wanted (STOP_SENDING with H3_NO_ERROR);
  // nothing when it ended already.
  void StopReading(const StreamPtr& s);
  // Aborts both directions with an HTTP/3 code.
  void ResetStream(const StreamPtr& s, uint64_t code);

  // Graceful close: GOAWAY (a server first sends the shutdown notice, and the final
  // GOAWAY one round trip later); open streams finish, new ones are refused.
  void Shutdown();
  // Closes the QUIC connection with an HTTP/3 code.
  void Close(uint64_t code, const std::string& reason = "");
  // Ends when the QUIC connection has ended.
  runtime::awaitable<void> Wait();
  // Ends once this side sent its final GOAWAY and no request stream is open (or the
  // connection ended).
  runtime::awaitable<void> WaitDrained();
  // Every byte this side wrote on its request streams was acknowledged by the peer.
  bool AllAcknowledged();

  // The peer's SETTINGS entries, once its control stream's first frame arrived.
  runtime::awaitable<Result<SettingsList>> PeerSettings(Context ctx);
  bool HavePeerSettings();

  // A stream the session reads or writes now, by ID (none when unknown or closed).
  StreamPtr FindStream(int64_t id);
  // Request streams open now.
  size_t OpenStreams();
  // A GOAWAY came from the peer, or Shutdown was called: no new requests here.
  bool GoingAway();
  bool Closed();
  Error Err();
  const quic::QuicConnPtr& Conn() const { return conn_; }

  // A request stream as a duplex connection over its DATA (CONNECT tunnels), with
  // its HTTP datagrams.
  std::shared_ptr<class DatagramConn> StreamConn(const StreamPtr& s);

  // HTTP datagrams (RFC 9297): QUIC datagrams that start with the request stream's
  // ID divided by 4. On when the QUIC connection takes datagrams.
  bool DatagramsEnabled() const { return datagrams_; }
  // Sends one on a request stream: fails when datagrams are off here, or the peer's
  // SETTINGS (waited for) did not offer H3_DATAGRAM = 1, or the stream ended, or the
  // payload is over MaxDatagramPayload (quic::DatagramTooLargeError).
  runtime::awaitable<Error> SendDatagram(const StreamPtr& s, ByteView payload, Context ctx = Background());
  // The next datagram of a request stream; ErrEOF once the stream closed and none is left.
  runtime::awaitable<Result<Bytes>> ReceiveDatagram(const StreamPtr& s, Context ctx = Background());
  // The largest payload SendDatagram takes on this stream now (0: none).
  int64_t MaxDatagramPayload(const StreamPtr& s);
  // Hands one received QUIC datagram to its stream (under no lock); false when the
  // connection was closed for it (a stream ID no client may use).
  bool DeliverDatagram(ByteView datagram);

  // A session on no QUIC connection, for feeding a peer's streams straight in
  // (fuzzing): Feed gives one stream's bytes to the same path the reader tasks take
  // (a reset when resetCode is not 0); Drain takes and drops what nghttp3 would send.
  // HTTP datagrams are on, for DeliverDatagram.
  // False once the connection would have closed.
  static std::shared_ptr<Session> Detached(SessionOptions options, SessionHooks hooks = {});
  bool Feed(int64_t id, ByteView data, bool fin, uint64_t resetCode = 0);
  void Drain();

  struct Callbacks;

 private:
  friend struct Callbacks;
  friend class StreamConnImpl;
  Session(quic::QuicConnPtr conn, SessionOptions options, SessionHooks hooks);
  Error Init();
  // Makes the nghttp3 connection and binds this side's unidirectional streams.
  Error Bind();
  // Clients in 0-RTT (under mu_): once the server answered and the handshake is
  // complete, a refused 0-RTT starts the session over.
  void CheckEarly();
  // Waits, while the server's answer to 0-RTT is known and the handshake is not yet
  // complete, then CheckEarly.
  runtime::awaitable<void> SettleEarly();
  runtime::awaitable<void> EarlyWatch();
  void AddStream(const StreamPtr& s);
  // One read's outcome handed to nghttp3 (under mu_); false: the stream's reading ends.
  bool Ingest(const StreamPtr& s, ByteView data, bool fin, const Error& err);
  nghttp3_callbacks MakeCallbacks();
  nghttp3_settings MakeSettings();
  runtime::awaitable<void> Reader(StreamPtr s, bool uni);
  // A stream's reading as the reader task does it, while the stream has bytes (or its
  // end) ready, without waiting; false once its reading ended.
  bool ReadReady(const StreamPtr& s, bool uni, std::span<uint8_t> buf);
  // Under mu_: whether a request stream's received body is over its bound (its
  // reader waits).
  bool HoldsBack(const StreamPtr& s) const;
  // Under mu_: the error a body write ends with now (`ended`: the caller's context has
  // ended, its error after the stream's), or else queues what the send buffer has room
  // for (from data[done], advancing done); `full`: none.
  Error QueueBody(const StreamPtr& s, ByteView data, size_t& done, bool& full, const Context* ended);
  // Under mu_: ReadBody's answer when one is there now.
  bool BodyReady(const StreamPtr& s) const;
  runtime::awaitable<void> Writer();
  runtime::awaitable<void> AcceptLoop(bool bidi);
  runtime::awaitable<void> DatagramLoop();
  runtime::awaitable<void> Flush(StreamPtr s, Bytes rest, size_t h3len, bool fin);
  // Waits until p holds (checked under mu_); the condition wakes on any change.
  template <class P>
  runtime::awaitable<void> Until(P p) {
    for (;;) {
      co_await cond_.Wait(p);
      std::lock_guard g(mu_);
      if (p()) co_return;
    }
  }
  struct ContextWatch {
    std::shared_ptr<bool> flag;
    std::function<bool()> stop;
    ContextWatch() = default;
    ContextWatch(ContextWatch&& o) noexcept : flag(std::move(o.flag)), stop(std::exchange(o.stop, nullptr)) {}
    ~ContextWatch();
  };
  // A flag set (and the waiters woken) once ctx ends.
  ContextWatch WatchContext(const Context& ctx);
  void MarkWrite();  // under mu_
  void Fatal(int rv);  // under mu_
  void CloseLocked(uint64_t code, const std::string& reason);
  void OnConnEnd();
  void MaybeCloseStream(const StreamPtr& s);  // under mu_
  void SetReadDeadline(const StreamPtr& s, network::Time t);
  void SetWriteDeadline(const StreamPtr& s, network::Time t);

  quic::QuicConnPtr conn_;
  SessionOptions options_;
  SessionHooks hooks_;
  std::mutex mu_;
  runtime::Condition cond_{mu_};
  nghttp3_conn* h3_ = nullptr;
  int64_t ctrlId_ = -1;
  bool ctrlRewritten_ = false;
  std::map<int64_t, StreamPtr> streams_;  // every stream the session reads or writes
  bool wantWrite_ = true;
  bool dead_ = false;
  Error err_;
  bool goingAway_ = false;     // either side
  bool shutdownSent_ = false;  // our final GOAWAY
  int64_t goawayId_ = -1;      // the peer's GOAWAY stream ID
  bool havePeerSettings_ = false;
  SettingsList peerSettings_;
  Error peerSettingsErr_;
  size_t requestStreams_ = 0;
  std::vector<quic::StreamPtr> finished_;  // closed request streams, until acknowledged
  size_t finishedPrune_ = 32;
  std::vector<runtime::awaitable<void>> deferred_;  // StartAfterUnlock's tasks
  // Starts what StartAfterUnlock left (taken under mu_, started after).
  static void StartAll(std::vector<runtime::awaitable<void>> tasks);  // finished_'s size at which the acknowledged leave it
  int tasks_ = 0;  // reader/accept/writer tasks still running
  bool datagrams_ = false;
  bool earlyPending_ = false;  // a client whose 0-RTT the server has not answered (or CheckEarly has not seen)
};

// A request stream's DATA as a duplex connection (reads: the peer's body; writes:
// ours; CloseWrite: FIN), and the stream's HTTP datagrams.
class DatagramConn : public network::Conn {
 public:
  virtual runtime::awaitable<Error> SendDatagram(Context ctx, ByteView payload) = 0;
  virtual runtime::awaitable<Result<Bytes>> ReceiveDatagram(Context ctx) = 0;
  virtual int64_t MaxDatagramPayload() = 0;
};

}  // namespace core::http3
