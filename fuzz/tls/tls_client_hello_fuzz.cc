// The server's ClientHello parser: whatever it accepts holds together, and a hello
// the engine's own builder writes always parses back to what was asked for.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "core/component/tls/engine/hello.h"
#include "core/component/tls/engine/messages.h"

using namespace core::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ch = ParseClientHello(ByteView(data, size));
  if (ch.ok()) {
    if (ch->Random.size() != 32 || ch->SessionID.size() > 32 || ch->CipherSuites.empty() ||
        ch->CompressionMethods.empty()) {
      __builtin_trap();
    }
    std::set<uint16_t> groups;
    for (auto& [g, k] : ch->KeyShares) {
      if (k.empty() || !groups.insert(g).second) __builtin_trap();
    }
    for (const std::string& p : ch->ALPN) {
      if (p.empty() || p.size() > 255) __builtin_trap();
    }
    std::set<uint16_t> types(ch->ExtensionTypes.begin(), ch->ExtensionTypes.end());
    if (types.size() != ch->ExtensionTypes.size()) __builtin_trap();
  }
  // The input as a server name and ALPN list for the builder.
  if (size < 2) return 0;
  core::ca::TLSConfig cfg;
  size_t cut = data[0] % size;
  cfg.ServerName.assign(reinterpret_cast<const char*>(data + 1), cut > 0 ? cut - 1 : 0);
  if (cut + 1 < size && data[cut] != 0) cfg.NextProtos = {std::string(reinterpret_cast<const char*>(data + cut), 1)};
  auto built = BuildClientHello(DefaultClientHelloSpec(cfg), cfg);
  if (!built.ok()) return 0;
  auto back = ParseClientHello(ByteView(built->Message).subspan(4));
  if (!back.ok() || back->Random != built->Random || back->SessionID != built->SessionID) __builtin_trap();
  if (!cfg.NextProtos.empty() && back->ALPN != cfg.NextProtos) __builtin_trap();
  return 0;
}
