// The core's process entry: `core <pipe path>`. It connects to the application's
// socket at that path, answers its actions and ends when the link ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/hub/actions.h"
#include "core/hub/link.h"
#include "core/log/log.h"
#include "core/main/backend.h"

int main(int argc, char** argv) {
  // A peer gone from a socket or pipe is an error of that write, never the end of
  // the process (splice and writes to the application's pipe have no MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);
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
  auto* link = new core::hub::Link();
  link->Attach(*fd);
  auto backend = core::main::NewBackend();
  core::hub::InstallHooks(*link, backend.get());
  auto* dispatcher = new core::hub::Dispatcher(*link, backend);
  link->Serve([dispatcher](core::hub::Action a) { dispatcher->Handle(std::move(a)); });
  core::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
