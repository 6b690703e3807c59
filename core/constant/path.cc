/*
 * Turns start-up facts into a home folder and answers path questions about it. The rules at the
 * top clean, join and compare paths purely as text, and the record's methods are built on them.
 * The safe-path check resolves its input against the home folder, then tests whether a relative
 * path from a permitted folder stays inside it. The geo getters list the home folder and keep file
 * names in process-wide slots, so one lookup can change what a later one returns.
 */
#include "core/constant/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/common/format/format.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/utils.h"

namespace core::constant {

namespace pathrules {

// Elements sit on a stack of views into p, and ".." pops one. For "../a/.." it pushes "..", pushes
// "a", then pops "a", leaving "..".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // An unmatched ".." stays in a relative path, where its target is unknown, but is dropped in
      // a rooted one, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Walks both cleaned paths one element at a time until they differ. For "/a/b" and "/a/c" it stops
// at "b" against "c" with b0 and t0 at 3, so the result is ".." plus "/c".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto fail = [&] {
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return fail();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // The loop is sure to end here, because equal texts and rooted-relative mixes were handled
    // above. Comparing whole elements keeps "/a/bc" from counting as inside "/a/b".
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Undoing a ".." in the base would need the name of the folder it left, which the text does not
  // hold.
  if (base.compare(b0, bi - b0, "..") == 0) return fail();
  // Base elements remain, so climb once for the first and once more per slash: "/a/b/c" against
  // "/a" leaves "b/c" and gives "../..".
  if (b0 != bl) {
    const size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

// Cleaning leaves ".." only at the front of a relative path, so testing the start is enough.
// Requiring the slash keeps a name such as "..x" local.
bool IsLocal(std::string_view p) {
  if (IsAbs(p) || p.empty()) return false;
  const std::string c = Clean(p);
  return !(c == ".." || c.starts_with("../"));
}

std::vector<std::string> SplitSafePaths(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t a = 0, b = cur.size();
    while (a < b && isSpace(cur[a])) ++a;
    while (b > a && isSpace(cur[b - 1])) --b;
    if (b > a) out.push_back(cur.substr(a, b - a));
    cur.clear();
  };
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace pathrules

namespace {

bool ParseBoolTrue(const std::optional<std::string>& v) {
  if (!v) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), *v) != std::end(kTrue);
}

// Scans the home folder for the first non-folder entry (in byte order of names)
// matching one of names ignoring case. Returns nullopt when the folder cannot be
// listed, or "" when nothing matches.
std::optional<std::string> FindEntry(const std::string& dir, std::initializer_list<std::string_view> names) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, bool>> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // This is the status of the entry itself, so a symbolic link to a folder does not count as a
    // folder.
    const bool isDir = it->symlink_status(sec).type() == std::filesystem::file_type::directory;
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. Entry order beats the
  // order of names: "GEOIP.DB" wins over "country.mmdb" because upper-case letters sort first.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    if (isDir) continue;
    for (auto want : names) {
      if (utils::EqualFoldASCII(name, want)) return name;
    }
  }
  return std::string();
}

// A folder that cannot be listed gives "". A match is remembered and joined to home; a miss uses
// the fallback or, without one, the remembered name, and leaves the slot alone.
std::string GeoGetter(const std::string& home, std::initializer_list<std::string_view> names, SharedText& remembered,
                      std::optional<std::string_view> fallback) {
  auto found = FindEntry(home, names);
  if (!found) return std::string();
  if (!found->empty()) {
    remembered.Store(*found);
    return pathrules::Join({home, *found});
  }
  const std::string fb = fallback ? std::string(*fallback) : remembered.Load();
  return pathrules::Join({home, fb});
}

}  // namespace

SharedText& GeoIPFileName() {
  static SharedText t("GeoIP.dat");
  return t;
}
SharedText& GeoSiteFileName() {
  static SharedText t("GeoSite.dat");
  return t;
}
SharedText& ASNFileName() {
  static SharedText t("ASN.mmdb");
  return t;
}
SharedText& BundleFileName() {
  static SharedText t("BundleKVX.7z");
  return t;
}

// The base is initialised before the members, so the message is formatted while path and safePaths
// still hold their values.
ErrNotSafePath::ErrNotSafePath(std::string path, std::vector<std::string> safePaths)
    : ErrorDetail(Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", path,
                          safePaths),
                  {}),
      Path(std::move(path)),
      SafePaths(std::move(safePaths)) {}

PathRecord::PathRecord(const PathEnvironment& env) {
  std::string base = env.userHome.empty() ? env.workingDir : env.userHome;
  allowUnsafePath_ = ParseBoolTrue(env.lookupEnv("SKIP_SAFE_PATH_CHECK"));
  std::string home = pathrules::Join({base, ".config", "pendrel"});
  struct stat st;
  // Any stat failure, not only a missing folder, turns to XDG_CONFIG_HOME. If that is set but
  // empty, Join skips it and the home becomes the relative "pendrel".
  if (::stat(home.c_str(), &st) != 0) {
    if (auto xdg = env.lookupEnv("XDG_CONFIG_HOME")) home = pathrules::Join({*xdg, "pendrel"});
  }
  homeDir_.Store(std::move(home));
  if (auto sp = env.lookupEnv("SAFE_PATHS")) safePaths_ = pathrules::SplitSafePaths(*sp);
}

std::string PathRecord::Cache() const { return pathrules::Join({HomeDir(), "cache.db"}); }

std::string PathRecord::GetAssetLocation(std::string_view file) const { return pathrules::Join({HomeDir(), file}); }

std::string PathRecord::Resolve(std::string_view path) const {
  if (pathrules::IsAbs(path)) return std::string(path);
  return pathrules::Join({HomeDir(), path});
}

std::vector<std::string> PathRecord::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safePaths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safePaths_.begin(), safePaths_.end());
  return out;
}

// With home "/h", the path "/h/a/../b" is "b" relative to it and passes, while "/hx" is "../hx"
// and fails. The folder itself gives "." and passes.
bool PathRecord::IsSafePath(std::string_view path) const {
  if (allowUnsafePath_) return true;
  const std::string resolved = Resolve(path);
  for (const auto& folder : SafePaths()) {
    auto rel = pathrules::Rel(folder, resolved);
    if (rel.ok() && pathrules::IsLocal(*rel)) return true;
  }
  return false;
}

Error PathRecord::ErrNotSafePath(std::string_view path) const {
  return MakeError<constant::ErrNotSafePath>(std::string(path), SafePaths());
}

std::string PathRecord::GetPathByHash(std::string_view folder, std::string_view text) const {
  return pathrules::Join({HomeDir(), folder, utils::MakeHash(text).String()});
}

std::string PathRecord::MMDB() const {
  // Uses the same remembered slot as GeoIP, so a database found here replaces the name stored
  // there.
  return GeoGetter(HomeDir(), {"Country.mmdb", "geoip.db", "geoip.quorldb"}, GeoIPFileName(), "geoip.quorldb");
}
std::string PathRecord::GeoIP() const { return GeoGetter(HomeDir(), {"GeoIP.dat"}, GeoIPFileName(), "GeoIP.dat"); }
std::string PathRecord::GeoSite() const {
  return GeoGetter(HomeDir(), {"GeoSite.dat"}, GeoSiteFileName(), "GeoSite.dat");
}
std::string PathRecord::ASN() const { return GeoGetter(HomeDir(), {"ASN.mmdb"}, ASNFileName(), std::nullopt); }
std::string PathRecord::BundleKVX() const {
  return GeoGetter(HomeDir(), {"BundleKVX.7z"}, BundleFileName(), std::nullopt);
}

namespace {

PathEnvironment ProcessEnvironment() {
  PathEnvironment env;
  if (const char* h = std::getenv("HOME"); h != nullptr) env.userHome = h;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) env.workingDir = cwd.string();
  // An unset variable is nullopt and an empty one is "", a difference the choice of home folder
  // depends on.
  env.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return env;
}

// Built when the program starts, like every package-level fact: later changes to
// the environment do not move the home folder.
[[maybe_unused]] PathRecord& kStartupPath = Path();

}  // namespace

PathRecord& Path() {
  static PathRecord record(ProcessEnvironment());
  return record;
}

}  // namespace core::constant
