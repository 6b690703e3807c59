/* Preloaded into the compilers and linkers of the build (never into what they build):
 * their memory in transparent huge pages, and g++'s precompiled headers read rather
 * than mapped.
 *
 * A g++ unit maps its precompiled header (150-210 MB here) privately and then writes
 * into most of its pages: every first write to a page is a copy-on-write fault, and on
 * a virtual machine whose page-table flushes go through the hypervisor each one cost
 * about 90 us, some 3 s of system time per unit. When the private mapping fails, g++
 * reads the header into anonymous memory at the same address instead (its own
 * fallback), and anonymous mappings of 2 MB or more are advised to use huge pages, so
 * the header and the compiler's own heap fault in 2 MB at a time and miss the TLB far
 * less: the same units took 30-45% less CPU. Nothing else changes: the compilers see
 * the same files and produce the same output. See docs/architecture.md, "Build". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

/* A precompiled header g++ reads: opened read-only (while writing one, g++ maps the
 * file it writes to find the address the header will be loaded at, and that map stays). */
static int IsPrecompiledHeaderRead(int fd) {
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 4) return 0;
  path[n] = 0;
  return strcmp(path + n - 4, ".gch") == 0;
}

typedef void *(*MmapFn)(void *, size_t, int, int, int, off_t);

static void *Map(MmapFn real, void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (fd >= 0 && (flags & MAP_PRIVATE) && (prot & PROT_WRITE) && IsPrecompiledHeaderRead(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  void *p = real(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && len >= ((size_t)1 << 21)) {
    madvise(p, len, MADV_HUGEPAGE);
  }
  return p;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  static MmapFn real;
  if (!real) real = (MmapFn)dlsym(RTLD_NEXT, "mmap");
  return Map(real, addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  static MmapFn real;
  if (!real) real = (MmapFn)dlsym(RTLD_NEXT, "mmap64");
  return Map(real, addr, len, prot, flags, fd, off);
}
