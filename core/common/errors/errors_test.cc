/*
 * Checks that wrapped errors are found by node rather than by text, that Join drops nil errors,
 * that Result holds either a value or an error, and that errno texts start in lower case.
 * CodeError is a derived node carrying an int, made through MakeError and found again with As.
 */
#include "core/common/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

struct CodeError : ErrorDetail {
  CodeError(int c) : ErrorDetail("code " + std::to_string(c), {}), code(c) {}
  int code;
};

TEST(ErrorTest, WrapIsAndAs) {
  const Error sentinel = Error::New("EOF");
  // Same text but a second node, so Is must tell it from sentinel.
  const Error same_text = Error::New("EOF");
  Error wrapped = Errorf("read header: %w", sentinel);
  EXPECT_EQ(wrapped.Text(), "read header: EOF");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, same_text));
  EXPECT_EQ(Unwrap(wrapped), sentinel);

  Error coded = MakeError<CodeError>(5);
  // Two %w verbs give two causes; As looks through them in order and meets coded first.
  Error both = Errorf("%w; %w", coded, sentinel);
  EXPECT_TRUE(Is(both, sentinel));
  EXPECT_TRUE(Is(both, coded));
  ASSERT_NE(As<CodeError>(both), nullptr);
  EXPECT_EQ(As<CodeError>(both)->code, 5);

  // %v records no cause.
  EXPECT_FALSE(Is(Errorf("x: %v", sentinel), sentinel));
  // A nil error wrapped with %w prints as %!w(<nil>) like Go and wraps nothing.
  Error nilWrapped = Errorf("x: %w", Error());
  EXPECT_EQ(nilWrapped.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(nilWrapped.Causes().empty());
}

TEST(ErrorTest, JoinAndResult) {
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  Error a = Error::New("a"), b = Error::New("b");
  // The nil in the middle adds neither a cause nor an empty line.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, b));

  Result<int> ok = 3;
  Result<int> bad = a;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), a);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

TEST(ErrnoTextTest, SystemTextWithALowerCaseStart) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

}  // namespace
}  // namespace core
