// The binary form of a succinct domain set as a rule-set file brings it: read, look
// up names taken from the same input, walk the patterns and write it back (the form
// read must be written out byte for byte, and every walked pattern must be found).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  auto set = core::trie::ReadDomainSetBin(in);
  if (!set.ok()) return 0;
  const auto& s = **set;
  // The names: the input's tail cut at zero bytes.
  const std::streamoff at = in.tellg();
  const size_t read = at < 0 ? size : static_cast<size_t>(at);
  std::string tail = bytes.substr(read);
  for (size_t from = 0; from <= tail.size();) {
    const size_t end = std::min(tail.find('\0', from), tail.size());
    (void)s.Has(std::string_view(tail).substr(from, end - from));
    from = end + 1;
  }
  size_t n = 0;
  s.Foreach([&](const std::string& p) {
    // Patterns without wildcards or case are names the set must hold.
    bool plain = !p.empty();
    for (char c : p) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    if (plain && !s.Has(p)) std::abort();
    return ++n < 10000;
  });
  std::ostringstream out;
  if (s.WriteBin(out)) std::abort();
  if (out.str() != bytes.substr(0, read)) std::abort();
  return 0;
}
