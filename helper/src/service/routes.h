// The helper's API: the route table, the stop trigger and the server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/common/httpserver/httpserver.h"
#include "helper/src/service/hub.h"

namespace helper::service {

namespace asio = boost::asio;

// Runs blocking work on `pool` and resumes the caller with its result.
using BlockingRunner = std::function<asio::awaitable<std::string>(std::function<std::string()>)>;
BlockingRunner RunOn(asio::any_io_executor pool);

// Whether a request comes from a client the API serves: no Origin header, no
// Sec-Fetch-Site other than "none" or "same-origin", and the authority
// 127.0.0.1:<port> or localhost:<port>. Anything else is a browser or a
// rebinding page, and is answered 403.
bool FromAllowedClient(const core::httpserver::Request& req, uint16_t port);

// The route table: ping, start, stop and logs, by the first path segment, for
// the requests FromAllowedClient admits.
core::httpserver::Handler RouteFilters(std::shared_ptr<Hub> hub, BlockingRunner blocking, uint16_t port = 47890);

// A one-shot trigger: Fire() on the sending end, or its release, runs the
// receiver's action once.
class StopTrigger {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { Fire(); }
    void Fire();

   private:
    friend class StopTrigger;
    struct State;
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    // Runs `action` (once) when the trigger fires; at once if it has fired.
    void OnFire(std::function<void()> action);

   private:
    friend class StopTrigger;
    std::shared_ptr<Sender::State> state_;
  };
  static std::pair<Sender, Receiver> Create();
};

// Serves the API on a listening server until the trigger fires, then shuts
// down gracefully; finishes when the last connection has closed. Run it on
// server->Executor(). Dropping it early: server->Abort().
asio::awaitable<void> HubServer(std::shared_ptr<core::httpserver::Server> server, StopTrigger::Receiver stop);

}  // namespace helper::service
