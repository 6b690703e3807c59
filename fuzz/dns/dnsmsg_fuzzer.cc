// DNS message codec: any input either fails to unpack or unpacks to a message that
// packs (plain and compressed) and unpacks again to an equal message; truncation
// keeps a packable message within its size.
#include <cstdint>
#include <cstdlib>

#include "core/common/dnsmsg/dnsmsg.h"

using core::dnsmsg::Msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Msg::Unpack({data, size});
  if (!m.ok()) return 0;
  for (bool compress : {false, true}) {
    Msg copy = m->Copy();
    copy.compress = compress;
    auto wire = copy.Pack();
    if (!wire.ok()) std::abort();
    auto again = Msg::Unpack(*wire);
    if (!again.ok()) std::abort();
    again->compress = compress;
    if (!(*again == copy)) std::abort();
  }
  Msg t = m->Copy();
  t.Truncate(512);
  auto wire = t.Pack();
  if (!wire.ok()) std::abort();
  // Only the questions and the OPT record may keep a message above the size.
  if (wire->size() > 512 && t.answer.size() + t.ns.size() + t.extra.size() > (t.IsEdns0() ? 1u : 0u)) std::abort();
  for (const auto& q : m->question) (void)q.String();
  for (const auto& rr : m->answer) (void)rr.String();
  return 0;
}
