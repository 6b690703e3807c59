// The digest gate's file reading.
#include "helper/src/service/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace helper::service {

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// Owns one descriptor, so every early return closes it. Release hands it on and leaves -1, which
// the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Two digits a byte, high half first: 0xba gives 11 then 10, so "ba".
std::string Hex(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out.push_back(kHex[md[k] >> 4]);
    out.push_back(kHex[md[k] & 15]);
  }
  return out;
}

// Returns a descriptor the caller must close, or -1; `size` is set only on success. A NUL inside
// the path is refused because c_str() would end there and open a different, shorter name.
int OpenRegular(const std::string& path, off_t& size) {
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  Fd fd;
  // O_NONBLOCK: a FIFO or a device must not hold the open; O_NOFOLLOW: a link
  // is not followed to a file the caller may not name directly.
  do {
    fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd.fd < 0 && errno == EINTR);
  if (fd.fd < 0) return -1;
  struct stat st{};
  // The check asks the open descriptor, not the path, so type and size belong to the very file
  // that is read later.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (st.st_size < 0 || st.st_size > kMaxProgramSize) return -1;
  size = st.st_size;
  return fd.Release();
}

int MakeCopyFile() {
  // An executable memory file; kernels that do not know MFD_EXEC make it executable anyway.
  int fd = ::memfd_create("core", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("core", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

ProgramImage::ProgramImage(ProgramImage&& other) noexcept
    : digest_(std::move(other.digest_)), fd_(std::exchange(other.fd_, -1)) {}

ProgramImage& ProgramImage::operator=(ProgramImage&& other) noexcept {
  // A self-move must do nothing: it would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    digest_ = std::move(other.digest_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProgramImage::~ProgramImage() {
  if (fd_ >= 0) ::close(fd_);
}

// Every failure returns an image with an empty digest and no descriptor, since both are set only
// after the last step that can fail. An empty regular file is no failure: it gets the digest of
// zero bytes.
ProgramImage ReadProgram(const std::string& path, bool keepCopy) {
  ProgramImage image;
  off_t size = 0;
  Fd in{OpenRegular(path, size)};
  if (in.fd < 0) return image;
  Fd copy;
  if (keepCopy) {
    copy.fd = MakeCopyFile();
    if (copy.fd < 0) return image;
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return image;
  unsigned char buf[4096];
  off_t offset = 0;
  while (offset < size) {
    // Never asks past the size seen at the open: 10000 bytes are read as 4096, 4096 and 1808, and
    // bytes appended meanwhile are left out.
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, size - offset));
    ssize_t n = ::pread(in.fd, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    // A read error, or a file that shrank under us: nothing is trusted.
    if (n <= 0) return image;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return image;
    if (copy.fd >= 0 && !WriteAll(copy.fd, buf, static_cast<size_t>(n))) return image;
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return image;
  if (copy.fd >= 0) {
    // Sealing has to follow the last write, as the write seal refuses later ones. F_SEAL_SEAL
    // fixes the set itself.
    if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return image;
    image.fd_ = copy.Release();
  }
  image.digest_ = Hex(md, mdLen);
  return image;
}

std::string FileSha256(const std::string& path) { return ReadProgram(path, false).Digest(); }

}  // namespace helper::service
