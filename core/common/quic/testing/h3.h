// Test support for the interop tests: hand-framed HTTP/3 over our connections, enough
// for ngtcp2's examples. A responder answers every request stream with a fixed HEADERS
// frame and `body` bytes of a known pattern; a GET sends static-table fields and
// counts the DATA bytes of the answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"

namespace core::quic::h3testing {

inline char PatternByte(size_t i) { return static_cast<char>('a' + i % 26); }

// Opens the control stream with an empty SETTINGS frame.
inline runtime::awaitable<void> OpenControl(QuicConnPtr conn) {
  if (auto ctl = conn->OpenUniStream(); ctl.ok()) {
    const uint8_t settings[] = {0x00, 0x04, 0x00};
    co_await (*ctl)->Write(settings);
  }
}

// Reads and drops every unidirectional stream the peer opens, until the connection ends.
inline void DrainUniStreams(QuicConnPtr conn) {
  runtime::Spawn([conn]() -> runtime::awaitable<void> {
    for (;;) {
      auto u = co_await conn->AcceptUniStream(Background());
      if (!u.ok()) co_return;
      StreamPtr s = *u;
      runtime::Spawn([s]() -> runtime::awaitable<void> {
        std::vector<uint8_t> buf(4096);
        while (!(co_await s->Read(buf)).err) {
        }
      });
    }
  });
}

// The HEADERS frame of a GET of path for "localhost", of static-table fields.
inline Bytes GetRequest(const std::string& path) {
  Bytes fields = {0x00, 0x00, 0xd1, 0xd7};  // :method GET, :scheme https
  fields.push_back(0x50);                   // :authority, a literal value
  fields.push_back(9);
  for (char c : std::string("localhost")) fields.push_back(static_cast<uint8_t>(c));
  fields.push_back(0x51);  // :path
  fields.push_back(static_cast<uint8_t>(path.size()));
  for (char c : path) fields.push_back(static_cast<uint8_t>(c));
  Bytes req = {0x01};
  PutVarint(req, fields.size());
  req.insert(req.end(), fields.begin(), fields.end());
  return req;
}

// Opens the control stream with an empty SETTINGS frame, drains the client's
// unidirectional streams and answers every request stream (after its FIN) with 200 and
// `body` bytes; `onRequest` (when set) sees each request stream's bytes first.
inline runtime::awaitable<void> Serve(QuicConnPtr conn, size_t body,
                                      std::function<void(const Bytes&)> onRequest = nullptr) {
  co_await OpenControl(conn);
  DrainUniStreams(conn);
  for (;;) {
    auto st = co_await conn->AcceptStream(Background());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    runtime::Spawn([s, body, onRequest]() -> runtime::awaitable<void> {
      std::vector<uint8_t> buf(4096);
      Bytes request;
      for (;;) {
        auto r = co_await s->Read(buf);
        request.insert(request.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) break;
      }
      if (onRequest) onRequest(request);
      // HEADERS: no dynamic table, ":status: 200" from the static table (index 25).
      Bytes out = {0x01, 0x03, 0x00, 0x00, 0xd9, 0x00};
      PutVarint(out, body);
      size_t head = out.size();
      out.resize(head + body);
      for (size_t i = 0; i < body; ++i) out[head + i] = static_cast<uint8_t>(PatternByte(i));
      co_await s->Write(out);
      s->CloseWrite();
    });
  }
}

// A GET of `path` for "localhost": the control stream with an empty SETTINGS frame, a
// request of static-table fields, then the DATA frames counted into `body` (and their
// bytes checked against the pattern when `check`). The error text, "" on success.
inline runtime::awaitable<std::string> Get(QuicConnPtr conn, std::string path, uint64_t& body, bool check = false) {
  co_await OpenControl(conn);
  auto st = co_await conn->OpenStreamSync(Background());
  if (!st.ok()) co_return std::string(st.error().Text());
  StreamPtr s = *st;
  Bytes req = GetRequest(path);
  auto w = co_await s->Write(req);
  if (w.err) co_return std::string(w.err.Text());
  s->CloseWrite();
  // Frames: type, length, payload; DATA payloads are counted as they stream in.
  Bytes buf;
  std::vector<uint8_t> chunk(65536);
  uint64_t dataLeft = 0;  // of the DATA frame being read
  bool eof = false;
  for (;;) {
    size_t off = 0;
    for (;;) {
      if (dataLeft > 0) {
        uint64_t n = std::min<uint64_t>(dataLeft, buf.size() - off);
        for (uint64_t i = 0; check && i < n; ++i) {
          if (static_cast<char>(buf[off + i]) != PatternByte(body + i)) co_return "byte " + std::to_string(body + i) + " differs";
        }
        body += n;
        dataLeft -= n;
        off += n;
        if (dataLeft > 0) break;
        continue;
      }
      size_t o = off;
      uint64_t type = 0, len = 0;
      if (!GetVarint(buf, o, type) || !GetVarint(buf, o, len)) break;
      if (type == 0x00) {
        dataLeft = len;
        off = o;
        continue;
      }
      if (buf.size() - o < len) break;
      off = o + len;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(off));
    if (eof) break;
    auto r = co_await s->Read(chunk);
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      if (!Is(r.err, ErrEOF)) co_return std::string(r.err.Text());
      eof = true;
    }
  }
  co_return std::string();
}

}  // namespace core::quic::h3testing
