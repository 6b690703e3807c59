// Building outbounds from proxy entries: the type dispatch and its errors, the
// decoder's key rules, the multiplexing option, and the automatic close.
#include "core/adapter/parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/adapter/outbound/autoclose.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

namespace core::adapter {
namespace parser_test {

namespace rt = core::runtime;
using structure::Map;
using structure::Value;

// Takes the Map by value and moves it into a Value, so a nested mapping such as smux is written
// the same way as the entry around it.
Value Entry(Map m) { return Value(std::move(m)); }

// Compares the whole error text, so the spelling "unsupport" is part of what callers may rely on.
// Changing a message in the parser means changing the row here.
TEST(ParseProxy, RefusedEntries) {
  struct Case {
    const char* what;
    Value entry;
    std::string error;
  };
  // A type that is a number and an entry that is no mapping both count as a missing type. "SS"
  // comes back exactly as written, so type names are matched with their case. A type can also be
  // recognised yet not built, as vmess is, and that has its own message.
  const std::vector<Case> cases = {
      {"no type", Entry({{"name", "a"}}), "missing type"},
      {"numeric type", Entry({{"name", "a"}, {"type", 5}}), "missing type"},
      {"not a mapping", Value("direct"), "missing type"},
      {"capitals", Entry({{"name", "a"}, {"type", "SS"}}), "unsupport proxy type: SS"},
      {"unknown", Entry({{"name", "a"}, {"type", "carrier-pigeon"}}), "unsupport proxy type: carrier-pigeon"},
      {"not built", Entry({{"name", "a"}, {"type", "vmess"}, {"server", "x"}}),
       "proxy type vmess is not available in this build"},
      {"smux enabled", Entry({{"name", "a"}, {"type", "direct"}, {"smux", Entry({{"enabled", true}})}}),
       "smux: stream multiplexing is not available in this build; set smux.enabled to false"},
      {"smux unknown protocol",
       Entry({{"name", "a"}, {"type", "direct"}, {"smux", Entry({{"enabled", true}, {"protocol", "quic"}})}}),
       "unknown protocol: quic"},
  };
  for (const auto& c : cases) {
    // ASSERT_FALSE leaves the whole test at the first row that parses, because reading the error
    // of a successful result would make no sense; the row's label tells which one it was.
    auto p = ParseProxy(c.entry);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().Text(), c.error) << c.what;
  }
}

// Decodes the same entry directly to obtain the expected text, so the test holds whatever wording
// the decoder uses. A mapping cannot become the number routing-mark needs, which forces the
// failure.
TEST(ParseProxy, DecodingErrorsAreReturnedUnchanged) {
  Value entry = Entry({{"name", "a"}, {"type", "direct"}, {"routing-mark", Entry({{"x", 1}})}});
  outbound::DirectOption o;
  Error direct = structure::ProxyDecoder().Decode(entry, &o);
  ASSERT_FALSE(direct.IsNil());
  auto p = ParseProxy(entry);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), direct.Text());
}

// The keys interface_name and routing_mark use underscores and still reach the fields. smux is a
// plain true here, not a mapping with enabled, and the entry is accepted with multiplexing off.
TEST(ParseProxy, BuiltInTypesAndTheirOptions) {
  Value entry = Entry({{"name", "d1"},
                       {"type", "direct"},
                       {"interface_name", "eth9"},
                       {"routing_mark", "7"},  // weak typing: a text becomes the number
                       {"tfo", true},
                       {"smux", true}});
  // Kept for the comparison after the parse: ParseProxy must leave the caller's entry as it was.
  const Value before = entry;
  auto p = ParseProxy(entry, {WithProviderName("prov")});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(entry, before);
  EXPECT_EQ((*p)->Name(), "d1");
  EXPECT_EQ((*p)->Type().String(), "Direct");
  EXPECT_TRUE((*p)->Alive());
  EXPECT_TRUE((*p)->DelayHistory().empty());
  const constant::ProxyInfo info = (*p)->ProxyInfo();
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_TRUE(info.TFO);
  EXPECT_EQ(info.ProviderName, "prov");
  EXPECT_FALSE(info.SMUX);
  EXPECT_NE(p->get()->MarshalJSON()->find(R"("smux":false)"), std::string::npos);

  // An smux mapping is accepted as long as enabled is false; the same mapping with true is one of
  // the refused rows above.
  for (auto [type, kind] : {std::pair{"reject", "Reject"}, std::pair{"dns", "Dns"}}) {
    auto q = ParseProxy(Entry({{"name", "n"}, {"type", type}, {"smux", Entry({{"enabled", false}})}}));
    ASSERT_TRUE(q.ok()) << type << ": " << q.error().Text();
    EXPECT_EQ((*q)->Type().String(), kind);
  }
}

// An outbound that counts its closes and dials one end of an in-memory pipe.
class Counting final : public outbound::Base {
 public:
  explicit Counting(std::shared_ptr<std::atomic<int>> closes)
      : Base(Options()), closes_(std::move(closes)) {}
  // Returns an error on purpose, so that a test can tell whether the wrapper passes on the
  // outbound's own result.
  Error Close() override {
    ++*closes_;
    return Error::New(std::string("closed with a fault"));
  }
  // Ignores the target and keeps the far end in peer, which lets the test play the remote side.
  // The near end is tied to this outbound through NewConn.
  network::awaitable<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    auto [mine, theirs] = deadline::Pipe();
    peer = theirs;
    co_return outbound::NewConn(mine, *this);
  }
  std::shared_ptr<deadline::PipeEnd> peer;

 private:
  // Static because it runs in the initialiser of the base class, before any member of this object
  // exists.
  static outbound::BaseOption Options() {
    outbound::BaseOption o;
    o.Name = "counted";
    o.Type = constant::Http;
    return o;
  }
  // Shared with the test, which reads the count after the outbound itself is gone.
  std::shared_ptr<std::atomic<int>> closes_;
};

// Whether the log stream carries "Closing outdated proxy [counted]" (bounded wait).
bool SawClosingLine(const log::Subscription& sub, std::chrono::milliseconds within) {
  // A steady clock keeps the bound right even if the wall clock is set during the wait.
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    // TryReceive returns at once, so an empty stream is polled every 5 ms; lines from other code
    // are read and passed over.
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ev->Payload == "Closing outdated proxy [counted]") return true;
  }
  return false;
}

// The second Close returns the first one's error without reaching the outbound again, so the count
// stays at 1 even after the wrapper is destroyed.
TEST(AutoClose, ExplicitCloseRunsOnceAndKeepsItsError) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto wrapped = outbound::NewAutoCloseProxyAdapter(std::make_shared<Counting>(closes));
  EXPECT_EQ(wrapped->Close().Text(), "closed with a fault");
  EXPECT_EQ(wrapped->Close().Text(), "closed with a fault");
  wrapped.reset();  // the automatic close was cancelled by the explicit one
  EXPECT_EQ(closes->load(), 1);
}

TEST(AutoClose, LastTableReferenceDroppedDuringAConnection) {
  // Subscribed before anything can close, so the closing line cannot be missed.
  auto sub = log::Subscribe();
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto counting = std::make_shared<Counting>(closes);
  std::shared_ptr<Proxy> proxy = NewProxy(outbound::NewAutoCloseProxyAdapter(counting));
  auto c = rt::RunSync(proxy->DialContext(Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c.ok());
  constant::ConnPtr conn = std::move(*c);
  // Copied out now, because counting is released on the next line and the far end is still needed
  // for the relay.
  auto peer = counting->peer;
  // The test gives up its own reference, so from here on it is the connection that keeps the
  // outbound in use.
  counting.reset();
  proxy.reset();  // a reload dropped it from every table

  // The connection still relays, and the outbound is still open. The peer reads
  // in a task of its own: a pipe write returns once the reader has the bytes.
  {
    auto read = [peer]() -> rt::awaitable<std::string> {
      std::vector<uint8_t> b(16);
      auto r = co_await peer->Read(b);
      co_return std::string(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
    };
    // The reader must be started before the write: RunSync blocks this thread until the write
    // ends, and the write waits for a reader.
    std::future<std::string> got = rt::SpawnFuture(rt::GetExecutor(), read());
    const std::string ping = "ping";
    auto w = rt::RunSync(conn->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
    EXPECT_TRUE(w.err.IsNil());
    EXPECT_EQ(got.get(), "ping");
  }
  // The count is checked at once, while the missing log line can only be shown by waiting a short
  // time for it.
  EXPECT_EQ(closes->load(), 0);
  EXPECT_FALSE(SawClosingLine(sub, std::chrono::milliseconds(50)));

  // The connection ends: now the outbound closes, once, and says so.
  conn->Close();
  // Dropping the connection releases the last reference. The count is read straight afterwards
  // without a wait, so the close must have run by the time reset returns; the log line may arrive
  // later and gets up to 5 s.
  conn.reset();
  EXPECT_EQ(closes->load(), 1);
  EXPECT_TRUE(SawClosingLine(sub, std::chrono::seconds(5)));
  log::UnSubscribe(sub);
  peer->Close();
}

}  // namespace parser_test
}  // namespace core::adapter
