// The service host. The steps are the service manager's; on Linux the
// dispatcher is our own (see windows.h): signals in, notify-socket reports out.
#include "helper/src/service/windows.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "core/common/format/format.h"

namespace helper::service {

namespace asio = boost::asio;
// A cancelled wait comes back as an error code in the tuple instead of an exception. Wake-ups work
// by cancelling a timer, so a throw there would end the run.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

ServiceStatus RunningStatus() {
  ServiceStatus s;
  s.currentState = kServiceRunning;
  s.controlsAccepted = kServiceAcceptStop;
  return s;
}

ServiceStatus StopPendingStatus() {
  ServiceStatus s;
  s.currentState = kServiceStopPending;
  s.checkPoint = 1;
  s.waitHint = 10000;
  return s;
}

ServiceStatus StoppedStatus(uint32_t win32ExitCode) {
  ServiceStatus s;
  s.currentState = kServiceStopped;
  s.win32ExitCode = win32ExitCode;
  return s;
}

std::string NotifyMessage(const ServiceStatus& status) {
  switch (status.currentState) {
    case kServiceRunning:
      return "READY=1\nSTATUS=running";
    case kServiceStopPending:
      // The hint is in milliseconds and the message carries microseconds: 10000 becomes 10000000.
      // Widening to 64 bits before multiplying keeps hints above 4294967 from wrapping.
      return core::Sprintf("STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=%d",
                           static_cast<uint64_t>(status.waitHint) * 1000);
    case kServiceStopped:
      return core::Sprintf("STATUS=stopped\nEXIT_STATUS=%d", status.win32ExitCode);
    default:
      return core::Sprintf("STATUS=state %d", status.currentState);
  }
}

// ---- shutdown signal

struct ShutdownSignal::State {
  // Guards the fields below. The callback is copied out under this lock and called after its
  // release, so it may use the signal itself, for example Ready(), without deadlocking.
  std::mutex mu;
  bool value = false;
  bool senderAlive = true;
  bool receiverAlive = true;
  std::function<void()> wake;
};

std::pair<ShutdownSignal::Sender, ShutdownSignal::Receiver> ShutdownSignal::Create() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

void ShutdownSignal::Sender::Send() {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiverAlive) return;
    state_->value = true;
    wake = state_->wake;
  }
  if (wake) wake();
}

ShutdownSignal::Sender::~Sender() {
  // A moved-from sender holds no state and signals nothing when destroyed; only the end that still
  // owns the state announces the release.
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->senderAlive = false;
    wake = state_->wake;
  }
  if (wake) wake();
}

ShutdownSignal::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiverAlive = false;
  state_->wake = nullptr;
}

bool ShutdownSignal::Receiver::Ready() const {
  std::lock_guard lock(state_->mu);
  // A lost sender counts as ready, since no value can arrive any more and a waiter would sleep on.
  // The state is not null-checked, so a moved-from receiver must not be asked.
  return state_->value || !state_->senderAlive;
}

// Replaces any earlier callback and does not call the new one for a change that has already
// happened. Callers therefore have to test Ready() after registering and before they sleep, as
// RunService does.
void ShutdownSignal::Receiver::OnChange(std::function<void()> wake) {
  std::lock_guard lock(state_->mu);
  state_->wake = std::move(wake);
}

// ---- control handler

uint32_t ControlHandler(uint32_t control, uint32_t /*eventType*/, void* /*eventData*/, void* context) {
  switch (control) {
    case kServiceControlStop:
      // Runs with the dispatcher's mutex held when it comes through Dispatcher::Control, so
      // nothing reached from here may call back into the dispatcher. In the service run, Send only
      // sets the flag and posts a wake-up.
      if (context != nullptr) static_cast<ControlContext*>(context)->shutdown.Send();
      return kNoError;
    case kServiceControlInterrogate:
      return kNoError;
    default:  // shutdown, preshutdown, user-defined and unknown controls
      return kErrorCallNotImplemented;
  }
}

// ---- dispatcher (Linux layer)

Dispatcher& Dispatcher::Instance() {
  static Dispatcher d;
  return d;
}

bool Dispatcher::RegisterHandler(std::string_view name, HandlerFn fn, void* context) {
  if (name != kServiceName || fn == nullptr) return false;
  std::lock_guard lock(mu_);
  fn_ = fn;
  context_ = context;
  return true;
}

void Dispatcher::UnregisterHandler() {
  std::lock_guard lock(mu_);
  fn_ = nullptr;
  context_ = nullptr;
}

uint32_t Dispatcher::Control(uint32_t control) {
  // The lock is held across the handler call on purpose: UnregisterHandler then waits for a
  // control in progress, and the context can be freed as soon as it returns.
  std::lock_guard lock(mu_);
  if (fn_ == nullptr) return kErrorCallNotImplemented;
  return fn_(control, 0, nullptr, context_);
}

void Dispatcher::SetNotifier(Notifier notifier) {
  std::lock_guard lock(mu_);
  notifier_ = std::move(notifier);
}

bool Dispatcher::SetStatus(const ServiceStatus& status) {
  Notifier notifier;
  {
    std::lock_guard lock(mu_);
    // Recorded before delivery, so the process's exit code does not depend on whether the report
    // got through.
    if (status.currentState == kServiceStopped) stoppedExit_ = status.win32ExitCode;
    // Copied so that the call below runs without the lock; a notifier may then use the dispatcher
    // itself.
    notifier = notifier_;
  }
  if (notifier) return notifier(status);
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;  // no service manager listening: nothing to tell
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // Accepts only absolute paths and abstract names, and leaves at least one zero byte after the
  // name in sun_path.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string msg = NotifyMessage(status);
  // The exact length matters for abstract names, where trailing zero bytes would count as part of
  // the name. "@ab" gives the offset of sun_path plus 3.
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
  ::close(fd);
  return n == static_cast<ssize_t>(msg.size());
}

std::optional<uint32_t> Dispatcher::StoppedExitCode() const {
  std::lock_guard lock(mu_);
  return stoppedExit_;
}

std::optional<std::string> Dispatcher::Run(std::function<void()> serviceEntry) {
  // The stop signals are taken by this thread alone: block them before any
  // other thread exists, so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return core::Sprintf("cannot block the stop signals: %s (os error %d)", std::strerror(e), e);
  }
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    int e = errno;
    return core::Sprintf("cannot receive the stop signals: %s (os error %d)", std::strerror(e), e);
  }
  // The service thread writes to this counter when its entry returns, which lets one poll wait for
  // both a signal and the end of the service.
  int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    int e = errno;
    ::close(sfd);
    return core::Sprintf("cannot start the dispatcher: %s (os error %d)", std::strerror(e), e);
  }
  std::thread service;
  try {
    // Capturing by reference is sound because this function joins the thread before it returns and
    // closes the descriptors only after that.
    service = std::thread([&] {
      serviceEntry();
      uint64_t one = 1;
      ssize_t ignored = ::write(done, &one, sizeof one);
      (void)ignored;
    });
  } catch (const std::system_error& e) {
    ::close(sfd);
    ::close(done);
    return core::Sprintf("cannot start the service thread: %s (os error %d)", e.what(), e.code().value());
  }
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {done, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // The end of the service is tested first: once the entry has returned, a signal that arrived
    // with it has nobody left to stop.
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      // Reading takes the signal off the queue; otherwise poll would report it again at once. The
      // loop goes on afterwards, because the service still has to wind down.
      if (::read(sfd, &info, sizeof info) == sizeof info) Control(kServiceControlStop);
    }
  }
  service.join();
  ::close(sfd);
  ::close(done);
  return std::nullopt;
}

// ---- service run

namespace {

// Wakes the run when something it waits for happens (from any thread).
struct RunWaker {
  explicit RunWaker(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  void Wake() {
    // The timer is not thread-safe, so the cancel is posted to the strand the run lives on.
    // Callers set their flag before waking: the run either sees the flag in its loop test or is
    // already waiting when the cancel arrives, so no wake-up is lost.
    asio::post(strand, [this] { timer.cancel(); });
  }
  // Waits for a wake-up or until `deadline`.
  asio::awaitable<void> Wait(asio::steady_timer::time_point deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(kAwait);
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

asio::awaitable<void> RunService(ServiceConfig config, std::shared_ptr<Hub> hub, asio::any_io_executor ioEx,
                                 asio::any_io_executor pool, std::shared_ptr<RunWaker> waker) {
  Dispatcher& dispatcher = Dispatcher::Instance();
  // 1-2. The shutdown signal; its sending end lives in the handler's context.
  auto [sender, receiver] = ShutdownSignal::Create();
  auto context = std::make_unique<ControlContext>(std::move(sender));
  // Leaving here sends no stopped report, which Main turns into exit code 1.
  if (!dispatcher.RegisterHandler(kServiceName, &ControlHandler, context.get())) co_return;
  receiver.OnChange([waker] { waker->Wake(); });
  // Declared after the context and so destroyed before it: the handler is unregistered on every
  // way out while its context pointer is still valid.
  struct Unregister {
    Dispatcher& d;
    ~Unregister() { d.UnregisterHandler(); }
  } unregister{dispatcher};

  // 3. Running.
  if (!dispatcher.SetStatus(RunningStatus())) co_return;

  // 4. The API server.
  auto server = core::httpserver::Server::Create(ioEx, RouteFilters(hub, RunOn(pool), config.endpoint.port()));
  // Running has already been reported by now, so a port that cannot be opened shows up as running
  // followed directly by stopped with exit code 1.
  if (core::Error err = server->Listen(config.endpoint)) {
    dispatcher.SetStatus(StoppedStatus(1));
    co_return;
  }
  auto [trigger, triggerRx] = StopTrigger::Create();
  auto serverDone = std::make_shared<std::atomic<bool>>(false);
  // An exception from the server counts as its end, just like a normal return. The flag is shared
  // because this callback may outlive the run's frame.
  asio::co_spawn(server->Executor(), HubServer(server, std::move(triggerRx)), [serverDone, waker](std::exception_ptr) {
    serverDone->store(true);
    waker->Wake();
  });

  // 5. Whichever comes first: the server ends, or the stop request.
  while (!serverDone->load() && !receiver.Ready()) {
    co_await waker->Wait(asio::steady_timer::time_point::max());
  }
  // A server that ended by itself skips the stop pending report and the grace period and goes
  // straight to the final stop.
  if (!serverDone->load()) {
    // 6. The stop request.
    dispatcher.SetStatus(StopPendingStatus());
    hub->SetStopping();
    trigger.Fire();
    // Computed once, so that early wake-ups do not extend the grace period, 2000 ms by default.
    auto deadline = asio::steady_timer::clock_type::now() + config.serverGrace;
    while (!serverDone->load() && asio::steady_timer::clock_type::now() < deadline) {
      co_await waker->Wait(deadline);
    }
  }
  // 7-8. No start gets past this point; stop the core.
  hub->SetStopping();
  // The final stop runs on a thread of its own, so that it never queues behind
  // route handlers that still occupy the pool.
  auto finalDone = std::make_shared<std::atomic<bool>>(false);
  // Written before finalDone is set and read only after it is seen set, so the atomic flag is all
  // the synchronisation it needs.
  auto stopErr = std::make_shared<core::Error>();
  std::thread finalStop;
  try {
    finalStop = std::thread([hub, finalDone, stopErr, waker] {
      *stopErr = hub->StopCoreFinal();
      finalDone->store(true);
      waker->Wake();
    });
  } catch (const std::system_error&) {
    *stopErr = hub->StopCoreFinal();
    // No wake-up is needed: the stop ran inline, so the loop below finds the flag set and does not
    // wait.
    finalDone->store(true);
  }
  while (!finalDone->load()) {
    co_await waker->Wait(asio::steady_timer::time_point::max());
  }
  // Not joinable when the thread could not be started. Otherwise the join is required, as
  // destroying a joinable std::thread terminates the process.
  if (finalStop.joinable()) finalStop.join();
  // Reached with the server still running only when the grace period ran out.
  if (!serverDone->load()) server->Abort();
  // 9. Stopped.
  dispatcher.SetStatus(StoppedStatus(*stopErr ? 1 : 0));
  // 10. The receiving end goes with this frame.
}

}  // namespace

void ServiceEntry(const ServiceConfig& config, std::vector<std::string> args) {
  (void)args;  // the service takes no arguments
  unsigned threads = config.workerThreads != 0 ? config.workerThreads : std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  if (threads == 0) threads = 1;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::thread_pool> pool;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));
    pool = std::make_unique<asio::thread_pool>(threads);
  } catch (const std::exception&) {
    return;  // no runtime: no report either
  }
  auto hub = std::make_shared<Hub>(config.hub);
  // Keeps run() from returning in the workers before the service run has been spawned.
  auto work = asio::make_work_guard(*io);
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < threads; ++k) {
    workers.emplace_back([&io] { io->run(); });
  }
  auto strand = asio::make_strand(io->get_executor());
  auto waker = std::make_shared<RunWaker>(strand);
  std::promise<void> finished;
  asio::co_spawn(strand, RunService(config, hub, io->get_executor(), pool->get_executor(), waker),
                 [&finished](std::exception_ptr) { finished.set_value(); });
  // Blocks the service thread until the run has ended, by return or by exception. Only then are
  // the workers stopped and joined, which also ends their use of the locals captured by reference.
  finished.get_future().wait();
  work.reset();
  io->stop();
  for (auto& t : workers) t.join();
  pool->stop();
  pool->join();
}

int Main(ServiceConfig config) {
  auto& dispatcher = Dispatcher::Instance();
  auto failure = dispatcher.Run([&config] { ServiceEntry(config, {std::string(kServiceName)}); });
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->c_str());
    return 1;
  }
  // A run that ended before it could report stopped failed as well.
  return static_cast<int>(dispatcher.StoppedExitCode().value_or(1));
}

}  // namespace helper::service
