// One "proxy-groups" entry as YAML text: a bad entry gives an error, never a
// crash, a hang or an exception; a good one builds a group whose choice works.
#include <cstdint>
#include <string>

#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/outboundgroup/testing.h"

namespace {

using namespace core;  // NOLINT
using outboundgroup::testing::Member;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = structure::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  outboundgroup::ProxyTable proxies;
  for (const char* n : {"COMPATIBLE", "DIRECT", "A", "B", "HK1", "JP1"}) proxies[n] = Member(n);
  outboundgroup::ProviderTable providers;
  providers["p"] = std::make_shared<outboundgroup::testing::FakeProvider>(
      "p", outboundgroup::testing::Members({"HK2", "US1"}));
  auto g = outboundgroup::ParseProxyGroup(*v, proxies, providers, {"A", "B", "HK1", "JP1"}, {"p"});
  if (g) {
    constant::Metadata md;
    md.Host = "www.example.com";
    (void)(*g)->Now();
    (void)(*g)->Unwrap(md, true);
    (void)(*g)->MarshalJSON();
  }
  return 0;
}
