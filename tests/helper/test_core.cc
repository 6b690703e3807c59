// A stand-in for the core program in the helper's tests. It takes one argument,
// "<mode> <free text...>", reports what it got on standard error as its first line
// ("pid=<pid> argc=<n> arg=<hex of the argument>"), then acts out its mode:
//   wait      wait until terminated
//   ignore    ignore the terminate request and wait
//   lines N   write N lines ("line 1" ...; every even one ends in \r\n), then wait
//   badutf8   write a line, a line with invalid bytes, a line after it, then wait
//   long N    write one line of N bytes without a line end, then a short line, then wait
//   exit      end at once with code 0
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Write(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  std::string hex;
  for (unsigned char c : arg) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::string mode = arg.substr(0, arg.find(' '));
  std::string rest = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
  if (mode == "ignore") signal(SIGTERM, SIG_IGN);
  Write("pid=" + std::to_string(getpid()) + " argc=" + std::to_string(argc) + " arg=" + hex + "\n");
  if (mode == "lines") {
    int n = std::atoi(rest.c_str());
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
    Write(out);
  } else if (mode == "badutf8") {
    Write("before\n");
    Write(std::string("bad \xff\xfe bytes\n"));
    Write("after\n");
  } else if (mode == "long") {
    Write(std::string(static_cast<size_t>(std::atol(rest.c_str())), 'x'));
    Write("\nshort\n");
  } else if (mode == "exit") {
    return 0;
  }
  WaitForever();
}
