// The GeoSite string matchers over fuzzed pattern lists: each line is a pattern whose
// first byte picks its kind, the last line is the name. The perfect-hash group and
// the keyword automaton must build and answer as a plain list of matchers does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/component/wildcard/fold.h"

namespace sm = core::strmatcher;

namespace {

std::string FoldASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= input.size();) {
    const size_t nl = std::min(input.find('\n', at), input.size());
    lines.push_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  const std::string name = lines.back();
  lines.pop_back();
  sm::MphMatcherGroup group;
  sm::ACAutomaton ac;
  bool want = false, wantKeyword = false, anyRegex = false;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    const auto type = static_cast<sm::Type>(static_cast<uint8_t>(line[0]) % 4);
    std::string p = line.substr(1);
    if (type == sm::Type::Regex) {
      anyRegex = anyRegex || group.AddPattern(p, type).ok();
      continue;
    }
    // A leading "." makes a full or domain pattern a suffix as well (names never
    // start so); the comparison leaves it out.
    if (type != sm::Type::Substr && !p.empty() && p[0] == '.') p[0] = 'a';
    if (!group.AddPattern(p, type).ok()) std::abort();
    if (type == sm::Type::Substr) {
      ac.Add(p, type);
      const bool hit = FoldASCII(name).find(FoldASCII(p)) != std::string::npos;
      want = want || hit;
      wantKeyword = wantKeyword || hit;
    } else {
      want = want || (*sm::New(type, core::wildcard::ToLower(p)))->Match(name);
    }
  }
  group.Build();
  ac.Build();
  if (ac.Match(name) != wantKeyword) std::abort();
  const bool got = group.MatchAny(name);
  if (got != !group.Match(name).empty()) std::abort();
  if (!anyRegex && got != want) std::abort();
  if (anyRegex && want && !got) std::abort();
  return 0;
}
