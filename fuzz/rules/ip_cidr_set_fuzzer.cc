// The binary form of an IP range set as a rule-set file brings it: read, look up
// addresses taken from the same input, walk the prefixes, and write it back (what is
// read must read again to the same ranges).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/component/cidr/cidr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  auto set = core::cidr::ReadIpCidrSet(in);
  if (!set.ok()) return 0;
  for (size_t at = 0; at + 16 <= size; at += 7) {
    std::array<uint8_t, 16> b{};
    std::copy_n(data + at, 16, b.begin());
    const auto a = core::netip::Addr::From16(b);
    (void)set->IsContain(a);
    (void)set->IsContain(a.Unmap());
  }
  size_t prefixes = 0;
  set->Foreach([&](const core::netip::Prefix& p) {
    if (!set->IsContain(p.GetAddr())) std::abort();
    return ++prefixes < 100000;
  });
  std::ostringstream out;
  if (set->WriteBin(out)) std::abort();
  std::istringstream again(out.str());
  auto back = core::cidr::ReadIpCidrSet(again);
  if (!back.ok() || back->Size() != set->Size()) std::abort();
  for (size_t i = 0; i < set->Size(); ++i) {
    if (!(back->ToIPSet()[i] == set->ToIPSet()[i])) std::abort();
  }
  return 0;
}
