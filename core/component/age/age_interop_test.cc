// Files encrypted by the age command decrypt to their plaintext, across the chunk
// boundaries of the payload.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/component/age/age.h"

namespace core::age {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a failed step shows up in the caller's
// checks.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, so the content is on disk before a command reads it.
void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// std::system returns a wait status, not an exit code; -1 stands for a shell that did not exit
// normally.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class AgeInterop : public ::testing::Test {
 protected:
  // The process id in the directory name keeps parallel runs apart. Without a working age-keygen
  // the assertions fail the test rather than skip it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("age-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(Shell("age-keygen -o " + (dir_ / "a.key").string() + " 2>/dev/null"), 0);
    ASSERT_EQ(Shell("age-keygen -o " + (dir_ / "b.key").string() + " 2>/dev/null"), 0);
    keyA_ = ReadAll(dir_ / "a.key");
    keyB_ = ReadAll(dir_ / "b.key");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each letter of `recipientsOf` names a key file, so "ab" adds two -r options, each filled by
  // the shell from age-keygen -y. The check is an EXPECT because a fatal assertion needs a void
  // function.
  std::string Encrypt(const std::string& plain, const std::string& recipientsOf) {
    WriteAll(dir_ / "plain", plain);
    std::string recips;
    for (char k : recipientsOf) {
      recips += " -r $(age-keygen -y " + (dir_ / (std::string(1, k) + ".key")).string() + ")";
    }
    EXPECT_EQ(Shell("age -a" + recips + " -o " + (dir_ / "out.age").string() + " " + (dir_ / "plain").string()), 0);
    return ReadAll(dir_ / "out.age");
  }

  fs::path dir_;
  std::string keyA_, keyB_;
};

// The payload is cut into 65536-byte chunks. The sizes give an empty chunk, a full one, a full one
// plus a single byte, two exactly full ones, and three full ones with 3393 bytes over.
TEST_F(AgeInterop, DecryptsEverySizeAcrossChunkBoundaries) {
  std::mt19937 rng(7);
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(131072),
                      size_t(200001)}) {
    std::string plain(size, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    std::string armored = Encrypt(plain, "a");
    ASSERT_TRUE(armored.starts_with(kArmorHeader));
    auto out = DecryptBytes(armored, std::vector<std::string>{keyA_});
    ASSERT_TRUE(out.ok()) << size << ": " << out.error().Text();
    EXPECT_EQ(*out, plain) << size;

    // The second key is well formed but was not a recipient, so the failure comes from the stanza
    // search and not from key parsing.
    auto wrong = DecryptBytes(armored, std::vector<std::string>{keyB_});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().Text(), "no identity matched any of the recipients");
  }
}

TEST_F(AgeInterop, TwoRecipientsAndDamage) {
  std::string plain(100000, 'x');
  std::string armored = Encrypt(plain, "ab");
  for (const std::string& key : {keyA_, keyB_}) {
    auto out = DecryptBytes(armored, std::vector<std::string>{key});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, plain);
  }
  // Dropping the last full armor line cuts the final chunk: nothing comes back.
  size_t end = armored.rfind("-----END");
  // The character at end - 1 is the newline closing the short last line, so searching from end - 2
  // finds the newline before that line. The text between the two found newlines is one full line,
  // 48 bytes of ciphertext. The rest is still valid armor, which leaves the payload check to
  // refuse it.
  size_t lastLine = armored.rfind('\n', end - 2);
  size_t prevLine = armored.rfind('\n', lastLine - 1);
  std::string cut = armored.substr(0, prevLine + 1) + armored.substr(lastLine + 1);
  auto out = DecryptBytes(cut, std::vector<std::string>{keyA_});
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(DecryptBytes(armored, std::vector<std::string>{}).ok());
}

}  // namespace
}  // namespace core::age
