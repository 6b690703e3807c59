// Test support: shell commands run for a test, with their exit status or their output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace core::testsupport {

// Runs a shell command, its output discarded; true on exit status 0.
inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The standard output of a shell command ("" if it could not be started).
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// True if the program is on the PATH.
inline bool Have(const std::string& program) { return Sh("command -v " + program); }

}  // namespace core::testsupport
