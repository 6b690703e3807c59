// The service host: the process entry, the service entry, the control handler,
// the status reports and the service run that serves the API until a stop
// request and then winds down, stopping the core on the way out.
//
// On Linux there is no Service Control Manager. This module keeps its steps and
// its thread model and puts a small layer of our own in its place: the main
// thread acts as the dispatcher and turns SIGTERM and SIGINT into the stop
// control, and the status reports go to the service manager's notify socket
// ($NOTIFY_SOCKET, the sd_notify datagram protocol) when one is given. The
// process's exit code is the stopped report's exit code.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/service/routes.h"

namespace helper::service {

inline constexpr std::string_view kServiceName = "WendorHelperService";

// Control codes and answers, as the service manager's protocol numbers them.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPreshutdown = 15;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceAcceptStop = 1;

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // milliseconds
};

ServiceStatus RunningStatus();
ServiceStatus StopPendingStatus();
ServiceStatus StoppedStatus(uint32_t win32ExitCode);

// The notify-socket message for a status report.
std::string NotifyMessage(const ServiceStatus& status);

// A single-value broadcast signal of one boolean, false at first.
class ShutdownSignal {
 public:
  struct State;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) = default;
    ~Sender();
    // Stores true and wakes the waiter, if the receiving end still exists.
    void Send();

   private:
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    ~Receiver();
    // True when the value is true or the sending end is gone.
    bool Ready() const;
    // Called (from any thread) whenever the value changes or the sender goes.
    void OnChange(std::function<void()> wake);

   private:
    std::shared_ptr<State> state_;
  };
  static std::pair<Sender, Receiver> Create();
};

// The context registered with the control handler.
struct ControlContext {
  explicit ControlContext(ShutdownSignal::Sender s) : shutdown(std::move(s)) {}
  ShutdownSignal::Sender shutdown;
};

// The extended control handler: answers at once and never blocks.
uint32_t ControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

// The service manager's side, as this platform has it.
class Dispatcher {
 public:
  using HandlerFn = uint32_t (*)(uint32_t, uint32_t, void*, void*);
  static Dispatcher& Instance();

  // Registers the control handler under the service name.
  bool RegisterHandler(std::string_view name, HandlerFn fn, void* context);
  void UnregisterHandler();
  // Hands a status report to the service manager.
  bool SetStatus(const ServiceStatus& status);
  // Tests: status reports go to `notifier` instead of the notify socket (empty:
  // back to the socket).
  using Notifier = std::function<bool(const ServiceStatus&)>;
  void SetNotifier(Notifier notifier);
  // Delivers a control to the registered handler (the signal loop does this).
  uint32_t Control(uint32_t control);

  // Runs `serviceEntry` on a service thread of its own, turning SIGTERM and
  // SIGINT into the stop control, until it returns. Returns an error text when
  // the dispatcher could not be started.
  std::optional<std::string> Run(std::function<void()> serviceEntry);

  // The exit code of the last stopped report, if one was sent.
  std::optional<uint32_t> StoppedExitCode() const;

 private:
  mutable std::mutex mu_;
  HandlerFn fn_ = nullptr;
  void* context_ = nullptr;
  Notifier notifier_;
  std::optional<uint32_t> stoppedExit_;
};

struct ServiceConfig {
  HubOptions hub;
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 47890};
  std::chrono::milliseconds serverGrace{2000};
  unsigned workerThreads = 0;  // 0: one per logical processor
};

// The service entry: builds the runtime, runs the service run on it and
// returns when it has finished.
void ServiceEntry(const ServiceConfig& config, std::vector<std::string> args);

// The process entry: returns the process's exit code.
int Main(ServiceConfig config);

}  // namespace helper::service
