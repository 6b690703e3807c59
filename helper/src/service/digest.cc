// The digest gate's file reading.
#include "helper/src/service/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

namespace helper::service {

// ---------------------------------------------------------------------------
// Digests.

std::string FdSha256(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return "";
  std::string result;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    unsigned char buf[4096];
    off_t offset = 0;
    bool ok = true;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
      offset += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (ok && EVP_DigestFinal_ex(ctx, md, &mdLen) == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned int k = 0; k < mdLen; ++k) {
        result.push_back(kHex[md[k] >> 4]);
        result.push_back(kHex[md[k] & 15]);
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  return result;
}

int OpenProgram(const std::string& path) {
  if (path.find('\0') != std::string::npos) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string FileSha256(const std::string& path) {
  int fd = OpenProgram(path);
  if (fd < 0) return "";
  std::string digest = FdSha256(fd);
  ::close(fd);
  return digest;
}

}  // namespace helper::service
