/*
 * Exercises the path rules, the choice of home folder, the safe-path check and the geo file
 * lookup. The record tests build their own records from a made-up environment, with throwaway
 * folders where the disk matters. The process-wide record is fixed when the program starts, so the
 * start-up test launches this same binary again with a chosen environment and compares the lines
 * that a reporting test prints there. The geo test changes names shared by the whole process and
 * puts them back at the end.
 */
#include "core/constant/path.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/common/format/format.h"

extern char** environ;

namespace core::constant {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test and deletes it with its contents when the test's scope ends,
// also after a failed assertion.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pathtest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and returns that
    // same buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void File(const std::string& rel) {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // getter lists the folder.
    std::ofstream(path_ + "/" + rel) << "x";
  }
  void Dir(const std::string& rel) { fs::create_directories(path_ + "/" + rel); }

 private:
  std::string path_;
};

// The lookup owns its copy of vars, so the environment stays usable after this function returns. A
// missing key gives nullopt, while a key mapped to "" counts as set. The working folder matters
// only when home is empty.
PathEnvironment Env(std::string home, std::map<std::string, std::string> vars, std::string cwd = "/work") {
  PathEnvironment e;
  e.userHome = std::move(home);
  e.workingDir = std::move(cwd);
  e.lookupEnv = [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return e;
}

// The last Clean case treats "a\b" as one element, so the following ".." removes all of it and
// leaves "c". In the Rel table, base "../a" against "b" must fail because the climb would have to
// pass through an unnamed folder.
TEST(PathRulesTest, CleanJoinRelLocal) {
  struct C {
    std::string_view in, want;
  };
  for (const C& c : std::initializer_list<C>{{"", "."},
                                             {"a//b/./c/", "a/b/c"},
                                             {"/../a", "/a"},
                                             {"a/../..", ".."},
                                             {"../a/..", ".."},
                                             {"/a/b/../../..", "/"},
                                             {"a\\b/../c", "c"}}) {
    EXPECT_EQ(pathrules::Clean(c.in), c.want) << c.in;
  }
  EXPECT_EQ(pathrules::Join({"/home/ann", ".config", "pendrel"}), "/home/ann/.config/pendrel");
  EXPECT_EQ(pathrules::Join({"", "pendrel"}), "pendrel");
  EXPECT_EQ(pathrules::Join({"", ""}), "");
  // Backslashes are ordinary characters in slash-joining.
  EXPECT_EQ(pathrules::Join({"C:\\Users\\ann", ".config", "pendrel"}), "C:\\Users\\ann/.config/pendrel");

  struct R {
    std::string_view base, targ, want;  // want "" = error
  };
  for (const R& r : std::initializer_list<R>{{"/a/b", "/a/b/c/d", "c/d"},
                                             {"/a/b", "/a/b", "."},
                                             {"/a/b", "/a/c", "../c"},
                                             {"/a/b/c", "/a", "../.."},
                                             {"/a", "b", ""},
                                             {"a", "/b", ""},
                                             {"../a", "b", ""},
                                             {"pendrel", "pendrel/x", "x"},
                                             {"/", "/x", "x"}}) {
    auto got = pathrules::Rel(r.base, r.targ);
    if (r.want.empty()) {
      EXPECT_FALSE(got.ok()) << r.base << " " << r.targ;
    } else {
      // ASSERT leaves the test at once, so the result is not dereferenced when it holds an error.
      ASSERT_TRUE(got.ok()) << r.base << " " << r.targ << ": " << got.error().Text();
      EXPECT_EQ(*got, r.want);
    }
  }
  EXPECT_TRUE(pathrules::IsLocal("."));
  EXPECT_TRUE(pathrules::IsLocal("a/../b"));
  EXPECT_TRUE(pathrules::IsLocal("..x"));
  EXPECT_FALSE(pathrules::IsLocal(""));
  EXPECT_FALSE(pathrules::IsLocal("/a"));
  // Cleans to "../b", which climbs out although the path begins with an ordinary name.
  EXPECT_FALSE(pathrules::IsLocal("a/../../b"));
}

TEST(PathRulesTest, SplitSafePaths) {
  // The pieces are " ", "  /srv/one", "" and "/srv/two "; trimming empties the first, and both
  // empty ones are dropped.
  EXPECT_EQ(pathrules::SplitSafePaths(" ;  /srv/one;;/srv/two "), (std::vector<std::string>{"/srv/one", "/srv/two"}));
  EXPECT_EQ(pathrules::SplitSafePaths("\"/a;b\";/c"), (std::vector<std::string>{"/a;b", "/c"}));
  EXPECT_EQ(pathrules::SplitSafePaths(""), std::vector<std::string>{});
}

TEST(PathRecordTest, HomeFolderAtStart) {
  TempDir t;
  // The folder under the user's home is used when it exists, whatever XDG_CONFIG_HOME says.
  t.Dir(".config/pendrel");
  EXPECT_EQ(PathRecord(Env(t.path(), {{"XDG_CONFIG_HOME", "/xdg"}})).HomeDir(), t.path() + "/.config/pendrel");
  TempDir empty;
  // The temporary folder has no .config/pendrel, so the stat fails and the variable is used;
  // joining also collapses its trailing slash.
  EXPECT_EQ(PathRecord(Env(empty.path(), {{"XDG_CONFIG_HOME", "/xdg/"}})).HomeDir(), "/xdg/pendrel");
  // Set but empty still counts as set, which gives a relative home instead of the folder under the
  // user's home.
  EXPECT_EQ(PathRecord(Env(empty.path(), {{"XDG_CONFIG_HOME", ""}})).HomeDir(), "pendrel");
  EXPECT_EQ(PathRecord(Env(empty.path(), {})).HomeDir(), empty.path() + "/.config/pendrel");
  // Without a user home, the working folder stands in.
  EXPECT_EQ(PathRecord(Env("", {}, "/nonexistent-cwd")).HomeDir(), "/nonexistent-cwd/.config/pendrel");

  PathRecord r(Env("/h", {}));
  EXPECT_EQ(r.Config(), "config.yaml");
  EXPECT_EQ(r.Cache(), "/h/.config/pendrel/cache.db");
  EXPECT_EQ(r.GetAssetLocation("a/../b.txt"), "/h/.config/pendrel/b.txt");
  // The last element is the MD5 digest of "abc" in hexadecimal.
  EXPECT_EQ(r.GetPathByHash("rules", "abc"), "/h/.config/pendrel/rules/900150983cd24fb0d6963f7d28e17f72");
  // The home text is stored exactly as given and is cleaned only when something is joined to it.
  // An absolute path skips the join, so Resolve returns it with its ".." intact.
  r.SetHomeDir("rel//dir");
  EXPECT_EQ(r.HomeDir(), "rel//dir");
  EXPECT_EQ(r.Resolve("x"), "rel/dir/x");
  EXPECT_EQ(r.Resolve("/abs/../x"), "/abs/../x");
}

TEST(PathRecordTest, SkipSafePathCheckValues) {
  for (std::string_view v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(PathRecord(Env("/h", {{"SKIP_SAFE_PATH_CHECK", std::string(v)}})).IsSafePath("/etc/passwd")) << v;
  }
  // Matching is exact, so "tRUE" is refused along with words such as "yes". The path lies outside
  // the home folder, so only the switch could let it through.
  for (std::string_view v : {"yes", "on", "2", "", "tRUE", "0", "false"}) {
    EXPECT_FALSE(PathRecord(Env("/h", {{"SKIP_SAFE_PATH_CHECK", std::string(v)}})).IsSafePath("/etc/passwd")) << v;
  }
}

TEST(PathRecordTest, IsSafePath) {
  PathRecord r(Env("/h", {{"SAFE_PATHS", "/srv/data; /opt/x/"}}));
  ASSERT_EQ(r.HomeDir(), "/h/.config/pendrel");
  // The trailing slash of "/opt/x/" is kept in the list; it does no harm to the comparison, since
  // Rel cleans its base.
  EXPECT_EQ(r.SafePaths(), (std::vector<std::string>{"/h/.config/pendrel", "/srv/data", "/opt/x/"}));
  struct C {
    std::string_view path;
    bool safe;
  };
  // "sub/../../other" resolves to "/h/.config/other", which is "../other" from the home folder and
  // so refused. "/srv/data/../secret" is absolute and reaches Rel uncleaned, where it becomes
  // "/srv/secret".
  for (const C& c : std::initializer_list<C>{
           {"sub/file.txt", true},
           {"/h/.config/pendrel", true},
           {"/h/.config/pendrel/", true},
           {".", true},
           {"/srv/data/file", true},
           {"/opt/x/y/z", true},
           {"../other", false},
           {"sub/../../other", false},
           {"/h/.config/pendrelx/file", false},  // a sibling sharing the prefix
           {"/srv/database", false},
           {"/H/.config/pendrel/file", false},  // comparison is case-sensitive
           {"/etc/passwd", false},
           {"/srv/data/../secret", false},
       }) {
    EXPECT_EQ(r.IsSafePath(c.path), c.safe) << c.path;
  }
  // A relative home folder: relative paths resolve under it and pass.
  PathRecord rel(Env("/h", {}));
  // "x/y" resolves to "pendrel/x/y" and is "x/y" relative to the home. A rooted path has no
  // relative form from a relative home, so Rel fails and the check refuses it.
  rel.SetHomeDir("pendrel");
  EXPECT_TRUE(rel.IsSafePath("x/y"));
  EXPECT_FALSE(rel.IsSafePath("/pendrel/x"));

  Error e = r.ErrNotSafePath("/etc/passwd");
  EXPECT_EQ(e.Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: "
            "[/h/.config/pendrel /srv/data /opt/x/]");
  // Recovers the typed detail from the general error, so callers can read the path and folders
  // without parsing the message.
  auto* d = As<ErrNotSafePath>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Path, "/etc/passwd");
  EXPECT_EQ(d->SafePaths.size(), 3u);
  EXPECT_EQ(PathRecord(Env("/h", {})).ErrNotSafePath("/x").Text(),
            "path is not subpath of home directory or SAFE_PATHS: /x \n allowed paths: [/h/.config/pendrel]");
}

// The steps depend on their order, because each find changes a remembered name that later
// expectations read.
TEST(PathRecordTest, GeoFiles) {
  TempDir t;
  PathRecord r(Env("/h", {}));
  r.SetHomeDir(t.path() + "/missing");
  // Every getter gives the empty text when the folder does not exist.
  EXPECT_EQ(r.GeoIP(), "");
  EXPECT_EQ(r.GeoSite(), "");
  EXPECT_EQ(r.MMDB(), "");
  EXPECT_EQ(r.ASN(), "");
  EXPECT_EQ(r.BundleKVX(), "");

  r.SetHomeDir(t.path());
  const std::string home = t.path();
  // The folder is still empty, so these answers come from the starting names and the fallback, not
  // from files.
  EXPECT_EQ(r.ASN(), home + "/ASN.mmdb");
  EXPECT_EQ(r.BundleKVX(), home + "/BundleKVX.7z");
  EXPECT_EQ(r.GeoSite(), home + "/GeoSite.dat");
  t.Dir("GeoIP.dat");  // a folder of that name is skipped
  // The result equals the folder's own path, but it comes from the fallback name.
  EXPECT_EQ(r.GeoIP(), home + "/GeoIP.dat");
  t.File("geosite.DAT");
  EXPECT_EQ(r.GeoSite(), home + "/geosite.DAT");
  EXPECT_EQ(GeoSiteFileName().Load(), "geosite.DAT");
  t.File("geoip.db");
  t.File("Country.mmdb");
  // "Country.mmdb" sorts before "geoip.db" in byte order, so it wins. The find lands in the GeoIP
  // slot, as the next line checks.
  EXPECT_EQ(r.MMDB(), home + "/Country.mmdb");
  EXPECT_EQ(GeoIPFileName().Load(), "Country.mmdb");
  t.File("asn.MMDB");
  EXPECT_EQ(r.ASN(), home + "/asn.MMDB");
  fs::remove(home + "/asn.MMDB");
  // Not found now: the last remembered name.
  EXPECT_EQ(r.ASN(), home + "/asn.MMDB");
  // Differs from the folder "GeoIP.dat" only in case, so this step needs a case-sensitive file
  // system.
  t.File("geoip.DAT");
  EXPECT_EQ(r.GeoIP(), home + "/geoip.DAT");
  EXPECT_EQ(GeoIPFileName().Load(), "geoip.DAT");
  // The slots outlive this test, so the starting names are restored for whatever runs next in the
  // process. The bundle slot was never written, because no bundle file was created.
  GeoIPFileName().Store("GeoIP.dat");
  GeoSiteFileName().Store("GeoSite.dat");
  ASNFileName().Store("ASN.mmdb");
}

// Runs this test binary again with the given environment and only the named
// test, and returns its standard output.
std::string RunChild(const std::vector<std::string>& env) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, and the child drops the read end it
  // has no use for.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=PathChildProcess.Report"};
  std::vector<char*> argv, envp;
  // These pointers refer into the strings of args, and those below into envCopy, so neither vector
  // may change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  // Marks the child, so the reporting test runs there instead of skipping. The child gets only the
  // listed variables and inherits none from this process.
  envCopy.push_back("PATH_TEST_CHILD=1");
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only once no write end is open, which is why the parent closed its own first.
  // Draining before waitpid also keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Keep only our report lines.
  std::string report;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // Drops the test framework's own lines and the seven characters of the "REPORT " prefix.
    if (line.starts_with("REPORT ")) report += line.substr(7) + "\n";
    pos = end + 1;
  }
  return report;
}

TEST(PathChildProcess, Report) {
  if (std::getenv("PATH_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of the start-up tests";
  const auto& p = Path();
  std::string safe;
  for (auto& s : p.SafePaths()) safe += "|" + s;
  std::printf("REPORT home=%s\nREPORT unsafe=%d\nREPORT safe=%s\n", p.HomeDir().c_str(), p.AllowUnsafePath() ? 1 : 0,
              safe.c_str());
  // The environment is read once: changing it now moves nothing.
  ::setenv("SAFE_PATHS", "/late", 1);
  ::setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
  // Should repeat the values from start-up: a count that includes the home folder, then the
  // switch.
  std::printf("REPORT later=%zu,%d\n", Path().SafePaths().size(), Path().AllowUnsafePath() ? 1 : 0);
  std::fflush(stdout);
}

// " /a ; ;/b" yields two folders, which with the home folder make the 3 in "later=3,1". The
// existing .config/pendrel makes XDG_CONFIG_HOME irrelevant in this first run.
TEST(PathStartupTest, EnvironmentReadOnceAtStart) {
  TempDir t;
  t.Dir(".config/pendrel");
  EXPECT_EQ(RunChild({"HOME=" + t.path(), "XDG_CONFIG_HOME=/ignored", "SAFE_PATHS= /a ; ;/b", "SKIP_SAFE_PATH_CHECK=T"}),
            "home=" + t.path() + "/.config/pendrel\nunsafe=1\nsafe=|" + t.path() +
                "/.config/pendrel|/a|/b\nlater=3,1\n");
  TempDir bare;
  // No .config/pendrel exists here, so the variable decides the home. "yes" is not an accepted
  // true word, so the switch stays 0, and the late changes leave "later=1,0".
  EXPECT_EQ(RunChild({"HOME=" + bare.path(), "XDG_CONFIG_HOME=/cfg", "SKIP_SAFE_PATH_CHECK=yes"}),
            "home=/cfg/pendrel\nunsafe=0\nsafe=|/cfg/pendrel\nlater=1,0\n");
  EXPECT_EQ(RunChild({"HOME=" + bare.path(), "XDG_CONFIG_HOME="}), "home=pendrel\nunsafe=0\nsafe=|pendrel\nlater=1,0\n");
}

}  // namespace
}  // namespace core::constant
