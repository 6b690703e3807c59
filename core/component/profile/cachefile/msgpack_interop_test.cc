// The records against Debian's python3-msgpack: it reads what the codec writes, and the
// codec reads what it writes, with timestamps in their 32-, 64- and 96-bit forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/component/profile/cachefile/msgpack.h"

namespace core::cachefile {
namespace {

// Returns what the command printed and drops its exit status, so a failure shows only as
// unexpected text. That is why the tests redirect stderr into the output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up from turning into negative indexes.
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  // A single character left over at the end is ignored, which lets the last output line be passed
  // with its newline.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The 1 is printed only if the import succeeded; a missing interpreter or module gives empty
// output and the tests are skipped.
bool HaveMsgpack() { return Shell("/usr/bin/python3 -c 'import msgpack; print(1)' 2>/dev/null") == "1\n"; }

clock::WallTime At(int64_t sec, int64_t nsec) { return clock::WallTime(clock::Duration(sec * 1000000000 + nsec)); }

// In order these take the 32-, 64- and 96-bit forms: whole seconds, seconds with nanoseconds, and
// a time before 1970. The nanoseconds count forward even there, so the last is 5 ns after the
// second -86400.
const struct {
  int64_t sec, nsec;
} kTimes[] = {{1700000000, 0}, {1700000000, 123456789}, {-86400, 5}};

TEST(MsgpackInterop, PythonReadsOurRecords) {
  if (!HaveMsgpack()) GTEST_SKIP() << "python3-msgpack is not installed";
  for (const auto& t : kTimes) {
    EtagWithHash e;
    e.Hash = utils::MakeHash(std::string_view("body"));
    e.ETag = "\"abc\"";
    e.Time = At(t.sec, t.nsec);
    StorageData d{std::vector<uint8_t>{'{', '}'}, At(t.sec, t.nsec)};
    // With timestamp=0 Python returns Timestamp objects, whose seconds and nanoseconds can be
    // compared without rounding. The script uses only single quotes because the shell command
    // wraps it in double ones.
    const std::string script =
        "import msgpack,sys\n"
        "for h in sys.argv[1:]:\n"
        "  m = msgpack.unpackb(bytes.fromhex(h), timestamp=0)\n"
        "  print(list(m), m.get('Hash', b'').hex(), m.get('ETag'), m.get('Data'), m['Time'].seconds, "
        "m['Time'].nanoseconds)\n";
    const std::string out = Shell("/usr/bin/python3 -c \"" + script + "\" " + Hex(EncodeEtagWithHash(e)) + " " +
                                Hex(EncodeStorageData(d)) + " 2>&1");
    const std::string ts = std::to_string(t.sec) + " " + std::to_string(t.nsec);
    // Each record lacks the other's fields: the first prints None for Data, the second an empty
    // hash, which leaves two spaces in a row, and None for ETag.
    EXPECT_EQ(out, "['Hash', 'ETag', 'Time'] " + e.Hash.String() + " \"abc\" None " + ts + "\n" +
                       "['Data', 'Time']  None b'{}' " + ts + "\n");
  }
}

TEST(MsgpackInterop, WeReadPythonRecords) {
  if (!HaveMsgpack()) GTEST_SKIP() << "python3-msgpack is not installed";
  for (const auto& t : kTimes) {
    const std::string ts = "msgpack.Timestamp(" + std::to_string(t.sec) + "," + std::to_string(t.nsec) + ")";
    // Python's own key order (the records' fields in another order).
    const std::string out = Shell(
        "/usr/bin/python3 -c \"import msgpack\n"
        "print(msgpack.packb({'Time': " + ts + ", 'ETag': 'W/1', 'Hash': bytes(range(16))}).hex())\n"
        "print(msgpack.packb({'Time': " + ts + ", 'Data': b'[1,2]'}).hex())\n"
        "print(msgpack.packb({'Data': None, 'Time': " + ts + "}).hex())\" 2>&1");
    const size_t a = out.find('\n'), b = out.find('\n', a + 1);
    // Covers a missing first newline too: a + 1 then wraps to 0 and the second search also finds
    // nothing.
    ASSERT_NE(b, std::string::npos) << out;
    // The three lines are the validator, the stored value and the record with nil data.
    const std::string etag = Unhex(out.substr(0, a)), data = Unhex(out.substr(a + 1, b - a - 1)),
                      nil = Unhex(out.substr(b + 1));
    EtagWithHash e;
    ASSERT_FALSE(DecodeEtagWithHash({reinterpret_cast<const uint8_t*>(etag.data()), etag.size()}, e)) << out;
    EXPECT_EQ(e.ETag, "W/1");
    EXPECT_EQ(e.Hash.String(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(e.Time, At(t.sec, t.nsec));
    StorageData d;
    ASSERT_FALSE(DecodeStorageData({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, d));
    EXPECT_EQ(d.Data, (std::vector<uint8_t>{'[', '1', ',', '2', ']'}));
    EXPECT_EQ(d.Time, At(t.sec, t.nsec));
    // Data starts out filled, so the check below shows that nil clears it rather than leaving it
    // alone.
    StorageData n{std::vector<uint8_t>{1}, {}};
    ASSERT_FALSE(DecodeStorageData({reinterpret_cast<const uint8_t*>(nil.data()), nil.size()}, n));
    EXPECT_FALSE(n.Data.has_value());
  }
}

}  // namespace
}  // namespace core::cachefile
