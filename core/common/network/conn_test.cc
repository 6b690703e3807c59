#include "core/common/network/conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace core::network {
namespace conn_cast_test {

// Small hierarchies shaped like the connection chains: the Object root is a
// virtual base, interfaces are mixed in at different offsets.
struct IfaceA {
  virtual ~IfaceA() = default;
  int a = 1;
};
struct IfaceB {
  virtual ~IfaceB() = default;
  int b = 2;
};
struct Link : public virtual Object, public WithUpstream {
  ObjectPtr up;
  ObjectPtr Upstream() const override { return up; }
};
struct OnlyA : public virtual Object, public IfaceA {};
struct AThenB : public IfaceA, public virtual Object, public IfaceB {};
struct BLink : public IfaceB, public Link {};
struct ALinkB : public Link, public IfaceA, public IfaceB {};
// IfaceA twice: a cross cast to it is ambiguous and finds nothing.
struct TwiceA1 : public IfaceA {};
struct TwiceA2 : public IfaceA {};
struct Twice : public virtual Object, public TwiceA1, public TwiceA2 {};
// Many distinct types, more than the per-thread memory holds.
template <int N>
struct Many : public virtual Object, public IfaceB {
  char pad[N + 1] = {};
};

template <class T>
void ExpectSame(Object* o) {
  // Twice: the first answer is searched, the second remembered.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(LinkCast<T>(o), dynamic_cast<T*>(o)) << typeid(*o).name();
}

template <int... N>
std::vector<std::shared_ptr<Object>> MakeMany(std::integer_sequence<int, N...>) {
  return {std::make_shared<Many<N>>()...};
}

TEST(LinkCastTest, AgreesWithDynamicCast) {
  std::vector<std::shared_ptr<Object>> objs = {std::make_shared<OnlyA>(), std::make_shared<AThenB>(),
                                               std::make_shared<BLink>(),  std::make_shared<ALinkB>(),
                                               std::make_shared<Twice>(),  std::make_shared<Link>()};
  for (auto& o : MakeMany(std::make_integer_sequence<int, 40>())) objs.push_back(o);
  // Two rounds over all types: the second finds the first's answers evicted.
  for (int round = 0; round < 2; ++round) {
    for (const auto& o : objs) {
      ExpectSame<IfaceA>(o.get());
      ExpectSame<IfaceB>(o.get());
      ExpectSame<WithUpstream>(o.get());
      ExpectSame<Link>(o.get());
      ExpectSame<WithCloseWrite>(o.get());
    }
  }
  EXPECT_EQ(LinkCast<IfaceA>(nullptr), nullptr);
  EXPECT_EQ(LinkCastShared<IfaceA>(nullptr), nullptr);
}

TEST(LinkCastTest, SameTypeOtherObjects) {
  // The remembered offset is applied to each object, not the first one's address.
  auto x = std::make_shared<AThenB>();
  auto y = std::make_shared<AThenB>();
  x->b = 10;
  y->b = 20;
  EXPECT_EQ(LinkCast<IfaceB>(x.get())->b, 10);
  EXPECT_EQ(LinkCast<IfaceB>(y.get())->b, 20);
  auto s = LinkCastShared<IfaceB>(y);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->b, 20);
  EXPECT_EQ(s.use_count(), y.use_count());
}

TEST(LinkCastTest, CastSearchesTheChain) {
  auto inner = std::make_shared<AThenB>();
  auto mid = std::make_shared<BLink>();
  mid->up = inner;
  auto outer = std::make_shared<Link>();
  outer->up = mid;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Cast<IfaceB>(outer.get()), static_cast<IfaceB*>(mid.get()));
    EXPECT_EQ(Cast<IfaceA>(outer.get()), static_cast<IfaceA*>(inner.get()));
    EXPECT_EQ(Cast<WithCloseWrite>(outer.get()), nullptr);
    EXPECT_EQ(CastShared<IfaceA>(outer).get(), static_cast<IfaceA*>(inner.get()));
  }
}

}  // namespace conn_cast_test
}  // namespace core::network
