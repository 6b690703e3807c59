// The digest gate's file reading. A program is read once: the bytes that are
// hashed are copied on the way into a sealed in-memory file, and that copy is
// what runs, so a rewrite of the file after the digest cannot change what
// starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace helper::service {

// The largest program file the gate reads.
inline constexpr int64_t kMaxProgramSize = int64_t{512} << 20;

// A program's digest and, when asked for, its sealed copy.
class ProgramImage {
 public:
  ProgramImage() = default;
  ProgramImage(ProgramImage&& other) noexcept;
  ProgramImage& operator=(ProgramImage&& other) noexcept;
  ProgramImage(const ProgramImage&) = delete;
  ProgramImage& operator=(const ProgramImage&) = delete;
  ~ProgramImage();

  // Lower-case hexadecimal SHA-256, or "" when the file could not be read.
  const std::string& Digest() const { return digest_; }
  // The sealed copy (close-on-exec), or -1.
  int Fd() const { return fd_; }

 private:
  friend ProgramImage ReadProgram(const std::string& path, bool keepCopy);
  std::string digest_;
  int fd_ = -1;
};

// Reads the file at `path`: it must be a regular file (not a symbolic link, a
// device or a FIFO; opening never blocks) of at most kMaxProgramSize bytes, and
// exactly its size at the open is read. With `keepCopy` the bytes also go into a
// sealed memory file (no write, shrink or grow).
ProgramImage ReadProgram(const std::string& path, bool keepCopy);

// Lower-case hexadecimal SHA-256 of a program file's bytes, or "" when it
// cannot be opened or read (under the rules of ReadProgram).
std::string FileSha256(const std::string& path);

}  // namespace helper::service
