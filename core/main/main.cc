// The core's process entry: `core <pipe path>`. It connects to the application's
// socket at that path, answers its actions and ends when the link ends.
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/adapter/provider/parser.h"
#include "core/common/convert/convert.h"
#include "core/hub/actions.h"
#include "core/hub/link.h"
#include "core/log/log.h"
#include "core/main/backend.h"
#include "core/main/restart.h"
#include "core/main/services.h"
#include "core/main/tun.h"

namespace {

// A proxy holds two sockets per relayed connection: the soft descriptor limit
// a shell hands down (often 1024) would carry a few hundred. The soft limit
// goes up to the hard one (to the kernel's per-process maximum where the hard
// limit is unlimited); a failure is logged and the core runs with what it has.
void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    core::log::Warnln("[Process] open files limit unknown: %s", std::strerror(errno));
    return;
  }
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    want = 1048576;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (nrOpen >> most && most > 0) want = static_cast<rlim_t>(most);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return;
  rlimit raised = rl;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    core::log::Warnln("[Process] could not raise the open files limit from %d to %d: %s",
                      static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(want),
                      std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer gone from a socket or pipe is an error of that write, never the end of
  // the process (splice and writes to the application's pipe have no MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);
  // The program file is read now: an update later moves it to the backup folder.
  core::main::RememberProgram(argc, argv);
  RaiseOpenFilesLimit();
  // Provider content that is no YAML is read as share links.
  core::adapter::provider::SetShareLinkConverter(core::convert::ConvertsV2Ray);
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  auto fd = core::hub::Link::Dial(argv[1]);
  if (!fd) {
    std::string line = std::string(fd.error().Text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The link lives as long as the process: tasks of actions may still use it
  // when the read loop ends and the process exits. The reader and the writer are
  // tasks of the runtime; this thread only waits for the reader's end.
  // The services are built once here and handed to the configuration side; one
  // that is missing ends the start before the link is served.
  auto backend = core::main::NewBackend(core::main::BuildServices());
  if (!backend) {
    std::string line = std::string(backend.error().Text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  auto* link = new core::hub::Link();
  link->Attach(*fd);
  core::main::InstallStopSignals();
  core::hub::InstallHooks(*link, backend->get());
  auto* dispatcher = new core::hub::Dispatcher(*link, *backend);
  core::main::InstallRouteHooks(*backend, [dispatcher] { return dispatcher->ListenersStarted(); });
  link->Serve([dispatcher](core::hub::Action a) { dispatcher->Handle(std::move(a)); });
  core::main::FlushPersistentState();
  core::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
