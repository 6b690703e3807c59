// YAML reading and option decoding: bad input gives an error, never a crash or a hang.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/structure/structure.h"
#include "core/common/structure/testing.h"

namespace {

using core::structure::FieldList;
using core::structure::Value;

using Inner = core::structure::testing::WSOptions;

// Decoding target that mixes scalars, lists, raw bytes, an optional struct, a list of structs and
// a catch-all map, so one document can reach many conversions. The tags name the keys the input
// must use.
struct Option {
  std::string Name;
  int Port = 0;
  // Narrower than Port: 70000 fits a 32-bit int but not this field.
  uint16_t Small = 0;
  bool UDP = false;
  double Ratio = 0;
  std::vector<std::string> ALPN;
  std::vector<uint8_t> Key;
  std::optional<Inner> Opts;
  std::vector<Inner> List;
  std::map<std::string, Value> Rest;
  static void DescribeFields(FieldList<Option>& f) {
    f.Add("Name", R"(proxy:"name")", &Option::Name);
    f.Add("Port", R"(proxy:"port")", &Option::Port);
    f.Add("Small", R"(proxy:"small,omitempty")", &Option::Small);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &Option::UDP);
    f.Add("Ratio", R"(proxy:"ratio,omitempty")", &Option::Ratio);
    f.Add("ALPN", R"(proxy:"alpn,omitempty")", &Option::ALPN);
    f.Add("Key", R"(proxy:"key,omitempty")", &Option::Key);
    f.Add("Opts", R"(proxy:"opts,omitempty")", &Option::Opts);
    f.Add("List", R"(proxy:"list,omitempty")", &Option::List);
    f.Add("Rest", R"(proxy:",remain")", &Option::Rest);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounds the work per input: 65536 bytes are still parsed, 65537 are not.
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = core::structure::ParseYAML(text);
  // A failed parse holds no value, so this return must come before v is dereferenced below.
  if (!v.ok()) return 0;
  Option o;
  (void)core::structure::ProxyDecoder().Decode(*v, &o);
  (void)v->String();
  return 0;
}
