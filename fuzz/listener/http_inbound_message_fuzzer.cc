// The HTTP proxy inbound's message reading from an untrusted peer: a client's
// request (whole, or head then body piece by piece) and an upstream server's
// response (whole, or streamed as the inbound hands it on), followed by the
// edits and the re-framing the proxy applies to what it read.
#include <array>

#include "core/listener/http/message.h"
#include "fuzz/socks/fuzz_conn.h"

namespace http = core::listener::http;
using core::network::awaitable;

namespace {

constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxBody = 1 << 16;

void UseRequest(http::Message& req) {
  std::string authority = http::AuthorityOf(req.target);
  (void)http::WithDefaultPort(authority);
  (void)http::StripPort80(authority);
  (void)http::OriginForm(req.target);
  (void)http::DecodeBase64(http::HeaderValue(req.header, "Proxy-Authorization"));
  (void)http::HasToken(req.header, "Connection", "keep-alive");
  http::RemoveHopByHop(req.header);
  (void)http::SerializeRequest(req);
  (void)http::SerializeResponse(http::MadeResponse(req, 502), true);
}

void UseResponse(http::Message& resp) {
  http::RemoveHopByHop(resp.header);
  (void)http::ResponseLength(resp);
  (void)http::SerializeResponse(resp, true);
  (void)http::SerializeResponse(resp, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // Bits 3-5 pick how many bytes a read gives at most (7 when clear, down to 1).
  const size_t maxRead = 7 - ((mode >> 3) & 7) % 7;
  auto conn = core::net::NewBufferedConn(std::make_shared<fuzzing::InputConn>(data + 1, size - 1, maxRead));
  fuzzing::RunOnce([&]() -> awaitable<void> {
    switch (mode % 4) {
      case 0: {
        auto req = co_await http::ReadRequest(*conn, kMaxHeader, kMaxBody);
        if (req.ok()) UseRequest(*req);
        break;
      }
      case 1: {
        // As the forwarding path reads: the head first, then the body as it comes,
        // one request after another on the same connection.
        for (int i = 0; i < 4; ++i) {
          http::RequestReader reader;
          auto head = co_await reader.ReadHead(*conn, kMaxHeader);
          if (!head.ok()) break;
          (void)reader.Chunked();
          (void)reader.Length();
          std::array<uint8_t, 97> buf;
          size_t total = 0;
          while (!reader.BodyDone() && total <= kMaxBody) {
            auto n = co_await reader.ReadBody(*conn, buf);
            if (!n.ok() || *n == 0) break;
            total += *n;
          }
          UseRequest(*head);
          if (!reader.BodyDone() && (co_await reader.DiscardBody(*conn))) break;
        }
        break;
      }
      case 2: {
        auto resp = co_await http::ReadResponse(*conn, (mode & 4) != 0, kMaxHeader, kMaxBody);
        if (resp.ok()) UseResponse(*resp);
        break;
      }
      case 3: {
        bool anyByte = false;
        bool reusable = false;
        http::Message kept;
        size_t total = 0;
        http::HeadSink onHead = [&](http::ResponseHead& h) -> awaitable<core::Error> {
          kept = h.head;
          co_return core::Error();
        };
        http::PieceSink onBody = [&](std::span<const uint8_t> piece) -> awaitable<core::Error> {
          total += piece.size();
          co_return core::Error();
        };
        (void)co_await http::StreamResponse(*conn, (mode & 4) != 0, kMaxHeader, onHead, onBody, &anyByte,
                                            &reusable);
        UseResponse(kept);
        break;
      }
    }
  });
  return 0;
}
