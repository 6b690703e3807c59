// JSON reading: bad input gives an error, never a crash; what reads writes back
// to JSON that reads to the same value. An object's members split in place are the
// bytes parsing and dumping each gives.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::map<std::string, std::string> parsed;
    if (auto o = core::json::Parse(text); o && o->is_object()) {
      for (auto it = o->begin(); it != o->end(); ++it) parsed[it.key()] = core::json::Dump(it.value());
    }
    if (core::json::ObjectMembers(text) != parsed) std::abort();
    if (auto views = core::json::ObjectMemberViews(text)) {
      if (std::map<std::string, std::string>(views->begin(), views->end()) != parsed || views->size() != parsed.size())
        std::abort();
    }
  }
  auto v = core::json::Parse(text);
  if (!v.ok()) return 0;
  core::json::Writer w;
  w.Value(*v);
  auto back = core::json::Parse(w.str());
  if (!back.ok()) std::abort();
  // Floats may print shorter but read back equal; everything else is exact.
  if (!(*back == *v)) std::abort();
  // Any text, also invalid UTF-8, quotes into JSON that reads.
  if (!core::json::Parse(core::json::QuoteString(text)).ok()) std::abort();
  return 0;
}
