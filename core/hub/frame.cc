/*
 * Reads and writes length-prefixed frames on a blocking descriptor. ReadFrame takes the four
 * length bytes, checks the bound and then fills a payload of that size; WriteFrame encodes the
 * whole frame first and sends it in as many pieces as the descriptor takes. An error in mid-frame
 * leaves the stream between frame borders, so no further frame can be read from it.
 */
#include "core/hub/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>


namespace core::hub {

namespace {

Error SysError(std::string_view what, int e) { return Errorf("%s: %s", what, ErrnoText(e)); }

// Fills buf completely; returns how many bytes arrived before the end of the stream.
Result<size_t> ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno);
    }
    // The end of the stream is no error here; callers tell a clean end from a cut one by the
    // count.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

const Error& ErrFrameSize() {
  static const Error e = Errorf("IPC frame exceeds %d bytes", kMaxFrame);
  return e;
}
const Error& ErrEOF() { return ::core::ErrEOF; }
const Error& ErrUnexpectedEOF() { return ::core::ErrUnexpectedEOF; }

std::string EncodeFrame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  auto n = static_cast<uint32_t>(payload.size());
  // Lowest byte first: 300 is 0x12c and becomes 2c 01 00 00.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

Result<std::string> ReadFrame(int fd) {
  unsigned char head[4];
  auto got = ReadFull(fd, reinterpret_cast<char*>(head), 4);
  if (!got) return got.error();
  if (*got == 0) return ErrEOF();
  if (*got < 4) return ErrUnexpectedEOF();
  uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  // Checked before the payload is allocated, since four bytes could otherwise ask for nearly 4
  // GiB.
  if (n > kMaxFrame) return ErrFrameSize();
  std::string payload(n, '\0');
  // With n at 0 nothing is read and the result is an empty payload, not an end of stream.
  auto body = ReadFull(fd, payload.data(), n);
  if (!body) return body.error();
  if (*body < n) return ErrUnexpectedEOF();
  return payload;
}

Error WriteFrame(int fd, std::string_view payload, std::chrono::milliseconds attempt) {
  if (payload.size() > kMaxFrame) return ErrFrameSize();
  std::string buf = EncodeFrame(payload);
  std::string_view rest(buf);
  const bool socket = IsSocket(fd);
  while (!rest.empty()) {
    // Wait for room at most `attempt`; then write what fits without blocking.
    pollfd p{fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, static_cast<int>(attempt.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    if (pr == 0) {  // timed out: try again with a fresh wait
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; send works on
    // sockets only, so a pipe takes write.
    ssize_t w = socket ? ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return SysError("write", errno);
    }
    if (static_cast<size_t>(w) > rest.size()) return ::core::ErrShortWrite;
    // Without this a write that takes nothing would keep the loop going forever.
    if (w == 0) return Errorf("write made no progress");
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace core::hub
