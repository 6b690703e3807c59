// HTTP/1.0 and HTTP/1.1 on one connection, with persistent connections.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "core/common/httpserver/connection.h"

namespace core::httpserver {

namespace http = boost::beast::http;

namespace {

constexpr auto kH1Await = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadSize = 16384;

bool IsClosedError(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

Request ToRequest(http::request<http::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.path = PathOfTarget(r.target);
  r.version = msg.version();
  r.headers.reserve(static_cast<size_t>(std::distance(msg.base().begin(), msg.base().end())));
  for (const auto& field : msg.base()) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  if (const std::string* host = r.Find("Host")) r.authority = *host;
  r.body = std::move(msg.body());
  return r;
}

// A free coroutine, so that the function lives in its frame while it runs.
asio::awaitable<void> RunTakeover(std::function<asio::awaitable<void>(TakenConnection)> fn, TakenConnection taken) {
  try {
    co_await fn(std::move(taken));
  } catch (const std::exception&) {
  }
}

// Writes as much of the pieces as the socket takes now, without waiting: the
// bytes written, or -1 with errno set.
ssize_t WriteNow(int fd, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = b.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool PlainToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool PlainValue(std::string_view s) {
  if (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t')) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Whether the serializer would write this answer's head as AppendHead does:
// a status that carries a body length, and headers the server itself does not
// set or rewrite, each with a plain name and value.
bool PlainHead(const Response& resp) {
  if (resp.status < 200 || resp.status > 999 || resp.status == 204 || resp.status == 304) return false;
  for (const Header& h : resp.headers) {
    if (!PlainToken(h.name) || !PlainValue(h.value)) return false;
    if (boost::beast::iequals(h.name, "Content-Length") || boost::beast::iequals(h.name, "Transfer-Encoding") ||
        boost::beast::iequals(h.name, "Connection")) {
      return false;
    }
  }
  return true;
}

// The head of a kept-alive HTTP/1.1 answer: the status line with the
// serializer's reason text, the headers in order, then the body's length.
void AppendHead(std::string& out, const Response& resp) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(resp.status));
  char num[24];
  size_t need = 32 + reason.size();
  for (const Header& h : resp.headers) need += h.name.size() + h.value.size() + 4;
  out.reserve(need);
  out.append("HTTP/1.1 ");
  int n = std::snprintf(num, sizeof num, "%d", resp.status);
  out.append(num, static_cast<size_t>(n));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const Header& h : resp.headers) {
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  out.append("Content-Length: ");
  n = std::snprintf(num, sizeof num, "%zu", resp.body.size());
  out.append(num, static_cast<size_t>(n));
  out.append("\r\n\r\n");
}

}  // namespace

HeadStatus ParseBodilessHead(std::string_view bytes, size_t maxHeaderSize, ParsedHead& head) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxHeaderSize));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return HeadStatus::kIncomplete;
  if (ec || !parser.is_header_done() || !parser.is_done()) return HeadStatus::kOther;
  head.request = ToRequest(parser.get());
  head.length = used;
  return HeadStatus::kComplete;
}

// Chunked pieces of a streamed HTTP/1.1 answer (HTTP/1.0: the body runs to the
// connection's end).
class Connection::ChunkWriter final : public BodyStream {
 public:
  ChunkWriter(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
  asio::awaitable<bool> Write(std::string_view piece) override {
    if (failed_ || conn_.closed_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    out_.clear();
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out_.append(size, static_cast<size_t>(n));
    }
    out_.append(piece);
    if (chunked_) out_.append("\r\n");
    co_return co_await Send(out_);
  }
  asio::awaitable<bool> Send(std::string_view bytes) {
    conn_.Arm(Deadline::kWrite, conn_.options_.streamWriteTimeout);
    auto [ec, n] = co_await asio::async_write(conn_.socket_, asio::buffer(bytes.data(), bytes.size()), kH1Await);
    conn_.Disarm(Deadline::kWrite);
    if (ec || conn_.closed_) failed_ = true;
    co_return !failed_;
  }
  bool Failed() const { return failed_; }

 private:
  Connection& conn_;
  bool chunked_;
  bool failed_ = false;
  std::string out_;
};

asio::awaitable<bool> Connection::WriteStreamed(Response& resp, int version) {
  bool chunked = version >= 11;
  std::string head = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
                     std::to_string(resp.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(resp.status))) + "\r\n";
  for (const Header& h : resp.headers) {
    if (boost::beast::iequals(h.name, "Content-Length") || boost::beast::iequals(h.name, "Transfer-Encoding")) continue;
    head += h.name + ": " + h.value + "\r\n";
  }
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  ChunkWriter w(*this, chunked);
  if (!co_await w.Send(head)) co_return false;
  // The stream is the server's work now, not the client's: no idle deadline.
  Disarm(Deadline::kRead);
  try {
    co_await resp.stream(w);
  } catch (const std::exception&) {
    co_return false;
  }
  if (w.Failed() || closed_ || !chunked) co_return false;
  co_return co_await w.Send("0\r\n\r\n");
}

asio::awaitable<void> Connection::ServeHttp1() {
  boost::beast::flat_buffer buffer;
  if (!initial_.empty()) {
    auto dst = buffer.prepare(initial_.size());
    std::memcpy(dst.data(), initial_.data(), initial_.size());
    buffer.commit(initial_.size());
    initial_.clear();
  }
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests the connection is idle: a shutdown closes it here,
      // unless the next request has begun to arrive.
      boost::system::error_code aec;
      if (draining_ && socket_.available(aec) == 0) break;
      phase_ = Phase::kIdle;
      Arm(Deadline::kRead, options_.idleTimeout);
      // A read, not a wait for readability: asio re-registers the socket with
      // epoll for every wait, and a read it has seen drain the socket waits
      // without a fresh attempt.
      auto [ec, got] = co_await socket_.async_read_some(buffer.prepare(kReadSize), kH1Await);
      buffer.commit(got);
      if (ec || closed_) break;
    }
    phase_ = Phase::kBusy;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderSize));
    // The bound is applied once the head is read, so that an announced body that is too
    // large is answered (without reading it) instead of failing the head.
    parser.body_limit(boost::none);
    parser.eager(false);
    // The head: what the buffer holds is parsed first; only when it is still
    // incomplete is the client read from again, under the head deadline (a head
    // already in hand needs none).
    boost::system::error_code ec;
    bool headArmed = false;
    for (;;) {
      if (buffer.size() > 0) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec != http::error::need_more) break;
        ec = {};
      }
      if (!headArmed) {
        Arm(Deadline::kRead, options_.headerTimeout);
        headArmed = true;
      }
      auto [rec, got] = co_await socket_.async_read_some(buffer.prepare(kReadSize), kH1Await);
      buffer.commit(got);
      if (closed_) {
        ec = asio::error::operation_aborted;
        break;
      }
      if (rec) {
        ec = rec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : rec;
        break;
      }
    }
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    Error bodyError;
    bool keepAlive = true;
    if (!ec && parser.content_length() && *parser.content_length() > options_.maxBodySize) {
      bodyError = Error::New(boost::system::error_code(http::error::body_limit).message());
      keepAlive = false;
    } else if (ec) {
      if (!IsClosedError(ec) && !closed_) {
        // A malformed request head: answer it and give up on the connection.
        http::response<http::string_body> bad;
        bad.version(11);
        bad.result(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                   : http::status::bad_request);
        bad.keep_alive(false);
        bad.prepare_payload();
        Arm(Deadline::kWrite, options_.writeTimeout);
        co_await http::async_write(socket_, bad, kH1Await);
      }
      break;
    } else {
      keepAlive = parser.get().keep_alive();
      parser.body_limit(options_.maxBodySize);
      if (!parser.is_done()) Arm(Deadline::kRead, options_.bodyTimeout);
      if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
        // A string body left empty and unsized writes the bare head, as an
        // empty_body would, and shares the one async_write instance below.
        http::response<http::string_body> cont{http::status::continue_, parser.get().version()};
        Arm(Deadline::kWrite, options_.writeTimeout);
        auto [wec, wn] = co_await http::async_write(socket_, cont, kH1Await);
        Disarm(Deadline::kWrite);
        if (wec) break;
      }
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(socket_, buffer, parser, kH1Await);
        if (bec) {
          if (IsClosedError(bec) || closed_) break;  // the client went away mid-body
          // The rest of the body is not read: the connection cannot be reused.
          bodyError = Error::New(bec.message());
          keepAlive = false;
        }
      }
    }
    // The handler takes the time it needs; the client is not waited for meanwhile.
    Disarm(Deadline::kRead);
    Request req = ToRequest(parser.get());
    req.connTag = tag_;
    req.bodyError = bodyError;
    int version = req.version;
    Response resp;
    try {
      resp = co_await server_->GetHandler()(std::move(req));
    } catch (const std::exception&) {
      resp = Response::Empty(500);
    }
    if (closed_) break;
    if (resp.takeover) {
      if (version < 11) {
        resp = Response::Text(500, "connection takeover needs HTTP/1.1");
      } else {
        // The connection leaves the server: its deadlines end here and a
        // shutdown or abort of the server no longer reaches it.
        Disarm(Deadline::kRead);
        Disarm(Deadline::kWrite);
        TakenConnection taken{std::move(socket_), {}};
        auto rest = buffer.data();
        taken.buffered.assign(static_cast<const char*>(rest.data()), rest.size());
        closed_ = true;
        OnClosed();
        asio::co_spawn(ex_, RunTakeover(std::move(resp.takeover), std::move(taken)), asio::detached);
        co_return;
      }
    }
    if (resp.stream) {
      bool ok = co_await WriteStreamed(resp, version);
      if (!ok || draining_) break;
      continue;
    }
    // The head: written here directly for a kept-alive HTTP/1.1 answer with a
    // body length and plain headers, byte for byte as the serializer writes it;
    // anything else goes through the serializer.
    std::string head;
    std::string bodyText;
    bool again = keepAlive && !draining_;
    if (version == 11 && again && PlainHead(resp)) {
      AppendHead(head, resp);
      bodyText = std::move(resp.body);
    } else {
      http::response<http::string_body> res;
      res.version(version);
      res.result(static_cast<unsigned>(resp.status));
      for (const Header& h : resp.headers) res.insert(h.name, h.value);
      res.body() = std::move(resp.body);
      res.keep_alive(again);
      res.prepare_payload();
      again = res.keep_alive();
      if (res.chunked()) {
        Arm(Deadline::kWrite, options_.writeTimeout);
        auto [wec, wn] = co_await http::async_write(socket_, res, kH1Await);
        Disarm(Deadline::kWrite);
        if (wec || !again) break;
        continue;
      }
      http::response_serializer<http::string_body> sr{res};
      sr.split(true);
      boost::system::error_code sec;
      while (!sec && !sr.is_header_done()) {
        sr.next(sec, [&](boost::system::error_code&, const auto& buffers) {
          size_t taken = 0;
          for (auto b : boost::beast::buffers_range_ref(buffers)) {
            head.append(static_cast<const char*>(b.data()), b.size());
            taken += b.size();
          }
          sr.consume(taken);
        });
      }
      if (sec) break;
      bodyText = std::move(res.body());
    }
    // The head, then the body as it stands: what the socket takes at once needs
    // no deadline; the rest is written under it.
    std::string_view body = bodyText;
    if (closed_) break;
    ssize_t sent = WriteNow(socket_.native_handle(), head, body);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      sent = 0;
    }
    size_t done = static_cast<size_t>(sent);
    if (done < head.size() + body.size()) {
      std::array<asio::const_buffer, 2> rest;
      if (done < head.size()) {
        rest = {asio::buffer(head.data() + done, head.size() - done), asio::buffer(body.data(), body.size())};
      } else {
        rest = {asio::const_buffer(), asio::buffer(body.data() + (done - head.size()), body.size() - (done - head.size()))};
      }
      Arm(Deadline::kWrite, options_.writeTimeout);
      auto [wec, wn] = co_await asio::async_write(socket_, rest, kH1Await);
      Disarm(Deadline::kWrite);
      if (wec) break;
    }
    if (!again) break;
  }
}

}  // namespace core::httpserver
