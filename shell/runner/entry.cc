/*
 * Starts the program: settles the console, opens the apartment, builds the engine project with the
 * command-line arguments, opens the main window and runs the message loop until it quits. System
 * access goes through platform::Current(), so a platform must be installed before RunnerEntry is
 * called. The text helpers share one rule: malformed text yields an empty string, not an error.
 */
#include "shell/runner/entry.h"

#include "shell/embedder/embedder.h"
#include "shell/platform/platform.h"
#include "shell/runner/flutter_window.h"

namespace shell::runner {

// A failed Allocate ends it with the streams untouched. Stdout is settled before stderr, because
// the stderr fallback copies stdout's descriptor.
void AttachDebugConsole() {
  auto* console = platform::Current().console;
  if (!console->Allocate()) return;
  if (!console->ReopenStdout()) console->DuplicateStdoutTo(1);
  if (!console->ReopenStderr()) console->DuplicateStdoutTo(2);
  console->ResyncStreams();
}

bool IsValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Here i < n, so the unsigned subtraction cannot wrap. A sequence cut off by the end, such as
    // a lone C3, fails before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string WideToUtf8(const std::optional<std::u16string>& text) {
  if (!text) return "";
  std::string out;
  const std::u16string& w = *text;
  for (size_t i = 0; i < w.size(); i++) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return "";
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ skips the low
      // half, which would otherwise count as unpaired.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return "";
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> CommandLineArgsUtf8(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc <= 0 || !argv) return args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i] ? argv[i] : "";
    // Invalid and null arguments still take a slot, so later ones keep their positions.
    args.push_back(IsValidUtf8(a) ? std::move(a) : std::string());
  }
  return args;
}

int RunnerEntry(int argc, char** argv) {
  const auto& p = platform::Current();
  // The debugger is asked about only when no parent console could be attached.
  if (!p.console->AttachToParent() && p.console->DebuggerPresent()) AttachDebugConsole();
  p.apartment->Init();

  embedder::EngineProject project = embedder::ProjectFromFolder("data");
  project.entrypointArguments = CommandLineArgsUtf8(argc, argv);

  FlutterWindow window(project);
  if (!window.OpenWindow(kWindowTitle, Point{10, 10}, Size{1280, 720})) {
    // The apartment is left as it is on this path; the window object goes on return.
    return 1;
  }
  window.SetExitOnClose(true);
  p.windows->RunMessageLoop();  // the quit message's own code is not the exit code
  p.apartment->Uninit();
  return 0;
}

}  // namespace shell::runner
