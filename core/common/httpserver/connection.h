// One accepted connection: detects the HTTP/2 client preface, then serves
// HTTP/1.x (http1.cc) or HTTP/2 (http2.cc). Everything runs on its strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

#include "core/common/clock/clock.h"
#include "core/common/httpserver/httpserver.h"

namespace core::httpserver {

class Http2Session;

// The path of a request target (origin or absolute form), without the query.
std::string PathOfTarget(std::string_view target);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<Server> server);
  // HTTP/2 over a stream connection (Server::ServeStream), on the strand `ex`;
  // `preface` was read from it already.
  Connection(network::ConnPtr stream, std::string preface, asio::any_io_executor ex, std::shared_ptr<Server> server);
  ~Connection();

  asio::awaitable<void> Run();
  asio::any_io_executor Executor() { return ex_; }
  // Whether the calling thread is running the connection's strand.
  bool OnStrand() const;
  // From any thread.
  void Shutdown();
  std::shared_ptr<void> tag_;  // given to ServeConnection; set before Run
  void Abort();

 private:
  friend class Http2Session;

  enum class Phase { kSniffing, kIdle, kBusy, kHttp2 };
  // The two deadlines of a connection: reading (idle, head, body) and writing.
  // When one passes the connection is closed. Strand only.
  enum class Deadline { kRead = 0, kWrite = 1 };
  void Arm(Deadline which, std::chrono::nanoseconds after);
  void Disarm(Deadline which);

  asio::awaitable<bool> Sniff();  // true: HTTP/2 preface
  asio::awaitable<void> ServeHttp1();
  class ChunkWriter;
  // Writes a streamed answer; true when the connection can serve another request.
  asio::awaitable<bool> WriteStreamed(Response& resp, int version);
  asio::awaitable<void> ServeHttp2();
  void DoShutdown();
  void CloseSocket();
  void OnClosed();
  // HTTP/2's reads and writes, on the socket or the stream: the bytes read
  // (0 at the end or on a failure, with `more` false), whether all was written.
  asio::awaitable<size_t> ReadSome(std::span<uint8_t> p, bool& more);
  asio::awaitable<bool> WriteAll(std::string_view p);

  Socket socket_;
  network::ConnPtr stream_;  // set instead of an open socket_
  asio::any_io_executor ex_;  // the socket's strand (the socket may be handed over)
  std::shared_ptr<Server> server_;
  const Options& options_;
  std::string initial_;  // bytes read while sniffing
  Phase phase_ = Phase::kSniffing;
  bool draining_ = false;
  bool closed_ = false;
  std::unique_ptr<Http2Session> h2_;
  struct DeadlineSlot {
    clock::Timer timer;
    uint64_t generation = 0;
    bool armed = false;  // since the last Disarm (the timer may have fired meanwhile)
  };
  DeadlineSlot deadlines_[2];
};

}  // namespace core::httpserver
