/*
 * Replaces the running process with a new one started from a given program file. The path and the
 * arguments are recorded under a mutex, and the restart reuses the arguments. Its order matters:
 * state is flushed and the cache file closed before the successor is spawned, so that the two do
 * not hold the file together.
 */
#include "core/main/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/component/profile/cachefile/cachefile.h"
#include "core/log/log.h"
#include "core/main/services.h"

extern char** environ;

namespace core::main {
namespace {

std::mutex gMu;
std::string gProgram;
// Starts as an error, so ProgramPath fails instead of returning an empty path when RememberProgram
// has not run.
Error gProgramErr = Error::New("program path not read");
std::vector<std::string> gArgs;

// Every descriptor above standard error is closed in the successor.
void CloseOnExecAbove2() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      // Marks instead of closing, so this process can go on using its descriptors until it exits.
      // The walk's own descriptor is left to closedir.
      if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(d);
  }
}

}  // namespace

void RememberProgram(int argc, char** argv) {
  std::lock_guard l(gMu);
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    gProgram.assign(buf.data(), static_cast<size_t>(n));
    gProgramErr = Error{};
  } else {
    gProgramErr = Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
  }
  gArgs.assign(argv + 1, argv + argc);
}

Result<std::string> ProgramPath() {
  std::lock_guard l(gMu);
  if (gProgramErr) return gProgramErr;
  return gProgram;
}

void restartExecutable(hub::Backend& backend, const std::string& exe) {
  backend.Shutdown();
  FlushPersistentState();
  (void)cachefile::Cache().Close();
  std::vector<std::string> args;
  {
    std::lock_guard l(gMu);
    args = gArgs;
  }
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i > 0 ? " " : "") + Sprintf("%q", args[i]);
  list += "]";
  log::Infoln("restarting: %q %s", exe, list);
  // Holds raw pointers into `program` and `args`, so neither may change before the spawn.
  std::vector<char*> argv;
  std::string program = exe;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CloseOnExecAbove2();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) log::Fatalln("restarting: %s", std::strerror(rc));  // exits with 1
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the flushes
  // above.
  std::_Exit(0);
}

}  // namespace core::main
