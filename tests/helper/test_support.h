// Small helpers shared by the helper's tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/own_netns.h"
#include "tests/support/shell.h"

namespace helper::testing {

// Why the API and service tests skip when they are not root.
inline constexpr const char* kNeedsRoot =
    "needs root: the helper serves on its fixed address 127.0.0.1:47890, so this test runs it in a "
    "network namespace of its own (unshare(CLONE_NEWNET)), which only root may create";

// Moves this process (and every child it starts later) into a network namespace
// of its own with the loopback interface up, so the fixed port never collides
// with another test. False when that is not allowed (not root).
inline bool EnterOwnNetworkNamespace() { return core::testsupport::EnterOwnNetworkNamespace().empty(); }

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& cmd) { return core::testsupport::ShOut(cmd); }

// Single-quotes a word for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

inline std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the test core reported about itself: "pid=<pid> argc=<n> arg=<hex>".
struct CoreReport {
  int pid = 0;
  int argc = 0;
  std::string arg;
};

inline std::optional<CoreReport> ParseReport(const std::string& entry) {
  CoreReport r;
  char hex[8192] = {0};
  if (std::sscanf(entry.c_str(), "pid=%d argc=%d arg=%8191s", &r.pid, &r.argc, hex) < 2) return std::nullopt;
  r.arg = HexDecode(hex);
  return r;
}

// The JSON text of a string.
inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace helper::testing
