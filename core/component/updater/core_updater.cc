/*
 * Replaces the executable at a given path with the latest published build of its channel. Update
 * does the run under one mutex: it reads the version text, derives the package name from it,
 * downloads the package, checks its digest and, where a key is set, the signature over the digest
 * file, unpacks it into a folder and swaps it in by rename. The package stays in memory from
 * download to unpacking, so the bytes checked are the bytes unpacked. Once the download stage
 * begins, success and failure leave through the same cleanup of the update folder.
 */
#include "core/component/updater/core_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/common/httpclient/client.h"
#include "core/component/updater/archive.h"
#include "core/component/updater/fetch.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#ifndef CORE_RELEASE_BASE_URL
// Update appends file names directly, so the value must end in a slash; it must also be https, or
// Update refuses it.
#define CORE_RELEASE_BASE_URL "https://github.com/gorsel-quorl/pendrel/releases/latest/download/"
#endif
#ifndef CORE_ALPHA_BASE_URL
#define CORE_ALPHA_BASE_URL "https://github.com/gorsel-quorl/pendrel/releases/download/Prerelease-Alpha/"
#endif
#ifndef CORE_RELEASE_PUBLIC_KEY
#define CORE_RELEASE_PUBLIC_KEY ""
#endif

namespace core::component::updater {
namespace pr = constant::pathrules;

namespace {

constexpr size_t kMaxSmallFile = 4096;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of digits gives one byte: 1f is 1 * 16 + 15 = 31. Empty input decodes to an empty
// string, not nullopt, so callers check the length themselves.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Gives the 32 raw bytes, not hex, to match what ParseDigestFile returns.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error Sys(std::string_view op, const std::string& path, int e) { return Errorf("%s %s: %s", op, path, std::strerror(e)); }

// Errors are ignored: Update calls this even when the folder was never made. A subfolder would
// survive unlink and keep the folder in place.
void RemoveFolder(const std::string& path) {
  std::error_code ec;
  (void)ec;
  // The update folder holds plain files only (the package and the executable).
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((path + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  if (fd < 0) return Sys("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int e = errno;
      ::close(fd);
      return Sys("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  // Forces the content to disk before the caller renames the file into place; otherwise a crash
  // could leave the new name on an empty or short file.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Sys("sync", path, e);
  }
  if (::close(fd) != 0) return Sys("close", path, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Sys("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Sys("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each read, so memory use can pass the limit by at most one buffer of 65536
    // bytes.
    if (out.size() > limit) {
      ::close(fd);
      return Errorf("%s is larger than %d bytes", path, limit);
    }
  }
  ::close(fd);
  return out;
}

bool IsHTTPS(std::string_view url) { return Lower(url.substr(0, 8)) == "https://"; }

}  // namespace

CoreUpdaterSettings BuildSettings(std::string currentVersion) {
  CoreUpdaterSettings s;
  s.currentVersion = std::move(currentVersion);
  s.releaseBaseURL = CORE_RELEASE_BASE_URL;
  s.alphaBaseURL = CORE_ALPHA_BASE_URL;
  s.publicKeyHex = CORE_RELEASE_PUBLIC_KEY;
#if defined(__x86_64__)
  s.arch = "amd64";
#elif defined(__aarch64__)
  s.arch = "arm64";
#elif defined(__i386__)
  s.arch = "386";
#else
  s.arch = "unknown";
#endif
  return s;
}

// The result goes into a URL and a file name, so the character list leaves out slash, percent,
// question mark and blanks. Only trailing newlines are dropped: text ending in a carriage return
// is refused.
Result<std::string> ParseVersionText(std::string_view body) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty() || body.size() > 64) return Errorf("invalid version text %q", body.substr(0, 64));
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return Errorf("invalid version text %q", body);
  }
  return std::string(body);
}

namespace {
// Gives nullopt for anything but dot-separated numbers with an optional v in front: v1.20 gives
// {1, 20}, while 1..2, 1.2-rc1 and an empty string give nullopt.
std::optional<std::vector<uint64_t>> NumericVersion(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::vector<uint64_t> parts;
  uint64_t cur = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (digits == 0) return std::nullopt;
      parts.push_back(cur);
      cur = 0;
      digits = 0;
      continue;
    }
    // At most nine digits are taken, so cur stays at or below 999999999 and cannot overflow.
    if (v[i] < '0' || v[i] > '9' || ++digits > 9) return std::nullopt;
    cur = cur * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  return parts;
}
}  // namespace

std::optional<bool> IsNewerVersion(std::string_view latest, std::string_view current) {
  auto l = NumericVersion(latest), c = NumericVersion(current);
  if (!l || !c) return std::nullopt;
  const size_t n = std::max(l->size(), c->size());
  // Padding makes 1.2 equal to 1.2.0. The vectors then compare number by number, so 1.10.0 is
  // newer than 1.9.3, which a text comparison would get wrong.
  l->resize(n, 0);
  c->resize(n, 0);
  return *l > *c;
}

// Accepts one line as sha256sum prints it, 64 hex digits, blanks, an optional * and the file name,
// or the digits alone. Returns the decoded 32 bytes.
Result<std::string> ParseDigestFile(std::string_view body, std::string_view packageName) {
  if (body.size() > kMaxSmallFile) return Error::New("digest file too large");
  const size_t nl = body.find('\n');
  std::string_view line = body.substr(0, nl);
  if (nl != std::string_view::npos) {
    for (char c : body.substr(nl + 1)) {
      if (c != '\n' && c != '\r' && c != ' ') return Error::New("digest file holds more than one line");
    }
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 64) return Error::New("malformed digest file");
  auto digest = DecodeHex(line.substr(0, 64));
  if (!digest) return Error::New("malformed digest file");
  std::string_view rest = line.substr(64);
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != '\t') return Error::New("malformed digest file");
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == '*') rest.remove_prefix(1);
    // Ties the digest to this version's package name, so that a digest published for another
    // package is refused; a missing name is accepted.
    if (!rest.empty() && rest != packageName) return Errorf("digest file names %q, not %q", rest, packageName);
  }
  return *digest;
}

// Takes the raw forms: a 32-byte key written as 64 hex digits and a 64-byte binary signature.
// Returns an empty Error only on a match.
Error VerifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature) {
  auto key = DecodeHex(publicKeyHex);
  if (!key || key->size() != 32) return Error::New("invalid release public key");
  if (signature.size() != 64) return Error::New("invalid signature length");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (pkey == nullptr) return Error::New("invalid release public key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL offers it only through
  // the one-shot EVP_DigestVerify.
  int ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
               ? EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size())
               : 0;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // EVP_DigestVerify may also return a negative value on error, so the test is for 1 and not for
  // non-zero.
  return ok == 1 ? Error{} : Error::New("signature mismatch");
}

Error CoreUpdater::Update(const std::string& currentExePath, const std::string& channel, bool force) {
  // Held for the whole run, downloads included, since two runs would share the same update folder,
  // staged file and backup.
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::stat(currentExePath.c_str(), &info) != 0) {
    return Errorf("check currentExePath %q: %w", currentExePath, Sys("stat", currentExePath, errno));
  }
  // The new file takes over the permission bits; set-user-ID, set-group-ID and sticky bits are
  // left behind.
  const unsigned mode = info.st_mode & 0777;

  const std::string ch = Lower(channel);
  // The names alpha and release win. For other text the current version decides: with an empty
  // channel, alpha-12ab picks alpha and v1.2.3 picks release.
  const bool alpha = ch == "alpha" || (ch != "release" && settings_.currentVersion.rfind("alpha", 0) == 0);
  const std::string& base = alpha ? settings_.alphaBaseURL : settings_.releaseBaseURL;
  if (!IsHTTPS(base)) return Errorf("get latest version: %w", Errorf("channel URL %q is not https", base));
  ca::Option trust;
  trust.ZeroTrust = true;
  if (settings_.trust) trust = *settings_.trust;

  auto versionBody = Fetch(base + "version.txt", std::chrono::seconds(5), kMaxSmallFile, trust);
  if (!versionBody) return Errorf("get latest version: %w", versionBody.error());
  auto latest = ParseVersionText(versionBody->body);
  if (!latest) return Errorf("get latest version: %w", latest.error());
  log::Infoln("current version %s, latest version %s", settings_.currentVersion, *latest);
  if (!force) {
    if (*latest == settings_.currentVersion) {
      return Errorf("update error: already using latest version %s", settings_.currentVersion);
    }
    // Versions that are not plain numbers give nullopt and go on to the download, so a differing
    // alpha-12ab is installed without an order check; force skips both tests.
    if (auto newer = IsNewerVersion(*latest, settings_.currentVersion); newer && !*newer) {
      return Errorf("update error: latest version %s is not newer than %s", *latest, settings_.currentVersion);
    }
  }

  const std::string baseName = Sprintf("pendrel-%s-%s-%s", settings_.os, settings_.arch, settings_.level);
  const std::string packageName = baseName + "-" + *latest + ".gz";
  const std::string packageURL = base + packageName;
  const std::string workDir = Dir(currentExePath);
  const std::string backupDir = pr::Join({workDir, "quorl-backup"});
  const std::string updateDir = pr::Join({workDir, "quorl-update"});
  const std::string packagePath = pr::Join({updateDir, packageName});
  const std::string newExe = pr::Join({updateDir, baseName});
  const std::string backupExe = pr::Join({backupDir, Base(currentExePath)});

  bool madeUpdateDir = false;
  // Runs as a lambda so that each early return still reaches RemoveFolder and the final log line.
  Error err = [&]() -> Error {
    log::Infoln("updater: updating using url: %s", packageURL);
    log::Infoln("updateExeName: %s", baseName);
    // Download.
    std::string package;
    {
      auto got = Fetch(packageURL, std::chrono::seconds(90), kMaxPackage + 1, trust);
      if (!got) {
        if (As<httpclient::TooLargeError>(got.error()) != nullptr) {
          return Errorf("downloading: %w", Errorf("attempted to read more than %d bytes", kMaxPackage));
        }
        return Errorf("downloading: %w", Errorf("http request failed: %w", got.error()));
      }
      log::Debugln("updateDir %s", updateDir);
      if (::mkdir(updateDir.c_str(), 0755) != 0) {
        return Errorf("downloading: %w", Errorf("mkdir error: %w", Sys("mkdir", updateDir, errno)));
      }
      madeUpdateDir = true;
      log::Debugln("updater: reading http body");
      if (got->body.size() >= kMaxPackage) {
        return Errorf("downloading: %w", Errorf("attempted to read more than %d bytes", kMaxPackage));
      }
      log::Debugln("updater: saving package to file %s", packagePath);
      if (Error e = WriteFile(packagePath, got->body, 0644, O_EXCL)) return Errorf("downloading: %w", e);
      log::Debugln("updater: downloaded package to file %s", packagePath);
      package = std::move(got->body);
    }
    // Verification: the published digest, and its signature where the build names a key.
    {
      auto digestBody = Fetch(packageURL + ".sha256", std::chrono::seconds(30), kMaxSmallFile, trust);
      if (!digestBody) return Errorf("verifying: %w", digestBody.error());
      // Without this an error page would be parsed as a digest and reported as malformed.
      if (digestBody->status < 200 || digestBody->status > 299) {
        return Errorf("verifying: %w", Errorf("digest file: %d status", digestBody->status));
      }
      auto digest = ParseDigestFile(digestBody->body, packageName);
      if (!digest) return Errorf("verifying: %w", digest.error());
      // Both sides are raw bytes. This must come before unpacking, so that a damaged package is
      // never decompressed.
      if (Sha256(package) != *digest) return Errorf("verifying: %w", Error::New("package digest mismatch"));
      if (!settings_.publicKeyHex.empty()) {
        auto sig = Fetch(packageURL + ".sha256.sig", std::chrono::seconds(30), kMaxSmallFile, trust);
        if (!sig) return Errorf("verifying: %w", sig.error());
        if (sig->status < 200 || sig->status > 299) return Errorf("verifying: %w", Errorf("signature file: %d status", sig->status));
        // The signature covers the digest file's exact bytes, so the body is passed untrimmed; the
        // package is covered through the digest compared above.
        if (Error e = VerifyEd25519(settings_.publicKeyHex, digestBody->body, sig->body)) return Errorf("verifying: %w", e);
      }
    }
    // Unpacking.
    log::Infoln("updater: unpacking package");
    ::unlink(packagePath.c_str());
    Result<std::string> unpacked = Error::New("unknown package extension");
    if (packageName.ends_with(".gz")) {
      unpacked = UnpackGzip(package, updateDir, packageName.substr(0, packageName.size() - 3), mode, kMaxExecutable);
      if (!unpacked) return Errorf("unpacking: %w", Errorf(".gz unpack failed: %w", unpacked.error()));
    } else if (packageName.ends_with(".zip")) {
      unpacked = UnpackZipFirst(package, updateDir, mode, kMaxExecutable);
      if (!unpacked) return Errorf("unpacking: %w", Errorf(".zip unpack failed: %w", unpacked.error()));
    } else {
      return Errorf("unpacking: %w", unpacked.error());
    }
    package.clear();
    auto content = ReadFile(newExe, kMaxExecutable);
    if (!content) return Errorf("replacing: %w", content.error());
    // The new file is written beside the target first, so that the target is never
    // partly written.
    const std::string staged = currentExePath + ".new";
    ::unlink(staged.c_str());
    // The staged file gets its final mode and is synced here, ahead of the backup, so a failed
    // write leaves the current executable untouched.
    if (Error e = WriteFile(staged, *content, mode, O_EXCL)) {
      ::unlink(staged.c_str());
      return Errorf("replacing: %w", e);
    }
    // Back up.
    log::Infoln("updater: backing up current ExecFile:%s to %s", currentExePath, backupExe);
    ::mkdir(backupDir.c_str(), 0755);
    // Linux allows a running executable to be renamed, while opening it for writing would fail. An
    // earlier backup of the same name is replaced, so one is kept.
    if (::rename(currentExePath.c_str(), backupExe.c_str()) != 0) {
      const int e = errno;
      ::unlink(staged.c_str());
      return Errorf("backuping: %w", Errorf("rename %s %s: %s", currentExePath, backupExe, std::strerror(e)));
    }
    // Replace; a failure puts the backup back.
    if (::rename(staged.c_str(), currentExePath.c_str()) != 0) {
      // errno is read before the two rollback calls, which could overwrite it.
      const int e = errno;
      ::unlink(staged.c_str());
      ::rename(backupExe.c_str(), currentExePath.c_str());
      return Errorf("replacing: %w", Errorf("rename %s %s: %s", staged, currentExePath, std::strerror(e)));
    }
    log::Infoln("updater: copy: %s to %s", newExe, currentExePath);
    return {};
  }();
  (void)madeUpdateDir;
  RemoveFolder(updateDir);
  if (err) {
    log::Errorln("updater: failed: %v", err);
  } else {
    log::Infoln("updater: finished");
  }
  return err;
}

}  // namespace core::component::updater
