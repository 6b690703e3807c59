// Address texts: parsing never crashes, and a parsed value's canonical text
// parses back to the same value. Also feeds the metadata's host:port setter.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/netip/netip.h"
#include "core/constant/metadata.h"

// An abort is how a broken rule reaches the fuzzer. A rejected text is no failure, so one input
// goes through each parser in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace netip = core::netip;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = netip::ParseAddr(text); a.ok()) {
    auto back = netip::ParseAddr(a->String());
    if (!back.ok() || !(*back == *a)) std::abort();
    (void)a->Next();
    (void)a->Prev();
    (void)netip::FromAsio(netip::ToAsio(a->WithZone("")));
  }
  if (auto ap = netip::ParseAddrPort(text); ap.ok()) {
    auto back = netip::ParseAddrPort(ap->String());
    if (!back.ok() || !(*back == *ap)) std::abort();
  }
  if (auto p = netip::ParsePrefix(text); p.ok()) {
    auto back = netip::ParsePrefix(p->String());
    if (!back.ok() || !(*back == *p)) std::abort();
    if (!p->Masked().Contains(p->GetAddr())) std::abort();
  }
  if (auto hp = netip::SplitHostPort(text); hp.ok()) {
    (void)netip::JoinHostPort(hp->host, hp->port);
  }
  // The text goes in whether or not the parsers above took it, and both readers then run on
  // whatever state the setter left.
  core::constant::Metadata m;
  (void)m.SetRemoteAddress(text);
  (void)m.RemoteAddress();
  (void)m.MarshalJSON();
  return 0;
}
