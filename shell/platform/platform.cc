/*
 * Keeps one process-wide table of platform pointers, all null until Install copies one in.
 */
#include "shell/platform/platform.h"

namespace shell::platform {
namespace {
Platform& Slot() {
  static Platform platform;
  return platform;
}
}  // namespace

void Install(const Platform& platform) { Slot() = platform; }
const Platform& Current() { return Slot(); }

}  // namespace shell::platform
