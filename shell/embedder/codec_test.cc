/*
 * Pins the codec to exact bytes, so that a change in the message layout fails here even if
 * encoding and decoding still agree with each other. Hand-written vectors are checked in both
 * directions, then the size boundaries, malformed input, and finally method calls and reply
 * envelopes built from the same values.
 */
#include "shell/embedder/codec.h"

#include <gtest/gtest.h>

namespace shell::embedder {
namespace {

// Takes ints so that a vector can mix numbers and characters without a cast at each byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

struct Vector {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

// The 2^32 case doesn't fit an int32, and its single set bit lands in the fifth payload byte. Both
// float64 cases come to 16 bytes: 1 type byte and 7 of padding when alone, 3 leading bytes and 5
// of padding inside the list, then 8 of payload.
TEST(StandardCodec, EncodesAndDecodesTheByteVectors) {
  const Vector cases[] = {
      {"null", EncodableValue(), B({0})},
      {"true", EncodableValue(true), B({1})},
      {"false", EncodableValue(false), B({2})},
      {"int32", EncodableValue(int32_t{1}), B({3, 1, 0, 0, 0})},
      {"negative int32", EncodableValue(int32_t{-2}), B({3, 0xfe, 0xff, 0xff, 0xff})},
      {"int64", EncodableValue(int64_t{1} << 32), B({4, 0, 0, 0, 0, 1, 0, 0, 0})},
      {"float64 aligned to 8", EncodableValue(1.0), B({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"float64 in a list", EncodableValue(EncodableList{EncodableValue(-2.0)}),
       B({12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0})},
      {"string", EncodableValue("hi"), B({7, 2, 'h', 'i'})},
      {"utf-8 string", EncodableValue("\xc3\xa9"), B({7, 2, 0xc3, 0xa9})},
      {"empty string", EncodableValue(""), B({7, 0})},
      {"list", EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("a")}),
       B({12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'})},
      {"map", EncodableValue(EncodableMap{{EncodableValue("round"), EncodableValue(true)}}),
       B({13, 1, 7, 5, 'r', 'o', 'u', 'n', 'd', 1})},
      {"empty map", EncodableValue(EncodableMap{}), B({13, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeValue(c.value), c.bytes) << c.name;
    EXPECT_EQ(DecodeValue(c.bytes), c.value) << c.name;
  }
}

TEST(StandardCodec, SizesTakeOneThreeOrFiveBytes) {
  // Lengths on either side of each switch in form: 253 to 254 and 0xffff to 0x10000. The prefix
  // includes the string's type byte, 7.
  const struct {
    size_t length;
    Bytes prefix;
  } cases[] = {
      {253, B({7, 253})},
      {254, B({7, 254, 254, 0})},
      {0xffff, B({7, 254, 0xff, 0xff})},
      {0x10000, B({7, 255, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const Bytes encoded = EncodeValue(EncodableValue(text));
    ASSERT_EQ(encoded.size(), c.prefix.size() + c.length);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + c.prefix.size()), c.prefix) << c.length;
    EXPECT_EQ(DecodeValue(encoded), EncodableValue(text));
  }
}

TEST(StandardCodec, RefusesMalformedMessages) {
  const Bytes cases[] = {
      B({}),                   // nothing
      B({3, 1, 0}),            // truncated int32
      B({99}),                 // unknown type
      B({0, 0}),               // trailing bytes
      B({7, 5, 'a'}),          // string longer than the message
      B({7, 255, 0xff, 0xff, 0xff, 0xff}),  // huge size
      B({12, 3, 0}),           // list short of elements
      B({13, 1, 7, 1, 'k'}),   // map entry without its value
      B({6, 0, 0, 0}),         // float64 cut in its padding
  };
  for (const auto& c : cases) EXPECT_THROW(DecodeValue(c), CodecError) << c.size();
  // A hundred one-element lists around a null. The message is complete and well formed, so the
  // depth limit is what refuses it.
  Bytes deep;
  for (int i = 0; i < 100; i++) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  EXPECT_THROW(DecodeValue(deep), CodecError);
}

TEST(StandardMethodCodec, CallsAndEnvelopes) {
  EXPECT_EQ(EncodeMethodCall({"go", EncodableValue()}), B({7, 2, 'g', 'o', 0}));
  // The bytes after the name are a map with one entry, "r" to false (type byte 2).
  const MethodCall call = DecodeMethodCall(B({7, 2, 'g', 'o', 13, 1, 7, 1, 'r', 2}));
  EXPECT_EQ(call.method, "go");
  EXPECT_EQ(call.arguments, EncodableValue(EncodableMap{{EncodableValue("r"), EncodableValue(false)}}));
  EXPECT_THROW(DecodeMethodCall(B({3, 1, 0, 0, 0, 0})), CodecError);  // name is not a string
  EXPECT_THROW(DecodeMethodCall(B({7, 2, 'g', 'o'})), CodecError);    // arguments missing

  // Success with null takes two bytes, the envelope kind and the null value, and so differs from
  // the empty not-implemented reply.
  EXPECT_EQ(EncodeSuccessEnvelope(EncodableValue()), B({0, 0}));
  EXPECT_EQ(EncodeSuccessEnvelope(EncodableValue("ok")), B({0, 7, 2, 'o', 'k'}));
  // The two zeros at the end are the absent message and the null details.
  EXPECT_EQ(EncodeErrorEnvelope("e", std::nullopt, EncodableValue()), B({1, 7, 1, 'e', 0, 0}));
  EXPECT_EQ(EncodeErrorEnvelope("e", "m", EncodableValue(true)), B({1, 7, 1, 'e', 7, 1, 'm', 1}));

  MethodReply r = DecodeEnvelope(B({0, 7, 2, 'o', 'k'}));
  EXPECT_EQ(r.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(r.value, EncodableValue("ok"));
  // The 1 after "m" is the details value true; the last 0 is the stack trace, which is read and
  // dropped.
  r = DecodeEnvelope(B({1, 7, 1, 'e', 7, 1, 'm', 1, 0}));  // with a null stack trace
  EXPECT_EQ(r.kind, MethodReply::Kind::kError);
  EXPECT_EQ(r.errorCode, "e");
  EXPECT_EQ(r.errorMessage, "m");
  EXPECT_EQ(r.value, EncodableValue(true));
  EXPECT_EQ(DecodeEnvelope(B({})).kind, MethodReply::Kind::kNotImplemented);
  // Envelope kinds other than 0 and 1 are refused.
  EXPECT_THROW(DecodeEnvelope(B({2, 0})), CodecError);
  EXPECT_THROW(DecodeEnvelope(B({1, 0, 0, 0})), CodecError);  // code is not a string
}

}  // namespace
}  // namespace shell::embedder
