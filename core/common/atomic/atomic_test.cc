/*
 * Checks the atomic wrappers and the freeing of the cells that TypedValue replaces. The
 * single-threaded tests compare return values and text forms, and check that a failed decode
 * leaves the stored value alone. The epoch tests observe lifetimes from outside, through the live
 * count of Counted or through weak references that expire when the last owner goes. The stress
 * test runs writers and readers against the same values and looks for torn reads and lost updates.
 */
#include "core/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace core::atomic {
namespace {

TEST(TypedValueTest, NoCellReadsAsZeroUntilStored) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), false));
  v.Store("");
  // An empty string that was stored reads the same as no cell through Load; only the flag of
  // LoadOk tells them apart.
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), true));

  auto made = NewTypedValue(std::string());
  EXPECT_EQ(made.LoadOk(), std::make_pair(std::string(), true));
}

TEST(TypedValueTest, SwapReturnsReplacedValue) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Swap("one"), "");
  EXPECT_EQ(v.Swap("two"), "one");
  EXPECT_EQ(v.Load(), "two");
}

TEST(TypedValueTest, CompareAndSwap) {
  auto v = NewTypedValue(std::string("c"));
  EXPECT_FALSE(v.CompareAndSwap("a", "b"));
  EXPECT_EQ(v.Load(), "c");
  EXPECT_TRUE(v.CompareAndSwap("c", "d"));
  EXPECT_EQ(v.Load(), "d");

  // No cell compares equal to the zero value.
  TypedValue<std::string> empty;
  EXPECT_FALSE(empty.CompareAndSwap("x", "y"));
  // The refused swap must not leave a cell behind, so the value still counts as never stored.
  EXPECT_FALSE(empty.LoadOk().second);
  EXPECT_TRUE(empty.CompareAndSwap("", "y"));
  EXPECT_EQ(empty.Load(), "y");
}

struct Finder {
  virtual ~Finder() = default;
};

TEST(TypedValueTest, CompareAndSwapOfReferencesIsByIdentity) {
  auto a = std::make_shared<Finder>();
  auto b = std::make_shared<Finder>();
  TypedValue<std::shared_ptr<Finder>> v;
  // With no cell the current value counts as a null shared_ptr, which equals nullptr, so a is
  // installed.
  EXPECT_TRUE(v.CompareAndSwap(nullptr, a));
  EXPECT_FALSE(v.CompareAndSwap(b, nullptr));
  EXPECT_TRUE(v.CompareAndSwap(a, b));
  EXPECT_EQ(v.Load(), b);
}

TEST(TypedValueTest, JsonAndYaml) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.MarshalJSON(), R"("")");
  v.Store("<a&b>");
  EXPECT_EQ(v.MarshalJSON(), R"("\u003ca\u0026b\u003e")");
  // An Error converts to true when it holds a failure, so EXPECT_TRUE on a decode expects it to be
  // refused.
  EXPECT_TRUE(v.UnmarshalJSON("12"));  // the right JSON, but not a string
  EXPECT_EQ(v.Load(), "<a&b>");
  EXPECT_FALSE(v.UnmarshalJSON("\"x").IsNil());  // truncated
  EXPECT_EQ(v.Load(), "<a&b>");
  EXPECT_TRUE(v.UnmarshalJSON(R"("ok")").IsNil());
  EXPECT_EQ(v.Load(), "ok");

  EXPECT_EQ(v.MarshalYAML(), "ok");
  // The decoder fills a separate fresh value, so the "half" written before the failure never
  // reaches v.
  Error failed = v.UnmarshalYAML([](std::string& s) {
    s = "half";
    return Error::New("yaml: bad");
  });
  EXPECT_EQ(failed.Text(), "yaml: bad");
  EXPECT_EQ(v.Load(), "ok");
  EXPECT_TRUE(v.UnmarshalYAML([](std::string& s) {
                 s = "filled";
                 return Error();
               }).IsNil());
  EXPECT_EQ(v.Load(), "filled");
}

TEST(BoolTest, TextAndJson) {
  auto b = NewBool(false);
  EXPECT_EQ(b.String(), "false");
  Error err = b.UnmarshalJSON(R"("x")");
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into Go value of type bool");
  EXPECT_FALSE(b.Load());
  EXPECT_TRUE(b.UnmarshalJSON("tru"));
  EXPECT_TRUE(b.UnmarshalJSON("true").IsNil());
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(b.MarshalJSON(), "true");
  EXPECT_EQ(b.String(), "true");
  EXPECT_TRUE(b.MarshalYAML());
  EXPECT_TRUE(b.UnmarshalYAML([](bool&) { return Error::New("bad"); }));
  EXPECT_TRUE(b.Load());

  EXPECT_TRUE(b.Swap(false));
  // Swap has just left false, so an expected value of true does not match, even though old and new
  // are equal.
  EXPECT_FALSE(b.CompareAndSwap(true, true));
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.Load());
}

TEST(Int64Test, ArithmeticAndForms) {
  auto i = NewInt64(-5);
  EXPECT_EQ(i.MarshalJSON(), "-5");
  EXPECT_EQ(i.String(), "-5");
  EXPECT_EQ(i.Add(7), 2);
  // Or and And return the value from before the operation, unlike Add: 2 | 5 stores 7 and returns
  // 2, then 7 & 6 stores 6 and returns 7.
  EXPECT_EQ(i.Or(0b101), 2);
  EXPECT_EQ(i.Load(), 7);
  EXPECT_EQ(i.And(0b110), 7);
  EXPECT_EQ(i.Load(), 6);
  EXPECT_EQ(i.Swap(1), 6);
  EXPECT_FALSE(i.CompareAndSwap(2, 3));
  EXPECT_TRUE(i.CompareAndSwap(1, 3));

  struct Case {
    const char* json;
    bool ok;
    int64_t after;
  };
  // The rows run in order on the same i. The third leaves INT64_MAX, and each refused row after it
  // must find that value unchanged.
  const Case cases[] = {
      {"42", true, 42},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, INT64_MAX},  // out of range: unchanged
      {"1.5", false, INT64_MAX},
      {R"("7")", false, INT64_MAX},
      {"", false, INT64_MAX},
  };
  for (const Case& c : cases) {
    Error err = i.UnmarshalJSON(c.json);
    EXPECT_EQ(err.IsNil(), c.ok) << c.json << ": " << err.Text();
    EXPECT_EQ(i.Load(), c.after) << c.json;
  }
  EXPECT_EQ(Int64(INT64_MAX).Add(1), INT64_MIN);
}

enum class Status : int32_t { kSuspend = 0, kInner = 1, kRunning = 2 };

TEST(Int32Test, EnumAndWord) {
  auto s = NewInt32Enum(Status::kInner);
  EXPECT_EQ(s.Load(), Status::kInner);
  s.Store(Status::kRunning);
  EXPECT_EQ(s.Load(), Status::kRunning);
  Int32Enum<Status> zero;
  EXPECT_EQ(zero.Load(), Status::kSuspend);

  auto mark = NewInt32(0);
  EXPECT_TRUE(mark.CompareAndSwap(0, 255));
  EXPECT_FALSE(mark.CompareAndSwap(0, 1));
  EXPECT_EQ(mark.Load(), 255);
}

// Counts live instances. Only the default constructor increments, so a copy would be destroyed
// without having been counted; the tests therefore create instances in place and share pointers to
// them.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { alive++; }
  ~Counted() { alive--; }
};

// A record retired while another thread is pinned waits for that reader to leave.
TEST(EpochTest, RetiredMemoryWaitsForItsReaders) {
  epoch::Synchronize();
  const int before = Counted::alive.load();
  // Handshake between the threads: 1 means the reader is pinned, 2 lets it leave. The record must
  // not be retired before stage is 1, or there might be no reader to wait for.
  std::atomic<int> stage{0};
  std::thread reader([&] {
    epoch::ReadGuard g;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  auto* held = new Counted();
  epoch::RetireNow(held, [](void* p) { delete static_cast<Counted*>(p); });
  epoch::Synchronize();
  EXPECT_EQ(Counted::alive.load(), before + 1);  // the pinned reader may still hold it
  stage = 2;
  reader.join();
  epoch::Synchronize();
  EXPECT_EQ(Counted::alive.load(), before);
}

TEST(EpochTest, ReplacedCellsAreFreed) {
  epoch::Synchronize();
  const size_t pending = epoch::Pending();
  {
    TypedValue<std::shared_ptr<Counted>> v;
    auto first = std::make_shared<Counted>();
    std::weak_ptr<Counted> watch = first;
    // Moving hands the only strong reference to the cell, so watch expires as soon as that cell is
    // freed.
    v.Store(std::move(first));
    v.Store(nullptr);
    EXPECT_TRUE(watch.expired());
    v.Store(std::make_shared<Counted>());
    TypedValue<std::string> text;
    // The first store replaces nothing and the last cell is deleted by the destructor, so 499 of
    // these 500 cells go through retirement.
    for (int i = 0; i < 500; ++i) text.Store(std::to_string(i));
  }
  epoch::Synchronize();
  EXPECT_EQ(epoch::Pending(), pending);
}

// Destructors that run at a thread's end, after its reclamation state has gone, still
// read, replace and free values.
TEST(EpochTest, ValuesWorkInDestructorsAtAThreadsEnd) {
  static TypedValue<std::shared_ptr<Counted>> shared;
  static std::atomic<bool> sawValue{false};
  struct AtEnd {
    ~AtEnd() {
      sawValue = shared.Load() != nullptr;
      shared.Store(std::make_shared<Counted>());
      TypedValue<std::string> local;
      for (int i = 0; i < 200; ++i) local.Store(std::to_string(i));
    }
  };
  shared.Store(std::make_shared<Counted>());
  std::weak_ptr<Counted> first = shared.Load();
  std::thread t([] {
    // Thread-local objects are destroyed in reverse order of construction. Being built before warm
    // first touches the thread's reclamation state, atEnd is destroyed after it.
    thread_local AtEnd atEnd;
    (void)&atEnd;
    TypedValue<std::string> warm;  // the thread's own state exists before AtEnd ends
    warm.Store("x");
    (void)warm.Load();
  });
  t.join();
  EXPECT_TRUE(sawValue.load());
  // What the ended thread replaced is freed by the shared list.
  for (int i = 0; i < 2000 && !first.expired(); ++i) {
    // The replaced value may be freed a little later than the join, so this polls, sleeping 1 ms a
    // round for at most 2000 rounds.
    epoch::Synchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(first.expired());
  // The static outlives the test, so the Counted stored by AtEnd is let go here instead of staying
  // alive for the tests that follow.
  shared.Store(nullptr);
}

// A replaced shared reference ends with the store that replaced it (a reload's old
// tables own whole configurations), also when its end stores into another value.
TEST(EpochTest, ReplacedSharedReferenceEndsWithTheStore) {
  struct StoresOnEnd {
    TypedValue<std::shared_ptr<Counted>>* other;
    ~StoresOnEnd() { other->Store(std::make_shared<Counted>()); }
  };
  TypedValue<std::shared_ptr<Counted>> other;
  TypedValue<std::shared_ptr<StoresOnEnd>> v;
  for (int i = 0; i < 3; i++) {
    // The temporary is copied into the shared object and then destroyed, so its destructor already
    // stores a Counted into other. That is the one before watches below.
    auto first = std::make_shared<StoresOnEnd>(StoresOnEnd{&other});
    std::weak_ptr<StoresOnEnd> watch = first;
    v.Store(std::move(first));
    std::weak_ptr<Counted> before = other.Load();
    // Ends the StoresOnEnd, whose destructor stores into other while this store is still retiring
    // its cell. Both the outer object and the Counted it displaces must be gone on return.
    v.Store(nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(before.expired());
  }
}

// Readers keep cells that writers replace; every value read is one some writer stored,
// whole. Run under ThreadSanitizer and AddressSanitizer in CI.
TEST(TypedValueStress, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  TypedValue<std::string> v;
  TypedValue<std::string> counter;  // CAS-incremented decimal text
  counter.Store("0");
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kPerWriter; ++n) {
        v.Store(std::string(64, static_cast<char>('a' + w)));
        for (;;) {
          std::string cur = counter.Load();
          // A failed swap means another writer got in between, so the text is read again and the
          // addition redone. Each round thus adds exactly one, and three writers of 2000 rounds
          // must end at 6000.
          if (counter.CompareAndSwap(cur, std::to_string(std::stoi(cur) + 1))) break;
        }
      }
    });
  }
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto [s, ok] = v.LoadOk();
        if (!ok) continue;
        // Writers store 64 copies of one letter, so another length or a second letter would show a
        // value mixed from two stores or read after its cell was freed.
        if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) bad++;
      }
    });
  }
  // The writers hold the first kWriters places in threads and end by themselves. The readers loop
  // until stop is set, so they are joined only after that, having run alongside the writers
  // throughout.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(counter.Load(), std::to_string(kWriters * kPerWriter));
}

}  // namespace
}  // namespace core::atomic
