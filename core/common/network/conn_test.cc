#include "core/common/network/conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/common/runtime/runtime.h"

namespace core::network {
namespace conn_defaults_test {

// A connection that implements only what every connection must: reads come
// from a fixed text, writes are dropped.
class Plain final : public Conn {
 public:
  explicit Plain(std::string data = "") : data_(std::move(data)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (off_ >= data_.size()) co_return IOResult{0, ErrEOF};
    size_t n = std::min(p.size(), data_.size() - off_);
    std::copy_n(data_.data() + off_, n, p.data());
    off_ += n;
    co_return IOResult{n, Error()};
  }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { co_return IOResult{p.size(), Error()}; }
  Error Close() override { return Error(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }

 private:
  std::string data_;
  size_t off_ = 0;
};

// A leaf that half-closes and still has to send its handshake.
class HalfClosing final : public Conn {
 public:
  awaitable<IOResult> Read(std::span<uint8_t>) override { co_return IOResult{0, ErrEOF}; }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { co_return IOResult{p.size(), Error()}; }
  Error Close() override { return Error(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  Error CloseWrite() override {
    ++closeWrites;
    return Error();
  }
  bool NeedHandshake() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  int closeWrites = 0;
};

// A wrapper written straight on Conn (not on ConnWrapper): it names its
// upstream and nothing else, and still passes the chain-wide operations on.
class BareLink final : public Conn {
 public:
  explicit BareLink(ConnPtr up, size_t front = 0) : up_(std::move(up)), front_(front) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override { return up_->Read(p); }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { return up_->Write(p); }
  Error Close() override { return up_->Close(); }
  AddrPtr LocalAddr() const override { return up_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return up_->RemoteAddr(); }
  Error SetReadDeadline(Time t) override { return up_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return up_->SetWriteDeadline(t); }
  ObjectPtr Upstream() const override { return up_; }
  size_t FrontHeadroom() const override { return front_; }

 private:
  ConnPtr up_;
  size_t front_;
};

// A wrapper that answers the handshake question itself (and so ends the search).
class Handshaken final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool NeedHandshake() const override { return false; }
  bool ReaderReplaceable() const override { return false; }
};

TEST(ConnDefaultsTest, APlainConnectionNeedsNothingElse) {
  auto c = std::make_shared<Plain>();
  EXPECT_EQ(c->Upstream(), nullptr);
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_FALSE(c->ReaderPossiblyReplaceable());
  EXPECT_EQ(c->FrontHeadroom(), 0u);
  EXPECT_EQ(c->RearHeadroom(), 0u);
  EXPECT_TRUE(Is(c->CloseWrite(), ErrUnsupported));
  EXPECT_FALSE(c->NeedHandshake());
  EXPECT_FALSE(c->NeedAdditionalReadDeadline());
  EXPECT_TRUE(c->ReadCached().IsNull());
  EXPECT_FALSE(c->CountsBytes());
  EXPECT_FALSE(CanWaitReadable(c.get()));
  EXPECT_EQ(c->AsReadWaiter(), nullptr);
  EXPECT_EQ(CreateReadWaiter(c), nullptr);
  EXPECT_FALSE(c->AddRef(std::make_shared<int>(1)));
  EXPECT_EQ(c->AsConn(), c.get());
  EXPECT_EQ(c->AsPacketConn(), nullptr);
  EXPECT_EQ(UnwrapReader(c), c);
}

TEST(ConnDefaultsTest, WrappersPassTheChainWideOperationsOn) {
  auto leaf = std::make_shared<HalfClosing>();
  // Both kinds of wrapper, stacked: a ConnWrapper over a bare link over the leaf.
  auto bare = std::make_shared<BareLink>(leaf, 3);
  auto outer = std::make_shared<ConnWrapper>(bare);
  EXPECT_FALSE(outer->CloseWrite());
  EXPECT_FALSE(bare->CloseWrite());
  EXPECT_EQ(leaf->closeWrites, 2);
  EXPECT_TRUE(outer->NeedHandshake());
  EXPECT_TRUE(outer->NeedAdditionalReadDeadline());
  // The first link that answers decides.
  auto done = std::make_shared<Handshaken>(bare);
  EXPECT_FALSE(std::make_shared<ConnWrapper>(done)->NeedHandshake());
  // Per-link answers are not passed on: the bare link is not replaceable, so
  // a reader stops there; headroom is summed over the chain.
  EXPECT_EQ(UnwrapReader(outer), bare);
  EXPECT_EQ(UnwrapWriter(outer), bare);
  EXPECT_EQ(CalculateFrontHeadroom(outer.get()), 3u);
  EXPECT_EQ(UpstreamConn(*outer), bare);
  EXPECT_EQ(UpstreamConn(*leaf), nullptr);
  // Exactly the type asked for, never a wrapper of it.
  Conn* asLeaf = leaf.get();
  Conn* asOuter = outer.get();
  EXPECT_EQ(ExactCast<HalfClosing>(asLeaf), leaf.get());
  EXPECT_EQ(ExactCast<HalfClosing>(asOuter), nullptr);
  EXPECT_EQ(ExactCast<Plain>(asLeaf), nullptr);
}

TEST(ConnDefaultsTest, ReadByteReadsOneByteAtATime) {
  runtime::RunSync([]() -> awaitable<void> {
    auto c = std::make_shared<Plain>("ab");
    Result<uint8_t> a = co_await c->ReadByte();
    Result<uint8_t> b = co_await c->ReadByte();
    Result<uint8_t> end = co_await c->ReadByte();
    EXPECT_TRUE(a && *a == 'a');
    EXPECT_TRUE(b && *b == 'b');
    EXPECT_TRUE(!end && Is(end.error(), ErrEOF));
    // A wrapper's reads go to the connection it wraps, byte by byte too.
    auto w = std::make_shared<ConnWrapper>(std::make_shared<Plain>("z"));
    Result<uint8_t> z = co_await w->ReadByte();
    EXPECT_TRUE(z && *z == 'z');
  });
}

}  // namespace conn_defaults_test
}  // namespace core::network
