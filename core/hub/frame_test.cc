/*
 * Runs the frame functions over a Unix socket pair. Raw bytes written by hand check ReadFrame
 * apart from WriteFrame, and payloads larger than the socket's buffer need a second thread,
 * because the writer waits until the other end reads.
 */
#include "core/hub/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace frame_test {

using namespace core::hub;

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void CloseB() {
    ::close(b);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another descriptor.
    b = -1;
  }
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    ASSERT_GT(w, 0);
    s.remove_prefix(static_cast<size_t>(w));
  }
}

TEST(Frame, LengthIsLittleEndian) {
  // The length 9 is given because the text holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(EncodeFrame("hello"), std::string("\x05\x00\x00\x00hello", 9));
  Pair p;
  WriteAll(p.b, std::string("\x05\x00\x00\x00hello", 9));
  auto r = ReadFrame(p.a);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hello");
}

TEST(Frame, EndOfStreamAndCutFrames) {
  struct Case {
    std::string bytes;
    const core::Error* want;
  };
  const Case cases[] = {
      {"", &ErrEOF()},
      {std::string("\x05\x00", 2), &ErrUnexpectedEOF()},
      {std::string("\x05\x00\x00\x00hel", 7), &ErrUnexpectedEOF()},
      {std::string("\x01\x00\x00\x04", 4), &ErrFrameSize()},  // 67108865
      {std::string("\xff\xff\xff\xff", 4), &ErrFrameSize()},
  };
  for (const auto& c : cases) {
    Pair p;
    WriteAll(p.b, c.bytes);
    // Closing the end makes the cut visible; with it open ReadFrame would wait for the remaining
    // bytes.
    p.CloseB();
    auto r = ReadFrame(p.a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), *c.want)) << r.error().Text();
  }
  EXPECT_EQ(ErrFrameSize().Text(), "IPC frame exceeds 67108864 bytes");
  // The ends of a stream are the shared ones, which every reader compares against.
  EXPECT_TRUE(core::Is(ErrEOF(), core::ErrEOF));
  EXPECT_TRUE(core::Is(ErrUnexpectedEOF(), core::ErrUnexpectedEOF));
}

// A length of zero is a frame of its own, and reading it must use up exactly four bytes so that
// "x" follows intact.
TEST(Frame, ZeroLengthThenNext) {
  Pair p;
  WriteAll(p.b, EncodeFrame("") + EncodeFrame("x"));
  auto r1 = ReadFrame(p.a);
  auto r2 = ReadFrame(p.a);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, "");
  EXPECT_EQ(*r2, "x");
}

TEST(Frame, ExactlyTheBoundBothWays) {
  Pair p;
  std::string big(kMaxFrame, 'a');
  big.front() = '"';
  big.back() = '"';
  std::thread reader([&] {
    auto r = ReadFrame(p.b);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), kMaxFrame);
    EXPECT_EQ(*r, big);
  });
  // An empty Error counts as false, so this expects success.
  EXPECT_FALSE(WriteFrame(p.a, big));
  reader.join();
  // One byte more is refused before anything is written.
  big.push_back('a');
  core::Error err = WriteFrame(p.a, big);
  EXPECT_TRUE(core::Is(err, ErrFrameSize()));
  // A frame put in by hand right after the refusal reads back whole, which shows that the refused
  // write left no bytes behind.
  WriteAll(p.a, EncodeFrame("next"));
  auto r = ReadFrame(p.b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "next");
}

// The write must return an error; a SIGPIPE would end the test process instead.
TEST(Frame, WriteToClosedPeerFails) {
  Pair p;
  p.CloseB();
  EXPECT_TRUE(WriteFrame(p.a, "x"));
}

TEST(Frame, TimedOutAttemptIsRetriedUntilTheReaderReads) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  // 1 MiB is far more than the reduced send buffer holds, so the writer has to wait for the
  // reader.
  std::string payload(1 << 20, 'z');
  std::atomic<bool> done{false};
  core::Error err;
  std::thread writer([&] {
    err = WriteFrame(p.a, payload, std::chrono::milliseconds(1));
    done = true;
  });
  // The writer keeps retrying its short attempts; once we read, it finishes.
  auto r = ReadFrame(p.b);
  // Joined before err is read, as the writer thread sets it without a lock.
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), payload.size());
}

}  // namespace frame_test
