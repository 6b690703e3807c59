#include "core/common/crypto/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace core::crypto {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The published test-vector input: bytes 0, 1, ..., 250 repeated.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// b3sum's hex output for the file's contents with the given flags.
std::string B3sum(const std::string& flags, std::span<const uint8_t> input) {
  const std::string path = testing::TempDir() + "/blake3_input";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = "b3sum --no-names " + flags + " < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string Ours(Blake3 h, std::span<const uint8_t> input, size_t outLen) {
  h.Update(input);
  std::vector<uint8_t> out(outLen);
  h.Finalize(out);
  return Hex(out);
}

TEST(Blake3Test, KnownAnswers) {
  EXPECT_EQ(Hex(Blake3Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Ours(Blake3::DeriveKey(Bytes(kContext)), Pattern(1024), 32),
            "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706");
}

// The official vector inputs, each hashed in all three modes with 131 bytes of
// output, equal what Debian's b3sum prints for them; the input is also fed in
// uneven pieces so the chunk and block boundaries fall inside an update.
TEST(Blake3Test, EqualsB3sum) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const std::string keyFile = testing::TempDir() + "/blake3_key";
  for (size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121, 6144, 6145,
                     7168, 7169, 8192, 8193, 16384, 31744, 102400}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> in = Pattern(len);
    const std::string plain = Ours(Blake3(), in, 131);
    EXPECT_EQ(plain, B3sum("-l 131", in));
    const auto key = std::span<const uint8_t, 32>(Bytes(kKey).data(), 32);
    // b3sum reads the key from standard input and the message from a file.
    const std::string path = testing::TempDir() + "/blake3_msg";
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    EXPECT_EQ(Ours(Blake3::Keyed(key), in, 131), B3sum("--keyed -l 131 " + path, Bytes(kKey)));
    EXPECT_EQ(Ours(Blake3::DeriveKey(Bytes(kContext)), in, 131),
              B3sum("--derive-key '" + std::string(kContext) + "' -l 131", in));

    Blake3 pieces;
    for (size_t off = 0, step = 1; off < in.size(); off += step, step = step * 3 + 1) {
      pieces.Update(std::span(in).subspan(off, std::min(step, in.size() - off)));
    }
    std::vector<uint8_t> out(131);
    pieces.Finalize(out);
    EXPECT_EQ(Hex(out), plain);
  }
}

// The 2022 session subkey: derive_key over the PSK followed by the salt.
TEST(Blake3Test, SessionSubkeyEqualsB3sum) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::vector<uint8_t> material(64);
  for (size_t i = 0; i < material.size(); i++) material[i] = static_cast<uint8_t>(i * 37 + 5);
  for (size_t size : {16, 32}) {
    std::vector<uint8_t> m(material.begin(), material.begin() + 2 * static_cast<long>(size));
    std::vector<uint8_t> out(size);
    Blake3DeriveKey(Bytes("shadowsocks 2022 session subkey"), m, out);
    EXPECT_EQ(Hex(out), B3sum("--derive-key 'shadowsocks 2022 session subkey' -l " + std::to_string(size), m));
  }
}

}  // namespace
}  // namespace core::crypto
