// GeoSite and GeoIP file bytes: the whole-file decoders, the scanner of the
// memory-conservative loader (over a memfd, as over a file) and the matchers built from
// whatever decodes, the entry the scanner finds also read in place. The first input
// byte picks the code the scanner looks for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/component/geodata/loader.h"
#include "core/component/geodata/router.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string code = std::string(1, static_cast<char>('a' + data[0] % 4)) + "n";
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  geodata::GeoSiteList sites;
  if (!geodata::Unmarshal(bytes, sites)) {
    for (const auto& e : sites.entry) {
      (void)router::NewSuccinctMatcherGroup(e.domain);
      if (auto m = router::NewMphMatcherGroup(e.domain)) (void)(*m)->ApplyDomain("www.example.com");
    }
  }
  geodata::GeoIPList ips;
  if (!geodata::Unmarshal(bytes, ips)) {
    for (const auto& e : ips.entry) {
      if (auto m = router::NewGeoIPMatcher(e.cidr)) (void)(*m)->Match(netip::Addr::From4({127, 0, 0, 1}));
    }
  }

  const int fd = ::memfd_create("geodata", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
    if (std::FILE* f = ::fdopen(fd, "rb")) {
      auto entry = geodata::emitBytes(f, code);
      if (entry) {
        // The bytes returned lie inside the file and decode like any entry (or fail cleanly).
        if (entry->size() > bytes.size()) std::abort();
        geodata::GeoSite site;
        const Error copied = geodata::Unmarshal(*entry, site);
        // The records read in place are those the copying decoder makes, or both refuse
        // the entry with one text; the matcher the loads build from them builds alike.
        std::vector<geodata::DomainRef> refs;
        const Error inPlace = geodata::UnmarshalDomainRefs(*entry, refs);
        if (bool(copied) != bool(inPlace) || (copied && copied.Text() != inPlace.Text())) std::abort();
        if (!copied) {
          if (refs.size() != site.domain.size()) std::abort();
          for (size_t i = 0; i < refs.size(); ++i) {
            if (refs[i].type != site.domain[i].type || refs[i].value != site.domain[i].value) std::abort();
          }
          auto a = router::NewSuccinctMatcherGroup(site.domain);
          auto b = router::NewSuccinctMatcherGroupOfRefs(refs);
          if (bool(a) != bool(b)) std::abort();
          if (a && (*a)->ApplyDomain("www.example.com") != (*b)->ApplyDomain("www.example.com")) std::abort();
        }
        geodata::GeoIP ip;
        (void)geodata::Unmarshal(*entry, ip);
      }
      std::fclose(f);
      return 0;
    }
  }
  ::close(fd);
  return 0;
}
