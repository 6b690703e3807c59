// The client side of HTTP/3: one connection's requests over a Session. Whole
// exchanges (a head, a body, the answer read under a bound or handed to a sink), and
// request streams whose head the caller writes (CONNECT with or without :protocol,
// any authority), answered with the response head and a duplex connection over the
// stream's DATA.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/http3/session.h"

namespace core::http3 {

struct ClientOptions {
  // More SETTINGS entries to send (630 = 1, say).
  SettingsList extraSettings;
  uint64_t maxResponseHeader = 1 << 20;
};

struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // Extended CONNECT's :protocol; a plain CONNECT has neither it nor scheme and path.
  std::string protocol;
  Fields headers;  // names in lower case
  // A GET without a body that may go in 0-RTT data: on a connection whose handshake is
  // still going on it goes at once. Should the server refuse the 0-RTT data (or answer
  // 425 Too Early), it is sent once more in 1-RTT. Every other request waits for the
  // handshake.
  bool early = false;
};

struct ResponseHead {
  int status = 0;
  Fields headers;  // without pseudo-fields
};

// The fields of a request head (pseudo-fields first).
Fields RequestFields(const RequestHead& h);

// "response body larger than N bytes".
class BodyTooLargeError final : public ErrorDetail {
 public:
  explicit BodyTooLargeError(std::string text) : ErrorDetail(std::move(text), {}) {}
};

class ClientConn {
 public:
  static Result<std::shared_ptr<ClientConn>> New(quic::QuicConnPtr conn, ClientOptions options = {});
  ~ClientConn();

  struct Answer {
    ResponseHead head;
    std::string body;
  };
  // Sends the head and body and reads the answer: into the body up to maxBody, or,
  // with onBody, piece by piece (within maxBody all the same).
  runtime::awaitable<Result<Answer>> RoundTrip(Context ctx, RequestHead head, std::string body, size_t maxBody,
                                               std::function<Error(std::string_view)> onBody = {});

  struct StreamAnswer {
    ResponseHead head;
    std::shared_ptr<DatagramConn> conn;  // the stream's DATA both ways, and its HTTP datagrams
  };
  // Opens a request stream with the caller's head and waits for the answer's head.
  runtime::awaitable<Result<StreamAnswer>> OpenStream(Context ctx, RequestHead head);

  Session& session() { return *session_; }
  const std::shared_ptr<Session>& SessionPtr() const { return session_; }
  // Whether a new request may go here.
  bool Usable() { return !session_->GoingAway(); }
  void Close() { session_->Close(kH3NoError, ""); }

 private:
  explicit ClientConn(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  runtime::awaitable<Result<Answer>> Exchange(Context ctx, const RequestHead& head, const std::string& body,
                                              size_t maxBody, const std::function<Error(std::string_view)>& onBody,
                                              bool early);
  std::shared_ptr<Session> session_;
};

}  // namespace core::http3
