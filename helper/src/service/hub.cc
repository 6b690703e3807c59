#include "helper/src/service/hub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/common/clock/clock.h"
#include "core/common/format/format.h"

extern char** environ;

namespace helper::service {

using core::Error;
using core::Errorf;
using core::Result;
using core::Sprintf;

// ---------------------------------------------------------------------------
// The core process.

namespace {

Error OsError(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return Errorf("%s (os error %d)", text, code);
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

struct Spawned {
  pid_t pid;
  int stderrRead;
};

// Starts the program in `exeFd` (the sealed copy of the bytes that were
// hashed) with argv = {path, arg} and a new pipe as standard error.
Result<Spawned> SpawnCore(int exeFd, const std::string& path, const std::string& arg) {
  // An argument cannot carry a NUL byte through exec; refuse instead of cutting it.
  if (arg.find('\0') != std::string::npos) return OsError(EINVAL);
  int errPipe[2];
  int execPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return OsError(errno);
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return OsError(e);
  }
  std::string argv0 = path;
  std::string argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {errPipe[0], errPipe[1], execPipe[0], execPipe[1]}) ::close(fd);
    return OsError(e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (errPipe[1] == STDERR_FILENO) {
      ::fcntl(STDERR_FILENO, F_SETFD, 0);
    } else {
      ::dup2(errPipe[1], STDERR_FILENO);
    }
    // The sealed copy of the hashed bytes runs, and nothing else: no retry
    // through a path, so a script (whose interpreter would reopen the file by
    // name) does not start at all.
    ::fexecve(exeFd, argv, environ);
    int e = errno;
    ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(execPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n == sizeof childErr) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    return OsError(childErr);
  }
  return Spawned{pid, errPipe[0]};
}

}  // namespace

Hub::Hub(HubOptions options) : options_(std::move(options)), ring_(std::make_shared<LogRing>()) {}

std::optional<pid_t> Hub::CorePid() {
  std::lock_guard lock(slotMu_);
  if (!slot_) return std::nullopt;
  return slot_->pid;
}

std::string Hub::StartCore(const StartParams& params) {
  // The file is read once, into a sealed memory copy while it is hashed; the
  // copy is what runs. Neither a path swap nor a rewrite of the file in place
  // after this point changes what starts.
  ProgramImage image = ReadProgram(params.path, true);
  const std::string& digest = image.Digest();
  if (digest.empty() || digest != options_.allowedCoreSha256) {
    return "The SHA256 hash of the program requesting execution is: " + digest +
           ". The helper program only allows execution of applications with the SHA256 hash: " +
           options_.allowedCoreSha256 + ".";
  }
  if (options_.afterDigest) options_.afterDigest();
  std::lock_guard lock(slotMu_);
  if (stopping_.load()) return "The helper service is stopping.";
  if (Error err = StopCore(slot_)) {
    std::string text(err.Text());
    ring_->Push(text);
    return text;
  }
  auto spawned = SpawnCore(image.Fd(), params.path, params.arg);
  if (!spawned.ok()) {
    std::string text(spawned.error().Text());
    ring_->Push(text);
    return text;
  }
  CoreChild child;
  child.pid = spawned->pid;
  child.pidfd = PidfdOpen(child.pid);
  slot_ = child;
  int readEnd = spawned->stderrRead;
  try {
    std::thread(PumpCoreStderr, readEnd, ring_).detach();
  } catch (const std::system_error&) {
    // No reader: the core's standard error is not collected, the core runs on.
    ::close(readEnd);
  }
  return "";
}

std::string Hub::StopCoreRequest() {
  std::lock_guard lock(slotMu_);
  Error err = StopCore(slot_);
  if (!err) return "";
  std::string text(err.Text());
  ring_->Push(text);
  return text;
}

Error Hub::StopCoreFinal() {
  std::lock_guard lock(slotMu_);
  return StopCore(slot_);
}

Result<bool> Hub::ExitCheck(CoreChild& child) {
  int status;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OsError(errno);
  return r == child.pid;
}

void Hub::Forget(std::optional<CoreChild>& slot) {
  if (slot && slot->pidfd >= 0) ::close(slot->pidfd);
  slot.reset();
}

void Hub::WaitForExit(CoreChild& child, std::chrono::milliseconds timeout) {
  if (child.pidfd >= 0) {
    pollfd p{child.pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
  } else {
    std::this_thread::sleep_for(timeout);
  }
}

Error Hub::StopCore(std::optional<CoreChild>& slot) {
  if (!slot) return {};
  auto ended = ExitCheck(*slot);
  if (!ended.ok()) return ended.error();
  if (*ended) {
    Forget(slot);
    return {};
  }
  // One wait of stopWait: the core is asked to end (SIGTERM) so that it can
  // exit cleanly, and killed (SIGKILL) when half the wait has passed; only a
  // core that survives even that is "Core did not exit".
  if (::kill(slot->pid, SIGTERM) != 0) {
    Error killErr = OsError(errno);
    auto again = ExitCheck(*slot);
    if (!again.ok()) return again.error();
    if (!*again) return killErr;
  }
  const core::clock::Clock& clock = core::clock::Default();
  auto start = clock.Mono();
  auto deadline = start + options_.stopWait;
  auto killAt = start + options_.stopWait / 2;
  bool killed = false;
  for (;;) {
    auto check = ExitCheck(*slot);
    if (!check.ok()) return check.error();
    if (*check) {
      Forget(slot);
      return {};
    }
    auto now = clock.Mono();
    if (!killed && now >= killAt) {
      killed = true;
      ::kill(slot->pid, SIGKILL);
      continue;
    }
    if (now >= deadline) return Error::New("Core did not exit");
    // Wake as soon as the child ends, at the latest after one poll interval.
    auto until = killed ? deadline : killAt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    WaitForExit(*slot, std::min(options_.pollInterval, left + std::chrono::milliseconds(1)));
  }
}

}  // namespace helper::service
