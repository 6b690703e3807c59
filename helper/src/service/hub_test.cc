/*
 * Checks the parts around the hub through their public functions, without starting a core process:
 * decoding of the start body, the content type test, the log ring, the standard-error reader and
 * the file digest. The decoder and content type tests run over tables, where one row is one input
 * with its expected outcome. The reader tests share a helper that sends bytes through a real pipe
 * to PumpCoreStderr on its own thread and then copies what landed in a LogRing. Expected texts are
 * compared whole, so a change of wording, position or line ending in the code under test shows up
 * here.
 */
#include "helper/src/service/hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace helper::service {
namespace {

// Repeats a whole string, which the nesting cases need for units such as an array opening an
// object; std::string's own fill constructor repeats a single character. A count of zero gives an
// empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One body and the full text expected from it. Each accepted body has to spell the same record, so
// that the test can check fixed values.
struct DecodeCase {
  std::string body;
  std::string error;  // empty: decodes to path "a", arg "b"
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The ASSERT lines leave the test before a result of the wrong kind is used. The text streamed
// after ASSERT_FALSE is evaluated only when that check fails, which is when path and arg exist.
TEST_P(DecodeTest, MessageAndPosition) {
  const DecodeCase& c = GetParam();
  auto r = DecodeStartParams(c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->path, "a");
    EXPECT_EQ(r->arg, "b");
  } else {
    ASSERT_FALSE(r.ok()) << "decoded " << r->path << " / " << r->arg;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Columns count bytes from 1, and a two-byte é moves them by two. The opening {"deep": takes 8
// bytes, so the 128th bracket, level 129 with the record's object, is at 8 + 128 = 136; 300
// brackets stop at the same place. In the mixed case 63 units of 6 bytes end at 386, and the brace
// of the 64th unit is at 388. A wrong scalar is reported at its last byte, but a wrong array or
// object just before its bracket: column 8, not 9. Values under unknown keys are skipped with
// other messages: [1,] there gives "expected value", not "trailing comma".
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTest,
    testing::Values(
        // accepted forms
        DecodeCase{R"({"path":"a","arg":"b"})", ""}, DecodeCase{R"(["a","b"])", ""},
        DecodeCase{" \t\r\n{ \"arg\" : \"b\" , \"path\" : \"a\" } \n", ""},
        DecodeCase{R"({"path":"a","extra":[{"x":[1,-2.5e3,true,null,"\u00e9\ud83d\ude00"]}],"arg":"b"})", ""},
        DecodeCase{R"({"pa\u0074h":"a","arg":"\u0062"})", ""},
        // 128 levels with the record's own object are read; one more is not.
        DecodeCase{"{\"deep\":" + std::string(127, '[') + std::string(127, ']') + ",\"path\":\"a\",\"arg\":\"b\"}", ""},
        DecodeCase{"{\"deep\":" + Repeat("[{\"k\":", 63) + "1" + Repeat("}]", 63) + ",\"path\":\"a\",\"arg\":\"b\"}", ""},
        DecodeCase{"{\"deep\":" + Repeat("[{\"k\":", 64) + "1" + Repeat("}]", 64) + ",\"path\":\"a\",\"arg\":\"b\"}",
                   "recursion limit exceeded at line 1 column 388"},
        DecodeCase{"{\"deep\":" + std::string(128, '[') + std::string(128, ']') + ",\"path\":\"a\",\"arg\":\"b\"}",
                   "recursion limit exceeded at line 1 column 136"},
        DecodeCase{"{\"deep\":" + std::string(300, '[') + std::string(300, ']') + ",\"path\":\"a\",\"arg\":\"b\"}",
                   "recursion limit exceeded at line 1 column 136"},
        DecodeCase{R"({"x":"\ud800","path":"a","arg":"b"})", ""},  // a skipped string is not checked
        // the record's own errors
        DecodeCase{"", "EOF while parsing a value at line 1 column 0"},
        DecodeCase{R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
        DecodeCase{R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
        DecodeCase{"{\n  \"path\": \"a\"\n}", "missing field `arg` at line 3 column 1"},
        DecodeCase{R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
        DecodeCase{R"({"arg":"x","path":"y","arg":"z"})", "duplicate field `arg` at line 1 column 27"},
        DecodeCase{R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        DecodeCase{"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        DecodeCase{R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        DecodeCase{R"(["a",])", "trailing comma at line 1 column 6"},
        DecodeCase{R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        DecodeCase{R"({"path":5,"arg":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        DecodeCase{R"({"path":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        DecodeCase{R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        DecodeCase{R"({"path":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 11"},
        DecodeCase{R"({"path":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
        DecodeCase{R"({"path":18446744073709551616})",
                   "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 28"},
        DecodeCase{R"({"path":0.00001})", "invalid type: floating point `0.00001`, expected a string at line 1 column 15"},
        DecodeCase{R"({"path":1e-7})", "invalid type: floating point `1e-7`, expected a string at line 1 column 12"},
        DecodeCase{R"({"path":1.25e30})", "invalid type: floating point `1.25e30`, expected a string at line 1 column 15"},
        DecodeCase{R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        DecodeCase{R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
        DecodeCase{R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        DecodeCase{R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
        DecodeCase{R"({"path":{}})", "invalid type: map, expected a string at line 1 column 8"},
        DecodeCase{"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
        DecodeCase{R"("x\"y")", R"(invalid type: string "x\"y", expected struct StartParams at line 1 column 6)"},
        DecodeCase{R"("\u0007é\u0085\t")",
                   R"(invalid type: string "\u{7}é\u{85}\t", expected struct StartParams at line 1 column 18)"},
        DecodeCase{"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
        // syntax
        DecodeCase{R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
        DecodeCase{R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
        DecodeCase{R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
        DecodeCase{R"({"path" "a"})", "expected `:` at line 1 column 9"},
        DecodeCase{"{1:2}", "key must be a string at line 1 column 2"},
        DecodeCase{"{", "EOF while parsing an object at line 1 column 1"},
        DecodeCase{R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
        DecodeCase{R"({"path":"a","arg":"b")", "EOF while parsing an object at line 1 column 21"},
        DecodeCase{"[", "EOF while parsing a list at line 1 column 1"},
        DecodeCase{R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
        DecodeCase{"{\"path\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        DecodeCase{R"({"path":"a\q"})", "invalid escape at line 1 column 12"},
        DecodeCase{R"({"path":"\u12G4"})", "invalid escape at line 1 column 14"},
        DecodeCase{R"({"path":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        DecodeCase{R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        DecodeCase{R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        DecodeCase{"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        DecodeCase{R"({"path":nul})", "expected ident at line 1 column 12"},
        DecodeCase{R"({"path":tru)", "EOF while parsing a value at line 1 column 11"},
        DecodeCase{R"({"path":-})", "invalid number at line 1 column 10"},
        DecodeCase{R"({"path":01})", "invalid number at line 1 column 10"},
        DecodeCase{R"({"path":1.})", "invalid number at line 1 column 11"},
        DecodeCase{R"({"path":1e999})", "number out of range at line 1 column 13"},
        DecodeCase{R"({"path":x})", "expected value at line 1 column 9"},
        DecodeCase{R"({"x":[1,]})", "expected value at line 1 column 9"},
        DecodeCase{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        DecodeCase{R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        DecodeCase{R"({"x":{1:2}})", "expected `\"` at line 1 column 7"},
        DecodeCase{R"({"x":1.})", "invalid number at line 1 column 8"},
        DecodeCase{R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        DecodeCase{R"({"x":[1)", "EOF while parsing a list at line 1 column 7"}));

TEST(StartParamsTest, StringsKeepEveryCharacter) {
  // The raw literal passes the backslashes on untouched, so the decoder alone turns them into
  // characters. The escaped slash comes out as a plain one.
  auto r = DecodeStartParams(R"({"path":"C:\\core \"x\".exe","arg":"a\tb\/c\n"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->path, "C:\\core \"x\".exe");
  EXPECT_EQ(r->arg, "a\tb/c\n");
}

// Type and subtype match in any letter case, and only as a whole: wildcards, suffixes and longer
// names fail. A parameter needs both a name and a value, so "; charset" and "; =x" are refused, as
// are a control byte, a byte outside ASCII and a second type after a comma.
TEST(ContentTypeTest, OnlyApplicationJson) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON; charset=UTF-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/Json ; a=b ; c=d", true},
      {"text/plain", false},
      {"*/*", false},
      {"application/*", false},
      {"application/vnd.x+json", false},
      {"application/jsonx", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json, text/plain", false},
      {"application/json\x7f", false},
      {"application/json; x=\xc3\xa9", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed value
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(IsJsonContentType(c.value), c.ok) << c.value;
}

TEST(LogRingTest, KeepsTheLastHundredJoinedByEmptyLines) {
  LogRing ring;
  EXPECT_EQ(ring.Text(), "");
  ring.Push("one");
  EXPECT_EQ(ring.Text(), "one\n");
  // With "one" this makes 150 pushes, so the ring has to drop the oldest 50.
  for (int i = 2; i <= 150; ++i) ring.Push("line " + std::to_string(i));
  EXPECT_EQ(ring.Size(), 100u);
  std::string want;
  // The survivors are 51 to 150. Each ends in a newline and one more stands between neighbours, so
  // two entries a and b would read "a\n\nb\n".
  for (int i = 51; i <= 150; ++i) {
    if (i > 51) want += "\n";
    want += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(ring.Text(), want);
}

// Feeds `input` through a pipe to the reader and returns the ring's entries.
std::deque<std::string> Pump(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto ring = std::make_shared<LogRing>();
  // The reader must already be running while the input is written: a pipe holds a limited amount,
  // and a long input would otherwise block the write below for good.
  std::thread reader(PumpCoreStderr, fds[0], ring);
  size_t off = 0;
  while (off < input.size()) {
    // A pipe write may be partial, so the offset moves by what was taken.
    ssize_t n = write(fds[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the only write end is what gives the reader its end of file. It has to come before the
  // join, which would otherwise wait forever.
  close(fds[1]);
  reader.join();
  std::deque<std::string> out;
  // Used only to copy the entries out: the condition accepts whatever it is shown, and the zero
  // timeout fits because the joined reader can add nothing more.
  ring->WaitFor(
      [&](const std::deque<std::string>& e) {
        out = e;
        return true;
      },
      std::chrono::milliseconds(0));
  return out;
}

TEST(PumpTest, LinesEndingsAndTheLastLine) {
  // Only the one carriage return right before the newline goes, so "c\r\r\n" keeps its first. An
  // empty line is still an entry, and the unfinished last line gets a newline.
  auto e = Pump("a\nb\r\nc\r\r\n\nlast");
  EXPECT_EQ(e, (std::deque<std::string>{"a\n", "b\n", "c\r\n", "\n", "last\n"}));
}

TEST(PumpTest, InvalidBytesAreReplacedAndReadingGoesOn) {
  // The bytes ff and fe can never occur in UTF-8, and each becomes its own replacement character.
  // The pair e2 82 begins a three-byte character that never ends, and becomes a single one.
  auto e = Pump("before\nbad \xff\xfe \xe2\x82 end\nafter\n");
  EXPECT_EQ(e, (std::deque<std::string>{"before\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD end\n", "after\n"}));
}

TEST(PumpTest, AnEndlessLineIsCutAtTheBound) {
  // Two full pieces and a rest of 100 bytes, then the next line: four entries. Every cut piece
  // gets a newline of its own, hence kMaxLine + 1.
  std::string big(kMaxLine * 2 + 100, 'x');
  auto e = Pump(big + "\nnext\n");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].size(), kMaxLine + 1);
  EXPECT_EQ(e[1].size(), kMaxLine + 1);
  EXPECT_EQ(e[2], std::string(100, 'x') + "\n");
  EXPECT_EQ(e[3], "next\n");
  // A line of exactly the bound is one entry.
  e = Pump(std::string(kMaxLine, 'y') + "\n");
  // Filling the bound exactly must not leave an extra empty entry for the newline that follows.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].size(), kMaxLine + 1);
}

TEST(PumpTest, TheCutKeepsCharactersWhole) {
  // "é" (2 bytes) straddles the bound: it moves to the next entry instead of being split.
  std::string line = std::string(kMaxLine - 1, 'x') + "\xc3\xa9" + "tail\n";
  auto e = Pump(line);
  ASSERT_EQ(e.size(), 2u);
  // The first entry is one byte short of the bound. A cut at the bound itself would part c3 from
  // a9, and neither half is valid UTF-8 alone.
  EXPECT_EQ(e[0], std::string(kMaxLine - 1, 'x') + "\n");
  EXPECT_EQ(e[1], "\xc3\xa9tail\n");
}

TEST(Sha256Test, FileDigestOrEmpty) {
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/hub_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // The well-known SHA-256 test value for "abc", which also pins the lower-case digits.
  EXPECT_EQ(FileSha256(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unlink(path);
  // The same path without its file: a failed open gives an empty string, not the digest of no
  // bytes.
  EXPECT_EQ(FileSha256(path), "");
  // The explicit length of 6 keeps the NUL and the x in the string; built from the literal alone
  // it would end at "/tmp". Such a path is refused before the open.
  EXPECT_EQ(FileSha256(std::string("/tmp\0x", 6)), "");
}

}  // namespace
}  // namespace helper::service
