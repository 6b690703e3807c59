/*
 * Reads HTTP/1 requests and responses from a buffered connection with Boost.Beast parsers, and
 * turns messages back into wire text. Reading has two stages that share the connection: the head
 * is parsed first and surplus bytes are put back, then the body is parsed straight from the
 * connection's buffer, with the chunk guard consulted before each parse and informed after it.
 * Bodies are either gathered whole under a size limit or handed on in pieces as they arrive. The
 * remaining helpers work on header lists, authorities, request targets and Base64 text, and keep
 * no state.
 */
#include "core/listener/http/message.h"

#include <boost/beast/http.hpp>

#include "core/common/httpclient/chunk_guard.h"
#include "core/common/netip/netip.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/utils.h"

namespace core::listener::http {

namespace bhttp = boost::beast::http;
using network::awaitable;

// Stands for a message whose end cannot be told from its framing headers; ParseError and ReadHead
// both return this one value.
const Error ErrAmbiguousFraming = Error::New("ambiguous message length");
// Takes its text from Beast's header_limit code. It also answers a kTooLarge verdict in the middle
// of a body, since that goes through ParseError as header_limit.
const Error ErrHeadTooLarge = Error::New(boost::system::error_code(bhttp::error::header_limit).message());

namespace {

bool FramingError(const boost::system::error_code& ec) {
  return ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding ||
         ec == bhttp::error::multiple_content_length;
}

// Folds the framing and header-limit codes into the two shared errors above; other codes keep only
// their message text.
Error ParseError(const boost::system::error_code& ec) {
  if (FramingError(ec)) return ErrAmbiguousFraming;
  if (ec == bhttp::error::header_limit) return ErrHeadTooLarge;
  return Error::New(ec.message());
}

using httpclient::ChunkGuard;

// The view starts at the read index and points into the connection's own buffer, so it must be
// used before the next Peek or Discard.
std::string_view Held(net::BufferedConn& conn) {
  auto reader = conn.Reader();
  return {reinterpret_cast<const char*>(reader->Data() + reader->r), conn.Buffered()};
}

// Feeds the header to the parser: every byte held is taken over (a header may
// be longer than the stream's buffer), and what follows the header is put
// back in front of the stream.
template <class Parser>
awaitable<Error> ReadHeader(net::BufferedConn& conn, Parser& parser, bool* anyByte = nullptr) {
  // Bytes taken from the connection but not yet consumed by the parser. They stay here between
  // rounds because the next put must start with them, followed by the newly arrived ones.
  std::string pending;
  for (;;) {
    auto got = co_await conn.Peek(1);
    if (!got) co_return got.error();
    // Set once a byte has arrived and never cleared here, so after an error the caller can tell a
    // silent connection from a broken-off head, provided it started the flag at false.
    if (anyByte != nullptr) *anyByte = true;
    auto reader = conn.Reader();
    const size_t n = conn.Buffered();
    pending.append(reinterpret_cast<const char*>(reader->Data() + reader->r), n);
    co_await conn.Discard(n);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (parser.is_header_done()) break;
    // need_more only means the head is still incomplete, so the loop goes round for more bytes.
    if (ec && ec != bhttp::error::need_more) co_return ParseError(ec);
  }
  // The parser is not eager yet, so it stops at the end of the head and pending holds the start of
  // the body or of whatever follows. The body readers expect those bytes in the connection.
  if (!pending.empty() && !conn.AppendData(std::span(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()))) {
    co_return Error::New("http: request too large for the read buffer");
  }
  co_return Error();
}

// Runs the parser over the rest of the message and lets it store the body itself. The head must
// have been read already, with the same guard attached to the parser.
template <class Parser>
awaitable<Error> ReadBody(net::BufferedConn& conn, Parser& parser, ChunkGuard& guard, size_t maxHeader) {
  parser.eager(true);
  // Least number of bytes Peek has to deliver. It goes to one more than is held whenever those
  // bytes were not enough; with 1 the loop would get the same bytes back at once and spin.
  size_t want = 1;
  while (!parser.is_done()) {
    auto got = co_await conn.Peek(want);
    if (!got) {
      if (Is(got.error(), ErrEOF)) {
        boost::system::error_code ec;
        // End of stream is a valid end only for a body without a declared length; put_eof reports
        // an error if the message was cut short.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
        co_return ErrUnexpectedEOF;
      }
      co_return got.error();
    }
    auto reader = conn.Reader();
    const size_t n = conn.Buffered();
    const ChunkGuard::Verdict verdict = guard.Check(Held(conn), maxHeader);
    if (verdict == ChunkGuard::Verdict::kTooLarge) co_return ParseError(bhttp::error::header_limit);
    if (verdict == ChunkGuard::Verdict::kWait) {
      want = n + 1;
      continue;
    }
    boost::system::error_code ec;
    // The bytes are parsed in place, so Discard has to come after put, and takes off just what the
    // parser used. Bytes after the end of the message stay in the connection.
    const size_t used = parser.put(boost::asio::buffer(reader->Data() + reader->r, n), ec);
    guard.After(ec == bhttp::error::need_more, parser.is_header_done() && parser.chunked());
    co_await conn.Discard(used);
    if (ec == bhttp::error::need_more) {
      // Example: 10 bytes held and none used gives want = 11; if some were used, any new byte may
      // help and 1 is enough.
      want = used == 0 ? conn.Buffered() + 1 : 1;
      continue;
    }
    if (ec) co_return ParseError(ec);
  }
  co_return Error();
}

template <class Fields>
httpclient::Header CopyFields(const Fields& fields) {
  httpclient::Header out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

void AppendFields(std::string& out, const httpclient::Header& h) {
  for (const auto& [k, v] : h) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

// These statuses never carry a body, whatever their headers say.
bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// State that must last from ReadHead through the ReadBody calls. A Beast parser handles one
// message, so each request needs its own RequestReader.
struct RequestReader::Parser {
  ChunkGuard guard;  // before parser: it outlives the parser's callback
  bhttp::request_parser<bhttp::buffer_body> parser;
  // Byte count for the next Peek in ReadBody; back at 1 whenever a piece has been returned.
  size_t want = 1;
  // Limit given to ReadHead, kept because the guard needs it again during the body; it is 0 until
  // ReadHead has run.
  size_t maxHeader = 0;
};

// The guard is attached before the parser sees its first byte.
RequestReader::RequestReader() : p_(std::make_unique<Parser>()) { p_->guard.Attach(p_->parser); }
RequestReader::~RequestReader() = default;

bool RequestReader::BodyDone() const { return p_->parser.is_done(); }
bool RequestReader::Chunked() const { return p_->parser.chunked(); }
// Empty when the request declares no Content-Length, as with a chunked one. The answer has a
// meaning only after ReadHead.
std::optional<uint64_t> RequestReader::Length() const {
  auto n = p_->parser.content_length();
  if (!n) return std::nullopt;
  return *n;
}

// Must run once, before ReadBody. It leaves the connection at the first body byte.
awaitable<Result<Message>> RequestReader::ReadHead(net::BufferedConn& conn, size_t maxHeader) {
  auto& parser = p_->parser;
  // Beast takes a 32-bit limit, so maxHeader must fit in 32 bits.
  parser.header_limit(static_cast<uint32_t>(maxHeader));
  // No cap on the body here: the caller sees each piece and has to count for itself, as
  // ReadRequest does.
  parser.body_limit(boost::none);
  p_->maxHeader = maxHeader;
  Error e = co_await ReadHeader(conn, parser);
  if (e) co_return e;
  const auto& head = parser.get();
  // A coding other than chunked last leaves the length unknown: such a request
  // cannot be told apart from the next one.
  if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser.chunked()) co_return ErrAmbiguousFraming;
  // Switched on only now: an eager parser would have run on into the body during ReadHeader,
  // before there was an output buffer for it.
  parser.eager(true);
  Message out;
  // Beast packs the version into one number: 11 becomes major 1, minor 1.
  out.major = static_cast<int>(head.version() / 10);
  out.minor = static_cast<int>(head.version() % 10);
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  out.header = CopyFields(head);
  co_return out;
}

// Fills buf with the next decoded piece and returns its size; 0 means the body has ended, so buf
// must have room. It returns as soon as there is something to give and need not fill buf.
awaitable<Result<size_t>> RequestReader::ReadBody(net::BufferedConn& conn, std::span<uint8_t> buf) {
  auto& parser = p_->parser;
  while (!parser.is_done()) {
    auto got = co_await conn.Peek(p_->want);
    if (!got) co_return Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
    auto reader = conn.Reader();
    const size_t n = conn.Buffered();
    const ChunkGuard::Verdict verdict = p_->guard.Check(Held(conn), p_->maxHeader);
    if (verdict == ChunkGuard::Verdict::kTooLarge) co_return ParseError(bhttp::error::header_limit);
    if (verdict == ChunkGuard::Verdict::kWait) {
      p_->want = n + 1;
      continue;
    }
    // Set anew for each put, because the parser moves data and size forward as it writes. What is
    // left in size then tells how much was produced: 16384 offered and 16000 left means 384 bytes.
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(reader->Data() + reader->r, n), ec);
    p_->guard.After(ec == bhttp::error::need_more, parser.is_header_done() && parser.chunked());
    co_await conn.Discard(used);
    const size_t produced = buf.size() - parser.get().body().size;
    // need_buffer says that buf is full, which is a normal end of a piece; the unread input waits
    // in the connection for the next call.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) {
      // Waits for more than is held only if the parser neither consumed nor produced anything.
      p_->want = (used == 0 && produced == 0) ? conn.Buffered() + 1 : 1;
      if (produced > 0) co_return produced;
      continue;
    }
    if (ec) co_return ParseError(ec);
    p_->want = 1;
    if (produced > 0) co_return produced;
  }
  co_return size_t{0};
}

// Reads the body to its end so that the connection stands at the next request. An error means that
// point was not reached.
awaitable<Error> RequestReader::DiscardBody(net::BufferedConn& conn) {
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await ReadBody(conn, buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error();
  }
}

awaitable<Result<Message>> ReadRequest(net::BufferedConn& conn, size_t maxHeader, size_t maxBody) {
  RequestReader reader;
  auto head = co_await reader.ReadHead(conn, maxHeader);
  if (!head) co_return head.error();
  Message out = std::move(*head);
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await reader.ReadBody(conn, buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    // Checked before appending, so the body never grows beyond maxBody; a body of exactly maxBody
    // bytes passes.
    if (out.body.size() + *n > maxBody) co_return Error::New("http: request body too large");
    out.body.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// Returns the first response it meets, interim 1xx ones included, whereas StreamResponse passes
// over those.
awaitable<Result<Message>> ReadResponse(net::BufferedConn& conn, bool headRequest, size_t maxHeader, size_t maxBody) {
  ChunkGuard guard;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(maxHeader));
  parser.body_limit(maxBody);
  // A response to HEAD may declare a length but sends no body; without this the parser would wait
  // for bytes that never come.
  parser.skip(headRequest);
  guard.Attach(parser);
  Error e = co_await ReadHeader(conn, parser);
  if (e) co_return e;
  // After 101 the connection speaks another protocol, so the bytes that follow are left in it
  // untouched.
  if (parser.get().result_int() != 101) {
    e = co_await ReadBody(conn, parser, guard, maxHeader);
    if (e) co_return e;
  }
  auto msg = parser.release();
  Message out;
  out.major = static_cast<int>(msg.version() / 10);
  out.minor = static_cast<int>(msg.version() % 10);
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  out.header = CopyFields(msg);
  out.body = std::move(msg.body());
  out.head = headRequest;
  co_return out;
}

// Calls onHead once and then onBody for each piece, in order; an error from either stops the
// reading and is returned. reusable becomes true only at the successful end, so every early return
// leaves it false.
awaitable<Error> StreamResponse(net::BufferedConn& conn, bool headRequest, size_t maxHeader, const HeadSink& onHead,
                                const PieceSink& onBody, bool* anyByte, bool* reusable) {
  *reusable = false;
  for (;;) {
    // Made afresh in each round, since the parser of an interim response cannot take the final
    // one.
    ChunkGuard guard;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(maxHeader));
    parser.body_limit(boost::none);
    parser.skip(headRequest);
    guard.Attach(parser);
    Error e = co_await ReadHeader(conn, parser, anyByte);
    if (e) co_return e;
    const auto& msg = parser.get();
    const int status = static_cast<int>(msg.result_int());
    // Interim answers such as 100 or 103 are dropped and the next head is read; 101 is final and
    // goes to onHead.
    if (status >= 100 && status < 200 && status != 101) continue;
    ResponseHead rh;
    rh.head.major = static_cast<int>(msg.version() / 10);
    rh.head.minor = static_cast<int>(msg.version() % 10);
    rh.head.status = status;
    rh.head.reason = std::string(msg.reason());
    rh.head.header = CopyFields(msg);
    rh.head.head = headRequest;
    rh.bodyless = headRequest || BodylessStatus(status);
    if (!rh.bodyless && parser.content_length()) rh.length = *parser.content_length();
    // With neither a length nor chunking, only the close of the connection marks the end of the
    // body. EOF is then a proper end, and the connection cannot be used again.
    bool untilClose = !rh.bodyless && !rh.length && !parser.chunked();
    e = co_await onHead(rh);
    if (e) co_return e;
    parser.eager(true);
    uint8_t piece[16384];
    size_t want = 1;
    while (!parser.is_done()) {
      auto got = co_await conn.Peek(want);
      if (!got) {
        if (untilClose && Is(got.error(), ErrEOF)) {
          boost::system::error_code ec;
          parser.put_eof(ec);
          if (!ec) break;
        }
        co_return Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
      }
      auto reader = conn.Reader();
      const size_t n = conn.Buffered();
      const ChunkGuard::Verdict verdict = guard.Check(Held(conn), maxHeader);
      if (verdict == ChunkGuard::Verdict::kTooLarge) co_return ParseError(bhttp::error::header_limit);
      if (verdict == ChunkGuard::Verdict::kWait) {
        want = n + 1;
        continue;
      }
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(reader->Data() + reader->r, n), ec);
      guard.After(ec == bhttp::error::need_more, parser.is_header_done() && parser.chunked());
      co_await conn.Discard(used);
      const size_t produced = sizeof piece - parser.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      // Delivered before ec is examined, so onBody also gets the bytes decoded ahead of a parse
      // error.
      if (produced > 0) {
        Error e = co_await onBody(std::span<const uint8_t>(piece, produced));
        if (e) co_return e;
      }
      if (ec == bhttp::error::need_more) {
        want = (used == 0 && produced == 0) ? conn.Buffered() + 1 : 1;
        continue;
      }
      if (ec) co_return ParseError(ec);
      want = 1;
    }
    *reusable = !untilClose && parser.keep_alive();
    co_return Error();
  }
}

// Where no body is sent, this is the length the header declares, or -1 if it is absent, not all
// digits or too large. Otherwise it is the size of the body held, whatever the header says.
int64_t ResponseLength(const Message& resp) {
  if (resp.head || BodylessStatus(resp.status)) {
    const std::string v = HeaderValue(resp.header, "Content-Length");
    int64_t n = -1;
    if (!v.empty()) {
      n = 0;
      for (char c : v) {
        // The bound is tested before the multiplication, so n * 10 + 9 still fits in int64_t. The
        // largest value accepted is 9223372036854775799; "12" gives 1, then 12.
        if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
        n = n * 10 + (c - '0');
      }
    }
    return n;
  }
  return static_cast<int64_t>(resp.body.size());
}

// With reframe the headers are made to fit the body as held, which no longer has chunk framing.
// Without it they go out as they are, and the caller must see that they match the body.
std::string SerializeResponse(const Message& resp, bool reframe) {
  std::string out = Sprintf("HTTP/%d.%d %03d %s\r\n", resp.major, resp.minor, resp.status, resp.reason);
  httpclient::Header h = resp.header;
  const bool bodyless = BodylessStatus(resp.status);
  // For HEAD and bodyless statuses the framing headers describe a body that is not sent, so they
  // stay untouched.
  if (reframe && !resp.head && !bodyless) {
    HeaderDelete(h, "Transfer-Encoding");
    HeaderSet(h, "Content-Length", std::to_string(resp.body.size()));
  }
  if (resp.close && !HasToken(h, "Connection", "close")) h.emplace_back("Connection", "close");
  AppendFields(out, h);
  out += "\r\n";
  if (!resp.head && !bodyless) out += resp.body;
  return out;
}

// Sends the body in one piece, so chunked framing is replaced by a length.
std::string SerializeRequest(const Message& req) {
  std::string out = Sprintf("%s %s HTTP/%d.%d\r\n", req.method, req.target, req.major, req.minor);
  httpclient::Header h = req.header;
  HeaderDelete(h, "Transfer-Encoding");
  // A declared length of 0 is kept as "Content-Length: 0", while a request with neither body nor
  // length gets no such header.
  if (!req.body.empty() || !HeaderValue(h, "Content-Length").empty()) {
    HeaderSet(h, "Content-Length", std::to_string(req.body.size()));
  }
  AppendFields(out, h);
  out += "\r\n";
  out += req.body;
  return out;
}

// Leaves the framing headers alone, so the caller has to send the body in the form they announce.
std::string SerializeRequestHead(const Message& req) {
  std::string out = Sprintf("%s %s HTTP/%d.%d\r\n", req.method, req.target, req.major, req.minor);
  AppendFields(out, req.header);
  out += "\r\n";
  return out;
}

// Answers in the version of the request and takes the standard phrase for the status, such as "Not
// Found" for 404. Head and close are not set from the request.
Message MadeResponse(const Message& req, int status) {
  Message resp;
  resp.major = req.major;
  resp.minor = req.minor;
  resp.status = status;
  resp.reason = std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
  return resp;
}

// Gives the first match, ignoring ASCII case. An absent header and an empty value look the same to
// the caller.
std::string HeaderValue(const httpclient::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (utils::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Replaces every header of that name by a single one at the end of the list. The name must not
// point into h, because it is read again after the deletion.
void HeaderSet(httpclient::Header& h, std::string_view name, std::string value) {
  HeaderDelete(h, name);
  h.emplace_back(httpclient::CanonicalHeaderKey(name), std::move(value));
}

void HeaderDelete(httpclient::Header& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return utils::EqualFoldASCII(kv.first, name); });
}

// Keeps empty parts: "a, ,b" gives "a", "" and "b", and empty input gives one empty string.
std::vector<std::string> SplitTrim(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    std::string_view part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string LowerTrim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string out(v);
  // The cast to unsigned char is required: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks through every header of that name, not just the first, and compares whole list items:
// "keep-alive, Upgrade" contains "upgrade" but not "keep".
bool HasToken(const httpclient::Header& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h) {
    if (!utils::EqualFoldASCII(k, name)) continue;
    for (const auto& t : SplitTrim(v)) {
      if (utils::EqualFoldASCII(t, token)) return true;
    }
  }
  return false;
}

void RemoveHopByHop(httpclient::Header& h) {
  // Copied before the loop, which deletes Connection itself; the names it lists are removed
  // afterwards.
  const std::string named = HeaderValue(h, "Connection");
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade", "Connection"}) {
    HeaderDelete(h, name);
  }
  for (const auto& name : SplitTrim(named)) {
    if (!name.empty()) HeaderDelete(h, name);
  }
}

// Accepts "host", "host:443", "[::1]" and "[::1]:443". An IPv6 address without brackets fails,
// because the first colon is taken as the start of the port.
bool IsHostPort(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    auto addr = netip::ParseAddr(text.substr(1, close - 1));
    if (!addr || !addr->Is6()) return false;
    // The address has been checked already and its colons would fail the character test below.
    host = {};
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty() || port.empty()) return false;
  } else if (text.empty()) {
    return false;
  }
  // A registered name as a URL may carry it: letters, digits, "-._~", the
  // sub-delimiters and percent escapes; nothing that starts a path, a query or
  // a fragment, and no user part.
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // Five digits at most keep n at or below 99999, so it cannot overflow; the last line then
  // refuses 65536 and above. With no port n stays 0 and passes.
  if (port.size() > 5) return false;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

std::string StripPort80(const std::string& host) {
  auto split = netip::SplitHostPort(host);
  if (!split || split->port != "80") return host;
  // The split host has no brackets, so an IPv6 one gets them back: "[::1]:80" becomes "[::1]".
  if (split->host.find(':') != std::string::npos) return "[" + split->host + "]";
  return split->host;
}

// A host that already splits into host and port is returned unchanged; "[::1]" is passed to
// JoinHostPort as "::1".
std::string WithDefaultPort(const std::string& host) {
  if (netip::SplitHostPort(host)) return host;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return netip::JoinHostPort(bare, "80");
}

std::string AuthorityOf(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return {};
  std::string rest = target.substr(scheme + 3);
  // Cut before the search for '@', so that one in the path or query is not taken for the end of
  // the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

std::string OriginForm(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target.empty() ? "/" : target;
  // Starts behind "://", whose slashes would otherwise be found as the path.
  const size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string::npos) return "/";
  std::string out = target.substr(path);
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

// Strict decoder: the length must be a multiple of four, and a character outside the alphabet,
// line breaks included, fails the whole text. Empty text decodes to an empty string, not to
// nullopt.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end, in the last two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun nothing else may follow, so "TW=E" is refused.
      if (pad > 0) return std::nullopt;
      v[j] = utils::Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes, less one for each padding sign. "TWE=" gives
    // 19, 22, 4, 0, which is 0x4D6100, and with one sign the bytes "Ma" are kept.
    const uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(word >> 16));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xff));
  }
  return out;
}

}  // namespace core::listener::http
