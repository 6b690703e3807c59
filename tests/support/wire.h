// Test support for the carriers' tests: payloads of a known byte pattern, and
// tshark's reading of the bytes a client wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/shell.h"

namespace core::testsupport {

// n bytes of ((i * mul + i / div) & 0xFF), so that a lost, doubled or moved
// stretch shows; different tests pick different factors.
inline std::string Pattern(size_t n, size_t mul, size_t div) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * mul + i / div) & 0xFF);
  return s;
}

// True when tshark and text2pcap are installed.
inline bool HaveTshark() {
  return std::filesystem::exists("/usr/bin/tshark") && std::filesystem::exists("/usr/bin/text2pcap");
}

// What tshark reads in `wire`, the bytes a client sent from port 50000 to
// `port`: the bytes go as a hex dump <dir><name>.txt through text2pcap into
// <dir><name>.pcap, read by "tshark -r <pcap> <args>"; its standard output
// ("" when it cannot run).
inline std::string Tshark(const std::string& dir, const std::string& name, const std::string& wire,
                          const std::string& port, const std::string& args) {
  if (FILE* f = std::fopen((dir + name + ".txt").c_str(), "w")) {
    for (size_t i = 0; i < wire.size(); i += 16) {
      std::fprintf(f, "%06zx", i);
      for (size_t j = i; j < std::min(wire.size(), i + 16); j++) std::fprintf(f, " %02x", static_cast<uint8_t>(wire[j]));
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  }
  return ShOut("text2pcap -q -T 50000," + port + " " + dir + name + ".txt " + dir + name + ".pcap >/dev/null 2>&1 && tshark -r " +
               dir + name + ".pcap " + args + " 2>/dev/null");
}

}  // namespace core::testsupport
