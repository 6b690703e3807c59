#include "core/common/http3/client.h"

#include <limits>

#include "core/common/runtime/runtime.h"

namespace core::http3 {

namespace rt = core::runtime;

Fields RequestFields(const RequestHead& h) {
  Fields f;
  f.emplace_back(":method", h.method);
  bool plainConnect = h.method == "CONNECT" && h.protocol.empty();
  if (!plainConnect) f.emplace_back(":scheme", h.scheme);
  f.emplace_back(":authority", h.authority);
  if (!plainConnect) f.emplace_back(":path", h.path.empty() ? std::string("/") : h.path);
  if (!h.protocol.empty()) f.emplace_back(":protocol", h.protocol);
  for (const auto& kv : h.headers) f.push_back(kv);
  return f;
}

namespace {

ResponseHead HeadOf(const Fields& f) {
  ResponseHead h;
  for (const auto& [k, v] : f) {
    if (k == ":status") {
      h.status = std::atoi(v.c_str());
    } else if (k.empty() || k[0] != ':') {
      h.headers.emplace_back(k, v);
    }
  }
  return h;
}

}  // namespace

Result<std::shared_ptr<ClientConn>> ClientConn::New(quic::QuicConnPtr conn, ClientOptions options) {
  SessionOptions so;
  so.server = false;
  so.extraSettings = std::move(options.extraSettings);
  so.maxFieldSectionSize = options.maxResponseHeader;
  auto s = Session::Start(std::move(conn), std::move(so));
  if (!s.ok()) return s.error();
  return std::shared_ptr<ClientConn>(new ClientConn(*s));
}

ClientConn::~ClientConn() = default;

rt::awaitable<Result<ClientConn::Answer>> ClientConn::RoundTrip(Context ctx, RequestHead head, std::string body,
                                                                size_t maxBody,
                                                                std::function<Error(std::string_view)> onBody) {
  bool hasBody = !body.empty();
  if (hasBody) {
    bool have = false;
    for (const auto& [k, v] : head.headers) have = have || k == "content-length";
    if (!have) head.headers.emplace_back("content-length", std::to_string(body.size()));
  }
  quic::QuicConnPtr q = session_->Conn();
  const bool early = head.early && !hasBody && head.method == "GET";
  // Only a request that is safe to replay goes in 0-RTT data.
  if (!early && q->EarlyDataState() == quic::EarlyData::kPending) {
    if (Error e = co_await q->HandshakeComplete(ctx)) co_return e;
  }
  const bool sentEarly = early && q->EarlyDataState() == quic::EarlyData::kPending;
  auto first = co_await Exchange(ctx, head, body, maxBody, onBody, sentEarly);
  if (!sentEarly) co_return first;
  bool refused = !first.ok() && As<quic::EarlyDataRejectedError>(first.error()) != nullptr;
  bool tooEarly = first.ok() && first->head.status == 425;
  if (!refused && !tooEarly) co_return first;
  // Once more in 1-RTT.
  if (Error e = co_await q->HandshakeComplete(ctx)) co_return e;
  auto again = co_await Exchange(ctx, head, body, maxBody, onBody, false);
  co_return again;
}

rt::awaitable<Result<ClientConn::Answer>> ClientConn::Exchange(Context ctx, const RequestHead& head,
                                                               const std::string& body, size_t maxBody,
                                                               const std::function<Error(std::string_view)>& onBody,
                                                               bool early) {
  bool hasBody = !body.empty();
  auto st = co_await session_->SubmitRequest(ctx, RequestFields(head), hasBody);
  if (!st.ok()) co_return st.error();
  StreamPtr s = *st;
  if (hasBody) {
    Error e = co_await session_->WriteBody(s, ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()), ctx);
    if (e) {
      session_->ResetStream(s, kH3RequestCancelled);
      co_return e;
    }
    session_->EndBody(s);
  }
  if (Error e = co_await session_->WaitHead(s, ctx)) {
    session_->ResetStream(s, kH3RequestCancelled);
    co_return e;
  }
  Answer a;
  a.head = HeadOf(s->head);
  // The body is taken as it comes: straight into the answer, or piece by piece (at most
  // 64 KiB each) to the caller's sink. A 425 to 0-RTT data is not the answer: its body
  // stays out of the sink.
  const bool sink = onBody && !(early && a.head.status == 425);
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  size_t total = 0;
  for (;;) {
    std::string& into = sink ? piece : a.body;
    if (sink) piece.clear();
    // One byte past the bound tells a body that is too large.
    const size_t left = maxBody - std::min(total, maxBody);
    size_t take = left == std::numeric_limits<size_t>::max() ? left : left + 1;
    if (sink) take = std::min(take, kPiece);
    auto r = session_->TakeBody(s, into, take);
    if (!r) {
      if (Error e = co_await session_->WaitBody(s, ctx)) {
        session_->ResetStream(s, kH3RequestCancelled);
        co_return e;
      }
      continue;
    }
    if (!r->ok()) {
      session_->ResetStream(s, kH3RequestCancelled);
      co_return r->error();
    }
    if (**r == 0) break;
    total += **r;
    if (total > maxBody) {
      session_->ResetStream(s, kH3RequestCancelled);
      co_return MakeError<BodyTooLargeError>("response body larger than " + std::to_string(maxBody) + " bytes");
    }
    if (sink) {
      if (Error e = onBody(piece)) {
        session_->ResetStream(s, kH3RequestCancelled);
        co_return e;
      }
    }
  }
  co_return a;
}

rt::awaitable<Result<ClientConn::StreamAnswer>> ClientConn::OpenStream(Context ctx, RequestHead head) {
  quic::QuicConnPtr q = session_->Conn();
  if (q->EarlyDataState() == quic::EarlyData::kPending) {
    if (Error e = co_await q->HandshakeComplete(ctx)) co_return e;
  }
  auto st = co_await session_->SubmitRequest(ctx, RequestFields(head), true);
  if (!st.ok()) co_return st.error();
  StreamPtr s = *st;
  if (Error e = co_await session_->WaitHead(s, ctx)) {
    session_->ResetStream(s, kH3RequestCancelled);
    co_return e;
  }
  StreamAnswer a;
  a.head = HeadOf(s->head);
  a.conn = session_->StreamConn(s);
  co_return a;
}

}  // namespace core::http3
