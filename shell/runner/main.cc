// tovrin: the desktop window program.
#include "shell/platform/gtk_platform.h"
#include "shell/runner/entry.h"

int main(int argc, char** argv) {
  shell::platform::Install(shell::platform::LinuxPlatform());
  return shell::runner::RunnerEntry(argc, argv);
}
