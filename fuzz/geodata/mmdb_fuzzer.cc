// MaxMind DB bytes (in a memfd): open, the database kind, and the country and ASN
// lookups of addresses taken from the input's first 16 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/component/mmdb/mmdb.h"

using namespace core;

// libmaxminddb 1.7.1 leaks the half-decoded metadata of a file whose metadata is invalid
// (its own mmdblookup shows the same 4.6 KB under valgrind); nothing of ours can free it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const std::vector<uint8_t> v6(data, data + 16);
  const std::vector<uint8_t> v4(data, data + 4);
  const int fd = ::memfd_create("mmdb", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const size_t n = size - 16;
  if (::write(fd, data + 16, n) == static_cast<ssize_t>(n)) {
    auto db = mmdb::Database::Open("/proc/self/fd/" + std::to_string(fd));
    if (db) {
      mmdb::IPReader ip(*db);
      (void)ip.Kind();
      (void)ip.LookupCode(v4);
      (void)ip.LookupCode(v6);
      mmdb::ASNReader asn(*db);
      (void)asn.LookupASN(v4);
      (void)asn.LookupASN(v6);
    }
  }
  ::close(fd);
  return 0;
}
