// The home folder and the files the core keeps in it. One process-wide record,
// fixed at start from the user's home folder and the environment
// (SKIP_SAFE_PATH_CHECK, XDG_CONFIG_HOME, SAFE_PATHS), later pointed at the
// folder the desktop application chooses. It resolves relative paths, finds the
// geo databases whatever their capitalisation, and decides whether a path from
// configuration or the control interfaces may be used (the safe-path check).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::constant {

// A text that tasks may read while another replaces it.
class SharedText {
 public:
  explicit SharedText(std::string v = {}) : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard l(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The remembered geo file names ("GeoIP.dat", "GeoSite.dat", "ASN.mmdb",
// "BundleKVX.7z" at start), updated when a getter finds a file.
SharedText& GeoIPFileName();
SharedText& GeoSiteFileName();
SharedText& ASNFileName();
SharedText& BundleFileName();

// The error of a refused path.
struct ErrNotSafePath : ErrorDetail {
  ErrNotSafePath(std::string path, std::vector<std::string> safePaths);
  std::string Path;
  std::vector<std::string> SafePaths;
};

// What start-up reads from the process: the user's home folder (empty when
// unknown), the working folder, and the environment.
struct PathEnvironment {
  std::string userHome;
  std::string workingDir;
  std::function<std::optional<std::string>(const std::string&)> lookupEnv;
};

class PathRecord {
 public:
  // Builds the record by the start-up rules from the given environment.
  explicit PathRecord(const PathEnvironment& env);

  std::string HomeDir() const { return homeDir_.Load(); }
  // "config.yaml", not joined to the folder.
  std::string Config() const { return configFile_; }
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view file) const;
  // An absolute path unchanged; otherwise joined to the home folder.
  std::string Resolve(std::string_view path) const;
  // The home folder first, then the SAFE_PATHS folders in order.
  std::vector<std::string> SafePaths() const;
  bool IsSafePath(std::string_view path) const;
  bool AllowUnsafePath() const { return allowUnsafePath_; }
  // The refusal for path (callers pass the resolved path).
  Error ErrNotSafePath(std::string_view path) const;
  // The home folder joined with folder and the MD5 of text in hexadecimal.
  std::string GetPathByHash(std::string_view folder, std::string_view text) const;

  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleKVX() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

  // Replaces the home folder with the text as given (no cleaning, no check).
  void SetHomeDir(std::string folder) { homeDir_.Store(std::move(folder)); }

 private:
  SharedText homeDir_;
  std::string configFile_ = "config.yaml";
  bool allowUnsafePath_ = false;
  std::vector<std::string> safePaths_;
};

// The process-wide record, built once at start from the real environment.
PathRecord& Path();

// Path rules (forward slashes, as on Linux).
namespace pathrules {
// Go-style lexical cleaning: "." for the empty path, duplicate slashes collapsed,
// "." removed, ".." folding the element before it.
std::string Clean(std::string_view p);
// Non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
bool IsAbs(std::string_view p);
// The path of targ relative to base, or an error when there is none.
Result<std::string> Rel(std::string_view base, std::string_view targ);
// Not empty, not absolute, and not climbing out with "..".
bool IsLocal(std::string_view p);
// SAFE_PATHS: split at semicolons outside double quotes, quotes removed, pieces
// trimmed, empty pieces dropped.
std::vector<std::string> SplitSafePaths(std::string_view list);
}  // namespace pathrules

}  // namespace core::constant
