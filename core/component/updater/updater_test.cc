// The dashboard and core updaters: archives unpacked inside their folder only, the
// dashboard served by nginx replacing the old one, and core packages over https with
// the test CA checked against their digest (and signature) before anything is replaced.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/component/ca/catest/catest.h"
#include "core/component/updater/archive.h"
#include "core/component/updater/core_updater.h"
#include "core/component/updater/ui.h"
#include "core/constant/path.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"

namespace core::component::updater {
namespace {
namespace fs = std::filesystem;

// What an archive entry is written as; the two link kinds let the tests offer links that
// extraction must not create.
enum class Kind { File, Dir, Symlink, Hardlink };
// One entry of a test archive. The defaults make a name alone an empty regular file; link is read
// for the two link kinds and content for plain files.
struct Entry {
  Entry(std::string n, std::string c = "", Kind k = Kind::File, std::string l = "")
      : name(std::move(n)), content(std::move(c)), kind(k), link(std::move(l)) {}
  std::string name;
  std::string content;
  Kind kind;
  std::string link;
};

// The write callback of libarchive: out is the string given to archive_write_open. Returning n
// reports the whole block as consumed; a smaller count would mean a partial write.
la_ssize_t Append(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Builds the archive in memory, so a test can serve or unpack hostile names without such files
// ever existing on disk. Format and filter have to be set before the archive is opened.
std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A last block of 1 byte means no padding, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // Stored as 0777 so that the 0644 and 0755 expected after unpacking must come from the
    // extraction, not from the archive.
    archive_entry_set_perm(en, e.kind == Kind::Dir ? 0777 : 0777);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case Kind::Hardlink:
        // A hard link is a regular entry that carries a link target; it gets no size and no data
        // here.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
    }
    archive_write_header(a, en);
    if (e.kind == Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes what is still buffered through Append, so out is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch folder removed at the end of the scope; the error_code overload keeps the destructor
// from throwing over a failed removal.
struct TempTree {
  fs::path root = catest::TempDir("ui-upd");
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST(Extract, Kinds) {
  // The explicit length matters for byte strings holding a zero: without it the gzip sample below
  // would end after three bytes.
  EXPECT_EQ(DetectKind(std::string("PK\x03\x04", 4)), ArchiveKind::Zip);
  EXPECT_EQ(DetectKind(std::string("\x1f\x8b\x08\x00", 4)), ArchiveKind::TarGz);
  // One byte short of the zip sample above: a truncated signature must not count as a match.
  EXPECT_EQ(DetectKind("PK\x03"), ArchiveKind::Unknown);
  EXPECT_EQ(DetectKind("\x1f\x8b"), ArchiveKind::Unknown);
  EXPECT_EQ(DetectKind("<html>404</html>"), ArchiveKind::Unknown);
  TempTree t;
  // A body too short to identify and a typical error page must both give the same message.
  for (std::string body : {std::string("abc"), std::string("<html>Not Found</html>")}) {
    Error e = Extract(body, t.root.string());
    EXPECT_EQ(e.Text(), "unknown or unsupported file type");
  }
}

TEST(Extract, InDest) {
  struct Case {
    const char* target;
    // "/dx" shares the text prefix "/d" without lying inside it, so a plain prefix comparison
    // would fail here. "/d/../d/x" shows that dot segments are resolved before the comparison.
    bool inside;
  } cases[] = {{"/d", true},     {"/d/a/b", true}, {"/d/../d/x", true}, {"/dx", false},
               {"/d/../e", false}, {"/", false},     {"/d/..", false}};
  for (const auto& c : cases) EXPECT_EQ(inDest(c.target, "/d"), c.inside) << c.target;
}

// Each archive kind: the files land with 0644, folders 0755; what climbs out fails and
// writes nothing outside; links of either kind are never created.
TEST(Extract, BothFormats) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    TempTree t;
    const fs::path dest = t.root / "out";
    fs::create_directories(dest);
    // Besides ordinary entries this holds a name starting with "/", which must land under dest,
    // and links to a file outside it.
    const std::string good = MakeArchive(zip, {{"site/", "", Kind::Dir},
                                               {"site/index.html", "<p>new</p>"},
                                               {"/rooted.txt", "r"},
                                               {"site/link", "", Kind::Symlink, "/etc/passwd"},
                                               {"site/hard", "", Kind::Hardlink, "/etc/passwd"}});
    // The message operand is evaluated only when the assertion fails; it then unpacks again into
    // another folder to obtain the error text.
    ASSERT_FALSE(Extract(good, dest.string())) << Extract(good, (t.root / "again").string()).Text();
    EXPECT_EQ(ReadAll(dest / "site/index.html"), "<p>new</p>");
    EXPECT_EQ(ReadAll(dest / "rooted.txt"), "r");
    // symlink_status looks at the link itself; a following check would report on /etc/passwd
    // instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "site/link")));
    if (zip) {
      // Zip has no hard links: the entry is an empty file of its own.
      EXPECT_EQ(fs::hard_link_count(dest / "site/hard"), 1u);
      EXPECT_EQ(fs::file_size(dest / "site/hard"), 0u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "site/hard")));
    }
    EXPECT_EQ(fs::status(dest / "site/index.html").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(fs::status(dest / "site").permissions() & fs::perms::all, fs::perms(0755));

    const fs::path dest2 = t.root / "out2";
    fs::create_directories(dest2);
    // The harmless entry comes first, so the refusal happens in the middle of an unpacking and not
    // at its start.
    const std::string evil = MakeArchive(zip, {{"ok.txt", "x"}, {"../evil", "pwned"}});
    Error e = Extract(evil, dest2.string());
    // The message carries the resolved path: "../evil" under out2 becomes evil beside it.
    EXPECT_EQ(e.Text(), "invalid file path: " + (t.root / "evil").string());
    EXPECT_FALSE(fs::exists(t.root / "evil"));
  }
}

TEST(Extract, Caps) {
  TempTree t;
  ExtractLimits small;
  // 1 << 20 is 1048576, the number in the expected message; the 2 MiB entry is twice that.
  small.maxBytes = 1 << 20;
  small.maxEntries = 3;
  // A zip bomb in small: 2 MiB of zeros compress to a few KiB.
  const std::string bomb = MakeArchive(true, {{"zeros", std::string(2 << 20, '\0')}});
  // Shows that the archive itself is far below the byte cap, so the refusal must come from
  // counting the unpacked output.
  EXPECT_LT(bomb.size(), 64u << 10);
  fs::create_directories(t.root / "a");
  EXPECT_EQ(Extract(bomb, (t.root / "a").string(), small).Text(), "unpacked content exceeds 1048576 bytes");
  fs::create_directories(t.root / "b");
  // Four entries against a cap of three, one byte each, so the byte cap can't be what stops it.
  const std::string many = MakeArchive(false, {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
  EXPECT_EQ(Extract(many, (t.root / "b").string(), small).Text(), "archive has more than 3 entries");
}

// When the source holds a single folder, its content is moved rather than the folder:
// src/dist/index.html arrives as dst/index.html, not dst/dist/index.html. Archives that wrap a
// site in one top folder rely on this.
TEST(Extract, MoveDirSingleRoot) {
  TempTree t;
  fs::create_directories(t.root / "src/dist/js");
  std::ofstream(t.root / "src/dist/index.html") << "i";
  std::ofstream(t.root / "src/dist/js/app.js") << "a";
  fs::create_directories(t.root / "dst");
  ASSERT_FALSE(moveDir((t.root / "src").string(), (t.root / "dst").string()));
  EXPECT_EQ(ReadAll(t.root / "dst/index.html"), "i");
  EXPECT_EQ(ReadAll(t.root / "dst/js/app.js"), "a");
}

// A home folder for the test's life and nginx serving html/.
class UIUpdaterTest : public ::testing::Test {
 protected:
  // Skipping here also skips the test body, so machines without nginx report a skip and not a
  // failure.
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    port_ = web_.NewPort();
    ASSERT_TRUE(web_.Start("server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + web_.Path("html") +
                           "; }\n"));
  }
  std::string URL(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }
  void Serve(const std::string& file, const std::string& body) const { web_.WriteFile("html/" + file, body); }

  // Declared before the server, hence destroyed after it.
  catest::TempHome home_{"ui-home"};
  testsupport::Nginx web_;
  uint16_t port_ = 0;
};

TEST_F(UIUpdaterTest, InstallsAndReplaces) {
  // The zip wraps its page in one top folder, while the tarball has two top-level names; both must
  // end with index.html directly in the dashboard folder.
  Serve("ui.zip", MakeArchive(true, {{"dash-gh-pages/", "", Kind::Dir}, {"dash-gh-pages/index.html", "zip page"}}));
  Serve("ui.tgz", MakeArchive(false, {{"index.html", "tgz page"}, {"assets/a.css", "css"}}));
  Serve("notfound.html", "<html><body>404 Not Found</body></html>");
  auto u = NewUiUpdater("ui", URL("ui.zip"), "");
  EXPECT_TRUE(u->AutoDownload());
  // The relative name "ui" is resolved against the temporary home.
  EXPECT_EQ(u->Path(), home_.path() + "/ui");
  u->AutoDownloadUI();
  EXPECT_EQ(ReadAll(home_.path() + "/ui/index.html"), "zip page");
  // A non-empty folder is left alone by the apply's download.
  auto logs = testsupport::CaptureLogs([&] { NewUiUpdater("ui", URL("ui.tgz"), "")->AutoDownloadUI(); });
  EXPECT_NE(std::find(logs.begin(), logs.end(), "UI already exists, skip downloading"), logs.end());
  EXPECT_EQ(ReadAll(home_.path() + "/ui/index.html"), "zip page");
  // The route's download replaces it.
  ASSERT_FALSE(NewUiUpdater("ui", URL("ui.tgz"), "")->DownloadUI());
  // The zip's page had the same name, so reading the new text shows that it was replaced.
  EXPECT_EQ(ReadAll(home_.path() + "/ui/index.html"), "tgz page");
  EXPECT_EQ(ReadAll(home_.path() + "/ui/assets/a.css"), "css");
  // An error page, an escaping entry and a bomb fail before the old dashboard goes.
  Serve("evil.tgz", MakeArchive(false, {{"index.html", "evil"}, {"../../evil", "x"}}));
  Serve("bomb.zip", MakeArchive(true, {{"zeros", std::string(2 << 20, '\0')}}));
  EXPECT_EQ(NewUiUpdater("ui", URL("notfound.html"), "")->DownloadUI().Text(),
            "can't extract compressed file: unknown or unsupported file type");
  Error evil = NewUiUpdater("ui", URL("evil.tgz"), "")->DownloadUI();
  // Only part of the text is checked, because the path in it contains the random name of the
  // temporary folder.
  EXPECT_NE(evil.Text().find("invalid file path: "), std::string::npos) << evil.Text();
  auto bombUpdater = NewUiUpdater("ui", URL("bomb.zip"), "");
  // The limit belongs to this one updater, so the 2 MiB of zeros can trip it without touching the
  // defaults.
  bombUpdater->limits.maxBytes = 1 << 20;
  EXPECT_EQ(bombUpdater->DownloadUI().Text(), "can't extract compressed file: unpacked content exceeds 1048576 bytes");
  // Still the tarball's page after three failed downloads: extraction errors return before the
  // target is emptied.
  EXPECT_EQ(ReadAll(home_.path() + "/ui/index.html"), "tgz page");
  // The unpacking folder lies directly in home, so "../../evil" would have landed beside the home
  // folder.
  EXPECT_FALSE(fs::exists(fs::path(home_.path()).parent_path() / "evil"));
  // No temporary folder stays behind.
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find("downloadUI.tmp"), std::string::npos) << e.path();
  }
}

TEST_F(UIUpdaterTest, HomeFolderRefusedBeforeDownload) {
  Serve("ui.zip", MakeArchive(true, {{"index.html", "x"}}));
  std::ofstream(home_.path() + "/config.yaml") << "keep";
  // Three spellings of a dangerous target: home itself, "." which resolves to it, and its parent,
  // which would take home along when emptied.
  for (const std::string& ui : {home_.path(), std::string("."), fs::path(home_.path()).parent_path().string()}) {
    Error e = NewUiUpdater(ui, URL("ui.zip"), "")->DownloadUI();
    EXPECT_NE(e.Text().find("holds the home folder"), std::string::npos) << ui << ": " << e.Text();
  }
  EXPECT_EQ(ReadAll(home_.path() + "/config.yaml"), "keep");
  // The archive was available, yet no request was logged: the folder check precedes the fetch.
  EXPECT_EQ(web_.AccessLog(0).size(), 0u);
  // Without external-ui and external-ui-name the apply never downloads.
  auto plain = NewUiUpdater("", URL("ui.zip"), "");
  EXPECT_FALSE(plain->AutoDownload());
  EXPECT_EQ(plain->Path(), home_.path() + "/ui");
}

// ---- the core updater ----

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from becoming negative indexes. For 0xa1 the loop
  // appends d[10] and then d[1], giving "a1".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Computes the digest directly with OpenSSL, so the published value doesn't depend on the updater
// under test.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), n));
}

// Gives back the status from std::system; the callers treat 0 as success.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// gzip's own output, which keeps the file's name in its header as releases do.
std::string Gzip(const std::string& name, const std::string& content) {
  const fs::path dir = catest::TempDir("gz");
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // gzip reads it.
  std::ofstream(dir / name, std::ios::binary) << content;
  const std::string out = (dir / "out.gz").string();
  // Running inside the folder lets gzip be given the bare name. -N stores that name in the header
  // and -c leaves the input file alone.
  EXPECT_EQ(Sh("cd " + dir.string() + " && gzip -N -c " + name + " > " + out), 0);
  std::string gz = ReadAll(out);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return gz;
}


// Publishes packages on a local server and gives each test a dummy executable to update. The tests
// pick a build's trust through Settings, set the served files with Publish, and may spoil them
// before calling Update.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    ca_ = catest::MakeCA("updater test CA");
    catest::LeafOptions lo;
    lo.dnsNames = {"localhost"};
    // The base URLs use the address and not a host name, so the certificate has to list the IP for
    // the TLS check to pass.
    lo.ips = {"127.0.0.1"};
    auto leaf = catest::MakeLeaf(&ca_, "127.0.0.1", lo);
    web_.WriteFile("cert.pem", leaf.CertPEM());
    web_.WriteFile("key.pem", leaf.KeyPEM());
    httpsPort_ = web_.NewPort();
    httpPort_ = web_.NewPort();
    fs::create_directories(web_.dir() / "html/rel");
    // Both servers share one root, so the http case differs from the others in its scheme alone
    // and not in what is served.
    ASSERT_TRUE(web_.Start("server { listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl; ssl_certificate " +
                           web_.Path("cert.pem") + "; ssl_certificate_key " + web_.Path("key.pem") + "; root " +
                           web_.Path("html") + "; }\nserver { listen 127.0.0.1:" + std::to_string(httpPort_) +
                           "; root " + web_.Path("html") + "; }\n"));
    // A dummy executable in a folder of its own.
    dir_ = catest::TempDir("core-upd");
    exe_ = dir_ + "/core";
    std::ofstream(exe_) << "#!/bin/sh\necho old\n";
    // Executable from the start, as a running core would be; the success test later expects 0755
    // on the replacement.
    fs::permissions(exe_, fs::perms(0755));
    // An Ed25519 release key made by openssl.
    ASSERT_EQ(Sh("openssl genpkey -algorithm ed25519 -out " + dir_ + "/../upd-key.pem 2>/dev/null"), 0);
    keyPath_ = dir_ + "/../upd-key.pem";
    ASSERT_EQ(Sh("openssl pkey -in " + keyPath_ + " -pubout -outform DER -out " + keyPath_ + ".der 2>/dev/null"), 0);
    const std::string der = ReadAll(keyPath_ + ".der");
    ASSERT_GE(der.size(), 32u);
    // The DER form of an Ed25519 public key is a fixed 12-byte prefix followed by the raw key, so
    // the last 32 bytes are the key that the settings expect.
    keyHex_ = Hex(std::string_view(der).substr(der.size() - 32));
  }
  // Runs after a skipped or failed SetUp as well, hence the checks for empty paths. The key files
  // lie beside dir_ and not in it, so removing the folder doesn't take them along.
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (!keyPath_.empty()) {
      fs::remove(keyPath_, ec);
      fs::remove(keyPath_ + ".der", ec);
    }
  }

  CoreUpdaterSettings Settings(bool https = true, bool signedKey = false) const {
    CoreUpdaterSettings s;
    s.currentVersion = "1.10.0";
    s.arch = "amd64";
    s.releaseBaseURL = (https ? "https://127.0.0.1:" + std::to_string(httpsPort_)
                              : "http://127.0.0.1:" + std::to_string(httpPort_)) +
                       "/rel/";
    // Both channels point to the same place, so the tests get the same files whichever one they
    // name.
    s.alphaBaseURL = s.releaseBaseURL;
    ca::Option trust;
    // The test CA isn't among the system's roots, so without this pool the https downloads would
    // fail.
    trust.Roots = ca::CertPool::New();
    trust.Roots->AppendCertsFromPEM(ca_.CertPEM());
    s.trust = trust;
    // Left empty otherwise, which makes a build that checks digests alone.
    if (signedKey) s.publicKeyHex = keyHex_;
    return s;
  }

  // Publishes version, package, digest and signature; hooks may spoil any of them.
  void Publish(const std::string& version, const std::string& exe, bool sign = true) {
    const std::string name = "pendrel-linux-amd64-v1-" + version + ".gz";
    // The two line feeds make each update pass through the trimming of the version text.
    web_.WriteFile("html/rel/version.txt", version + "\n\n");
    const std::string pkg = Gzip("pendrel-linux-amd64-v1", exe);
    web_.WriteFile("html/rel/" + name, pkg);
    // The layout sha256sum prints: digest, two spaces, file name. The name must match the package
    // asked for.
    web_.WriteFile("html/rel/" + name + ".sha256", Sha256Hex(pkg) + "  " + name + "\n");
    if (sign) {
      // The signature covers the bytes of the digest file, not the package; the package is bound
      // to the key through its digest. The digest file must therefore be written first.
      ASSERT_EQ(Sh("openssl pkeyutl -sign -rawin -inkey " + keyPath_ + " -in " + web_.Path("html/rel/" + name + ".sha256") +
                   " -out " + web_.Path("html/rel/" + name + ".sha256.sig")),
                0);
    }
    package_ = name;
  }

  // A refused update must keep the executable's content and leave no working folder beside it.
  void ExpectUnchanged() const {
    EXPECT_EQ(ReadAll(exe_), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(dir_ + "/quorl-update"));
  }

  catest::Issued ca_;
  testsupport::Nginx web_;
  uint16_t httpsPort_ = 0, httpPort_ = 0;
  std::string dir_, exe_, keyPath_, keyHex_, package_;
};

TEST_F(CoreUpdaterTest, ReplacesWithBackup) {
  Publish("1.10.1", "#!/bin/sh\necho new\n");
  // One publication serves both builds: the signature is simply there for the one that has a key.
  for (bool signedBuild : {false, true}) {
    SCOPED_TRACE(signedBuild ? "signed" : "digest only");
    // Puts the old text back, since the first round installed the new one. Truncating keeps the
    // file's mode. The second round also starts with the first round's backup folder already
    // present.
    std::ofstream(exe_, std::ios::trunc) << "#!/bin/sh\necho old\n";
    CoreUpdater u(Settings(true, signedBuild));
    ASSERT_FALSE(u.Update(exe_, "", false));
    EXPECT_EQ(ReadAll(exe_), "#!/bin/sh\necho new\n");
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(ReadAll(dir_ + "/quorl-backup/core"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(dir_ + "/quorl-update"));
  }
}

TEST_F(CoreUpdaterTest, RefusalsLeaveTheFileAsItWas) {
  const std::string name = "pendrel-linux-amd64-v1-1.10.1.gz";
  // One refusal: spoil damages the freshly published state, and the rest sets up the build and the
  // call. The wanted prefix names the stage that failed, so a refusal for another reason doesn't
  // pass.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool https, signedBuild, force;
    std::string want;  // a prefix of the error
  };
  // The lambdas capture by reference and run later in the loop, so name has to outlive the table.
  // In the version cases spoil publishes again, which rewrites version.txt. For the failed rename
  // a plain file takes the place of the backup folder.
  std::vector<Case> cases = {
      {"tampered package", [&] { web_.WriteFile("html/rel/" + name, Gzip("pendrel-linux-amd64-v1", "evil")); }, true,
       false, false, "verifying: package digest mismatch"},
      {"bad signature", [&] { web_.WriteFile("html/rel/" + name + ".sha256.sig", std::string(64, 'x')); }, true, true,
       false, "verifying: signature mismatch"},
      {"missing signature", [&] { fs::remove(web_.dir() / ("html/rel/" + name + ".sha256.sig")); }, true, true, false,
       "verifying: signature file: 404 status"},
      {"older without force", [&] { Publish("1.9.0", "x"); }, true, false, false,
       "update error: latest version 1.9.0 is not newer than 1.10.0"},
      {"same without force", [&] { Publish("1.10.0", "x"); }, true, false, false,
       "update error: already using latest version 1.10.0"},
      {"32 MiB", [&] { web_.WriteFile("html/rel/" + name, std::string(32u << 20, 'z')); }, true, false, false,
       "downloading: attempted to read more than 33554432 bytes"},
      {"failed rename", [&] { std::ofstream(dir_ + "/quorl-backup") << "a file"; }, true, false, false, "backuping: "},
      {"http base URL", [] {}, false, false, false, "get latest version: channel URL "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Publishing anew rewrites version, package, digest and signature, which undoes the previous
    // case's damage. It has to come before spoil.
    Publish("1.10.1", "#!/bin/sh\necho new\n");
    std::error_code ec;
    // The failed rename case leaves a plain file at this path, which would make later updates fail
    // for the wrong reason.
    fs::remove_all(dir_ + "/quorl-backup", ec);
    c.spoil();
    CoreUpdater u(Settings(c.https, c.signedBuild));
    Error e = u.Update(exe_, "release", c.force);
    // Comparing a prefix leaves out details that vary, such as ports, paths and system error
    // texts.
    EXPECT_EQ(e.Text().substr(0, c.want.size()), c.want) << e.Text();
    ExpectUnchanged();
  }
  // Forced, the same version is installed again.
  Publish("1.10.0", "#!/bin/sh\necho same\n");
  CoreUpdater u(Settings());
  ASSERT_FALSE(u.Update(exe_, "", true));
  // Version 1.10.0 is also the current one, so the new content shows that force passes the check
  // which refused it above.
  EXPECT_EQ(ReadAll(exe_), "#!/bin/sh\necho same\n");
}

TEST(CoreUpdaterReaders, VersionAndDigest) {
  EXPECT_EQ(*ParseVersionText("1.10.1\n\n"), "1.10.1");
  EXPECT_FALSE(ParseVersionText("<html>\n"));
  // Nothing is left once the line feed is trimmed, and an empty version is refused.
  EXPECT_FALSE(ParseVersionText("\n"));
  EXPECT_EQ(IsNewerVersion("1.10.1", "1.10.0"), std::optional<bool>(true));
  // Compared as text, "1.9.0" would sort after "1.10.0"; as numbers, 9 is below 10.
  EXPECT_EQ(IsNewerVersion("1.9.0", "1.10.0"), std::optional<bool>(false));
  // Two parts against three, with a leading "v", can still be compared: the answer is "not newer",
  // not "unknown".
  EXPECT_EQ(IsNewerVersion("v1.10", "1.10.0"), std::optional<bool>(false));
  // A name that isn't numeric gives no answer at all, which callers must keep apart from false.
  EXPECT_EQ(IsNewerVersion("alpha-1a2b", "1.10.0"), std::nullopt);
  const std::string hex(64, 'a');
  // The 64 hexadecimal digits come back decoded, two to a byte.
  EXPECT_EQ(ParseDigestFile(hex + "\n", "p.gz")->size(), 32u);
  EXPECT_TRUE(ParseDigestFile(hex + " *p.gz\n", "p.gz"));
  EXPECT_FALSE(ParseDigestFile(hex + "  q.gz\n", "p.gz"));
  EXPECT_FALSE(ParseDigestFile(std::string(63, 'a'), "p.gz"));
  // Text right after the digits, with no space between, isn't taken for a file name.
  EXPECT_FALSE(ParseDigestFile(hex + "x", "p.gz"));
  // A second line is refused even though the first alone would be valid, so a list of digests
  // can't be mistaken for a single one.
  EXPECT_FALSE(ParseDigestFile(hex + "\n" + hex + "  other\n", "p.gz"));
}

}  // namespace
}  // namespace core::component::updater
