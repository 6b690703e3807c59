// The server half of VLESS: the request header (version 0, the user id, the
// addons, the command, the destination port and address), the user and flow
// checks, and the hand-off of the stream, its UDP flow or its Mux.Cool
// session to a handler. Replies go back behind the 2-byte response header,
// and UDP datagrams as a 2-byte length and the payload.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/addr.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/listener/sing/sing.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmesslib/vmess.h"

namespace core::listener::sing_vless {

// A decoded request header.
struct Request {
  vless::UUID id{};
  std::optional<vless::Addons> addons;  // none with addons length 0
  uint8_t command = 0;
  network::Socksaddr destination;  // not for command 3
};

// Reads exactly the header's bytes: "unknown version: %d", the addons'
// "vless: bad addons", the address reader's errors ("unknown address family:
// %d", "read ipv4 address: ...", "read fqdn: ...", "read ipv6 address: ...")
// or the read error. The command is not judged here.
network::awaitable<Result<Request>> ReadRequest(network::Conn& conn);

// The canonical 8-4-4-4-12 text of a user id.
std::string UUIDText(const vless::UUID& id);

class Service {
 public:
  explicit Service(vmess::HandlerPtr handler) : handler_(std::move(handler)) {}
  // Three parallel lists; replaces the users. A later entry with the same
  // UUID or the same name replaces the earlier one.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  // Reads and checks one request and hands the stream on; returns the
  // refusal (before anything is written) or the hand-off's result.
  network::awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, sing::InboundContext metadata);

  // The user of an id: every configured id is compared in full.
  std::optional<std::string> UserOf(const vless::UUID& id) const;

 private:
  // The checks of NewConnection; gives the hand-off's call, not yet started, so that
  // nothing of the request's decoding stays held while the relay runs.
  // Not an aggregate: g++ 12 destroys aggregate temporaries made inside a coroutine twice.
  struct Accepted {
    explicit Accepted(Error e) : err(std::move(e)) {}
    explicit Accepted(network::awaitable<Error> s) : serve(std::move(s)) {}
    Error err;
    std::optional<network::awaitable<Error>> serve;
  };
  network::awaitable<Accepted> Accept(Context ctx, network::ConnPtr conn, sing::InboundContext metadata);
  static network::awaitable<Error> Serve(network::awaitable<Accepted> accept);

  std::vector<std::pair<vless::UUID, std::string>> users_;
  std::map<std::string, std::string> flows_;
  vmess::HandlerPtr handler_;
};

// The server's stream: the response header (00 00) goes once in front of the
// first bytes written.
network::ConnPtr NewServerConn(network::ConnPtr conn);
// One UDP flow to destination framed on a server stream.
sing::PacketConnPtr NewServerPacketConn(network::ConnPtr serverConn, network::Socksaddr destination);

}  // namespace core::listener::sing_vless
