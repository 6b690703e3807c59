/*
 * Checks the life of a connection that dials on its first write. The first tests drive a tfoConn
 * directly with scripted dial functions: closed before any write, left until its window ends, and
 * refused once before it connects. The last goes through DialContext to a real loopback listener,
 * with fast open forced on, and follows bytes in both directions.
 */
#include "core/component/dialer/tfo.h"

#include <gtest/gtest.h>

#include "core/common/clock/clock.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/internal.h"
#include "core/component/dialer/testing.h"

namespace core::dialer {
namespace {

namespace rt = core::runtime;
using network::testing::Bytes;

network::IOResult ReadSome(network::ConnPtr c, std::vector<uint8_t>& buf) {
  // The connection and buffer are passed as arguments, not captured: a coroutine's parameters are
  // kept in its frame, while captures would go with the temporary lambda.
  return rt::RunSync([](network::ConnPtr c, std::vector<uint8_t>* b) -> rt::awaitable<network::IOResult> {
    co_return co_await c->Read(*b);
  }(std::move(c), &buf));
}

TEST(TfoConn, ClosedBeforeAnyWrite) {
  int dials = 0;
  auto t = std::make_shared<tfoConn>(
      [&](Context, std::vector<uint8_t>) -> rt::awaitable<Result<network::ConnPtr>> {
        dials++;
        co_return Error::New("never");
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(t->NeedHandshake());
  EXPECT_FALSE(t->ReaderReplaceable());
  EXPECT_EQ(t->LocalAddr()->Network(), "tcp");  // an empty TCP address, not none
  EXPECT_EQ(t->Upstream(), nullptr);
  auto reader = rt::SpawnFuture([](std::shared_ptr<tfoConn> t) -> rt::awaitable<network::IOResult> {
    uint8_t b[8];
    co_return co_await t->Read(b);
  }(t));
  // The read must already be waiting when Close runs. Had it started afterwards, it would report
  // ErrClosedPipe instead of ErrUnexpectedEOF.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(t->Close());
  auto r = reader.get();
  EXPECT_EQ(r.err, ErrUnexpectedEOF);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(ReadSome(t, buf).err, ErrClosedPipe);
  EXPECT_EQ(rt::RunSync(network::testing::WriteStr(t, "x")).err, ErrClosedPipe);
  // The write after Close was refused before it reached the dial function.
  EXPECT_EQ(dials, 0);
}

TEST(TfoConn, WaitingReaderEndsWithTheConnectWindow) {
  clock::FakeClock fake;
  // The fake clock has to be in place before the tfoConn is built, since the constructor starts
  // the five-second window.
  clock::ScopedClock use(&fake);
  auto t = std::make_shared<tfoConn>(
      [](Context, std::vector<uint8_t>) -> rt::awaitable<Result<network::ConnPtr>> { co_return Error::New("x"); },
      std::chrono::seconds(5));
  auto reader = rt::SpawnFuture([](std::shared_ptr<tfoConn> t) -> rt::awaitable<network::IOResult> {
    uint8_t b[8];
    co_return co_await t->Read(b);
  }(t));
  // Time moves only once a timer is armed, and then by exactly the window's length. No write is
  // made, so nothing but the timeout can end the read.
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::seconds(5));
  EXPECT_EQ(reader.get().err, ErrUnexpectedEOF);
}

TEST(TfoConn, FailedConnectIsReportedByTheWriteAndRetried) {
  auto inner = testing::FakeConn::New("inner");
  int dials = 0;
  std::vector<std::string> firsts;
  auto t = std::make_shared<tfoConn>(
      [&](Context, std::vector<uint8_t> first) -> rt::awaitable<Result<network::ConnPtr>> {
        firsts.emplace_back(first.begin(), first.end());
        // The first dial is refused and the second connects, so the same tfoConn goes through both
        // outcomes.
        if (++dials == 1) co_return Error::New("refused");
        co_return network::ConnPtr(inner);
      },
      std::chrono::seconds(5));
  auto w1 = rt::RunSync(network::testing::WriteStr(t, "hello"));
  EXPECT_EQ(w1.n, 0u);
  EXPECT_EQ(w1.err.Text(), "refused");
  EXPECT_TRUE(t->NeedHandshake());
  auto w2 = rt::RunSync(network::testing::WriteStr(t, "again"));
  EXPECT_FALSE(w2.err);
  EXPECT_EQ(w2.n, 5u);
  // Each dial carries only the bytes of its own write: "hello" was reported as failed with n = 0
  // and is not sent again by the second.
  EXPECT_EQ(firsts, (std::vector<std::string>{"hello", "again"}));
  EXPECT_FALSE(t->NeedHandshake());
  EXPECT_TRUE(t->WriterReplaceable());
  EXPECT_EQ(t->Upstream().get(), inner.get());
  EXPECT_FALSE(t->Close());
  EXPECT_TRUE(inner->Closed());
}

class TfoDialTest : public ::testing::Test {
 protected:
  // Forced on so that the test does not depend on the machine's setting; TearDown hands the
  // decision back to the system.
  void SetUp() override { SetTfoAvailableForTest(true); }
  void TearDown() override { SetTfoAvailableForTest(std::nullopt); }
};

TEST_F(TfoDialTest, FirstWriteConnectsAndAnEarlyDeadlineIsNotApplied) {
  // Port 0 lets the system pick a free port, which the dial then reads from the listener.
  auto l = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto r = rt::RunSync(DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(l->Port()), {WithTFO(true)}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  network::ConnPtr c = *r;
  // The cast shows that the dial took the fast open path and returned before connecting.
  auto* t = dynamic_cast<tfoConn*>(c.get());
  ASSERT_NE(t, nullptr);
  // A deadline long past, set before the connection exists, is dropped.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::hours(1)));
  // Started before any write, so it waits for the connect. Had the past deadline been kept, this
  // read would time out instead of returning "world".
  auto reader = rt::SpawnFuture([](network::ConnPtr c) -> rt::awaitable<std::string> {
    uint8_t b[16];
    auto r = co_await c->Read(b);  // waits for the connect, then reads
    co_return r.err ? std::string("error: ") + std::string(r.err.Text()) : std::string(reinterpret_cast<char*>(b), r.n);
  }(c));
  auto w = rt::RunSync(network::testing::WriteStr(c, "hello"));
  ASSERT_FALSE(w.err) << w.err.Text();
  // Accepted only after the write, because no connection request goes out before it.
  auto s = *rt::RunSync(l->Accept());
  std::vector<uint8_t> buf(16);
  auto got = ReadSome(s, buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "hello");
  (void)rt::RunSync(network::testing::WriteStr(s, "world"));
  EXPECT_EQ(reader.get(), "world");
  // The address now comes from the stored connection; before the connect it would have been the
  // empty one.
  EXPECT_EQ(c->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(l->Port()));
  (void)c->Close();
  (void)s->Close();
  (void)l->Close();
}

}  // namespace
}  // namespace core::dialer
