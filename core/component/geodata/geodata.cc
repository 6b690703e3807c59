/*
 * Makes the geo data files present and valid, and turns the lists in them into matchers. An Init
 * call marks its kind as in use, takes that kind's mutex and fetches a missing or rejected file
 * through a temporary one. A Load call parses a rule's code and goes through keyed caches, so
 * rules naming the same list and attributes share one matcher. Negation wraps that matcher
 * afterwards and is not in the key. The two paths meet in Verify, which tests a file by loading a
 * matcher through the same caches.
 */
#include "core/component/geodata/geodata.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/singleflight/singleflight.h"
#include "core/component/geodata/loader.h"
#include "core/component/http/http.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/wildcard/fold.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata {
namespace {

// Held only for one copy or one assignment, so a setter does not wait for a download running under
// an Init mutex.
std::mutex gSettingsMu;
Settings gSettings;

// Set before the Init takes its lock and knows its outcome, and not reset afterwards: they stay
// true when the Init fails.
std::atomic<bool> gGeoIpInUse{false}, gGeoSiteInUse{false}, gASNInUse{false};

// Held for a whole Init, download included: a second caller of the same kind waits and then uses
// the first one's outcome, while the other kinds go on.
std::mutex gGeoSiteMu, gGeoIPMu, gASNMu;
bool gGeoSiteVerified = false, gASNVerified = false;
// The file the last successful InitGeoIP accepted. After a change of mode the value no longer fits
// the wanted file, so that file is verified again, also when switching back.
int gGeoIPState = 0;  // 0 nothing, 1 the GeoIP file, 2 the country database

// The lists are kept as their encoded entries (a third of their decoded size), whose
// records the builds read in place.
singleflight::Group<std::shared_ptr<const std::string>>& ListCache() {
  // Keyed by the lower-case list name without attributes, so cn and cn@ads work from the same
  // stored bytes.
  static singleflight::Group<std::shared_ptr<const std::string>> g(true);
  return g;
}
// Keyed by list name and cleaned attributes. Loader and matcher kind are not in the key, so
// changing those settings affects only matchers built later.
singleflight::Group<router::DomainMatcherPtr>& SiteMatcherCache() {
  static singleflight::Group<router::DomainMatcherPtr> g(true);
  return g;
}
singleflight::Group<router::IPMatcherPtr>& IPMatcherCache() {
  static singleflight::Group<router::IPMatcherPtr> g(true);
  return g;
}

std::string Trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Only ENOENT counts as missing. After another stat failure, such as a denied directory, InitFile
// goes on to verification instead of downloading at once.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error RemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", path, std::strerror(errno));
  return {};
}

// For the download check, which holds decoded Domain objects. The matcher kind is read from the
// settings at the moment of the build.
Result<router::DomainMatcherPtr> BuildSite(const std::vector<Domain>& list) {
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(list);
  return router::NewSuccinctMatcherGroup(list);
}
// Reads through views, so the encoded bytes behind the list must live until the build returns.
Result<router::DomainMatcherPtr> BuildSite(const std::vector<DomainRef>& list) {
  if (SiteMatcher() == "mph") return router::NewMphMatcherGroupOfRefs(list);
  return router::NewSuccinctMatcherGroupOfRefs(list);
}

// A read failure comes back like a failed check, so an unreadable download is rejected just as a
// malformed one is.
Error CheckFile(const std::string& path, Error (*check)(std::string_view)) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  return check(*data);
}

// Valid means here that the database opens; no lookup is made.
Error CheckMMDB(const std::string& path) {
  auto db = mmdb::Database::Open(path);
  return db ? Error{} : db.error();
}

// One data file: present (downloaded when missing), then checked once.
struct DataFile {
  std::string path, url;
  // The three Fail texts are formats with one %s for the error. invalid may hold a %s only if
  // InitFile gets invalidWithCause; a null finished means no message.
  const char *missing, *finished, *downloadFail, *invalid, *removeFail, *redownloadFail;
  FileCheck downloadCheck;
};

}  // namespace

Settings GetSettings() {
  std::lock_guard lock(gSettingsMu);
  return gSettings;
}
void SetGeodataMode(bool on) {
  std::lock_guard lock(gSettingsMu);
  gSettings.geodataMode = on;
}
bool GeodataMode() { return GetSettings().geodataMode; }
void SetLoader(const std::string& name) {
  std::lock_guard lock(gSettingsMu);
  gSettings.loader = name == "memc" ? "memconservative" : name;
}
std::string LoaderName() { return GetSettings().loader; }
void SetSiteMatcher(const std::string& kind) {
  std::lock_guard lock(gSettingsMu);
  gSettings.siteMatcher = (kind == "mph" || kind == "hybrid") ? "mph" : "succinct";
}
std::string SiteMatcher() { return GetSettings().siteMatcher; }
void SetGeoIpUrl(const std::string& url) {
  std::lock_guard lock(gSettingsMu);
  gSettings.geoIpUrl = url;
}
void SetMmdbUrl(const std::string& url) {
  std::lock_guard lock(gSettingsMu);
  gSettings.mmdbUrl = url;
}
void SetASNUrl(const std::string& url) {
  std::lock_guard lock(gSettingsMu);
  gSettings.asnUrl = url;
}
void SetGeoSiteUrl(const std::string& url) {
  std::lock_guard lock(gSettingsMu);
  gSettings.geoSiteUrl = url;
}

bool GeoIpEnable() { return gGeoIpInUse.load(); }
bool GeoSiteEnable() { return gGeoSiteInUse.load(); }
bool ASNEnable() { return gASNInUse.load(); }

// Fixed to the standard loader, whatever the settings say, because the input is bytes in memory.
// The matcher is built as well, so a list that decodes but cannot be built is rejected. Neither
// cache is touched.
Error CheckGeoSiteBytes(std::string_view data) {
  auto loader = GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  auto list = loader->LoadSiteByBytes(data, "cn");
  if (!list) return list.error();
  auto m = BuildSite(*list);
  return m ? Error{} : m.error();
}

Error CheckGeoIPBytes(std::string_view data) {
  auto loader = GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  auto list = loader->LoadIPByBytes(data, "cn");
  if (!list) return list.error();
  auto m = router::NewGeoIPMatcher(*list);
  return m ? Error{} : m.error();
}

namespace {
// The coroutine owns its url, so it does not depend on the caller's string after a suspension.
runtime::awaitable<Result<httpclient::Response>> Fetch(std::string url) {
  std::pair<Context, CancelFunc> timed = WithTimeout(Background(), std::chrono::seconds(90));
  std::vector<http::RequestOption> options{http::WithResponseLimit(kMaxGeoDownload)};
  Result<httpclient::Response> r =
      co_await http::HttpRequest(timed.first, std::move(url), "GET", http::HeaderMap{}, "", std::move(options));
  // Ends the timed context as soon as the request is over, on an error result too, instead of
  // letting it run out its 90 seconds.
  timed.second();
  co_return r;
}
}  // namespace

Error downloadToPath(const std::string& url, const std::string& path, const FileCheck& check) {
  auto resp = runtime::RunSync(Fetch(url));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return Errorf("%d %s", resp->status, resp->reason);
  // Beside the target because rename replaces a file atomically only within one file system. The
  // name is fixed for a path, so two downloads to one path must not overlap; the Init mutexes keep
  // Init calls apart.
  const std::string tmp = path + ".download";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open %s: %s", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < resp->body.size()) {
    const ssize_t n = ::write(fd, resp->body.data() + off, resp->body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too: without progress it would repeat forever.
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write %s: %s", tmp, std::strerror(e));
    }
    // A write may take less than offered: of 10 bytes a first write takes 6, off becomes 6 and the
    // next call offers the last 4.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    ::unlink(tmp.c_str());
    return Errorf("sync %s: %s", tmp, std::strerror(errno));
  }
  // An empty check skips validation, and the file is renamed as it came.
  if (check) {
    if (auto err = check(tmp)) {
      ::unlink(tmp.c_str());
      return Errorf("invalid file: %w", err);
    }
  }
  // Readers opening path see the whole old file or the whole new one, not a part.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s: %s", tmp, std::strerror(e));
  }
  return {};
}

namespace {

// The common steps of InitGeoSite, InitGeoIP (geodata mode) and InitASN.
// invalidWithCause: the invalid-file warning names the check's error.
Error InitFile(const DataFile& f, bool& verified, const std::function<Error()>& verify, bool invalidWithCause) {
  // Tested on each call, so a file deleted after its verification is fetched again. A file that is
  // present and already verified costs just this stat.
  if (Missing(f.path)) {
    log::Infoln("%s", f.missing);
    if (auto err = downloadToPath(f.url, f.path, f.downloadCheck)) return Errorf(f.downloadFail, err.Text());
    if (f.finished != nullptr) log::Infoln("%s", f.finished);
    // The download was checked before it replaced anything.
    verified = true;
  }
  if (!verified) {
    if (auto err = verify()) {
      if (invalidWithCause) {
        log::Warnln(f.invalid, err.Text());
      } else {
        log::Warnln("%s", f.invalid);
      }
      // The bad file goes before the new one is fetched. If that download fails, the path stays
      // empty and the next Init takes the missing branch.
      if (auto rm = RemoveFile(f.path)) return Errorf(f.removeFail, rm.Text());
      if (auto dl = downloadToPath(f.url, f.path, f.downloadCheck)) return Errorf(f.redownloadFail, dl.Text());
    }
    // Reached when the present file passed or a checked download replaced it. The failures above
    // return earlier and leave the flag as it was.
    verified = true;
  }
  return {};
}

}  // namespace

Error InitGeoSite() {
  gGeoSiteInUse.store(true);
  std::lock_guard lock(gGeoSiteMu);
  const Settings s = GetSettings();
  DataFile f{constant::Path().GeoSite(),
             s.geoSiteUrl,
             "Can't find GeoSite.dat, start download",
             "Download GeoSite.dat finish",
             "can't download GeoSite.dat: %s",
             "GeoSite.dat invalid, remove and download: %s",
             "can't remove invalid GeoSite.dat: %s",
             "can't download GeoSite.dat: %s",
             [](const std::string& tmp) { return CheckFile(tmp, CheckGeoSiteBytes); }};
  // Verification uses the configured loader and leaves the cn matcher cached for later rules,
  // unlike the download check.
  return InitFile(f, gGeoSiteVerified, [] { return Verify(constant::GeoSiteFileName().Load()); }, true);
}

Error InitGeoIP() {
  gGeoIpInUse.store(true);
  std::lock_guard lock(gGeoIPMu);
  const Settings s = GetSettings();
  if (s.geodataMode) {
    DataFile f{constant::Path().GeoIP(),
               s.geoIpUrl,
               "Can't find GeoIP.dat, start download",
               "Download GeoIP.dat finish",
               "can't download GeoIP.dat: %s",
               "GeoIP.dat invalid, remove and download: %s",
               "can't remove invalid GeoIP.dat: %s",
               "can't download GeoIP.dat: %s",
               [](const std::string& tmp) { return CheckFile(tmp, CheckGeoIPBytes); }};
    // InitFile works on this local flag; gGeoIPState changes only after it succeeds, so an error
    // keeps the previous state.
    bool verified = gGeoIPState == 1;
    if (auto err = InitFile(f, verified, [] { return Verify(constant::GeoIPFileName().Load()); }, true)) return err;
    gGeoIPState = 1;
    return {};
  }
  DataFile f{constant::Path().MMDB(),
             s.mmdbUrl,
             "Can't find MMDB, start download",
             nullptr,
             "can't download MMDB: %s",
             "MMDB invalid, remove and download",
             "can't remove invalid MMDB: %s",
             "can't download MMDB: %s",
             CheckMMDB};
  bool verified = gGeoIPState == 2;
  if (auto err = InitFile(f, verified, [&] { return CheckMMDB(f.path); }, false)) return err;
  gGeoIPState = 2;
  return {};
}

Error InitASN() {
  gASNInUse.store(true);
  std::lock_guard lock(gASNMu);
  const Settings s = GetSettings();
  DataFile f{constant::Path().ASN(),
             s.asnUrl,
             "Can't find ASN.mmdb, start download",
             "Download ASN.mmdb finish",
             "can't download ASN.mmdb: %s",
             "ASN invalid, remove and download",
             "can't remove invalid ASN: %s",
             "can't download ASN: %s",
             CheckMMDB};
  // The same open test serves the file already there and the download. The invalid text has no %s,
  // hence the false.
  return InitFile(f, gASNVerified, [&] { return CheckMMDB(f.path); }, false);
}

Error Verify(const std::string& name) {
  if (name == constant::GeoSiteFileName().Load()) {
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error{} : m.error();
  }
  if (name == constant::GeoIPFileName().Load()) {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error{} : m.error();
  }
  return Error::New("not support name");
}

// Every name must be among the domain's keys; values are not looked at, so ads set to false
// matches too. Names ads and cn reject a domain that has only ads, and an empty list accepts any
// domain.
bool AttributeList::Match(const Domain& d) const {
  for (const auto& name : matcher_) {
    bool any = false;
    for (const auto& a : d.attribute) {
      if (wildcard::EqualFold(a.key, name)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

bool AttributeList::Match(const DomainRef& d) const {
  for (const auto& name : matcher_) {
    if (!d.AnyAttributeKey([&](std::string_view key) { return wildcard::EqualFold(key, name); })) return false;
  }
  return true;
}

// Keeps the given order, and the result goes into the cache key: ads,cn and cn,ads are separate
// entries although they select the same records.
std::string AttributeList::String() const {
  std::string out;
  for (size_t i = 0; i < matcher_.size(); ++i) {
    if (i > 0) out += ',';
    out += matcher_[i];
  }
  return out;
}

// Blank pieces are dropped, so " ADS " and "" give just ads. Blanks alone give an empty list,
// which means no filter.
AttributeList parseAttrs(const std::vector<std::string>& texts) {
  std::vector<std::string> names;
  for (const auto& t : texts) {
    std::string s = wildcard::ToLower(Trim(t));
    if (!s.empty()) names.push_back(std::move(s));
  }
  return AttributeList(std::move(names));
}

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& code) {
  // Forms such as "!@ads" pass this test and are stopped by the check for an empty list name
  // below.
  if (code.empty() || code == "!") return Error::New("country code could not be empty");
  std::string rest = code;
  bool negate = false;
  // Only a leading ! negates, and it covers the whole selection: !cn@ads matches what the ads
  // records of cn do not.
  if (rest[0] == '!') {
    negate = true;
    rest.erase(0, 1);
  }
  const std::string lower = wildcard::ToLower(rest);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // "cn@ads@!cn" gives cn, ads and !cn. The text after the last @ is always added, so parts[0]
    // exists even without an @.
    const size_t at = lower.find('@', start);
    parts.push_back(lower.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string listName(Trim(parts[0]));
  if (listName.empty()) return Errorf("empty listname in rule: %s", lower);
  const AttributeList attrs = parseAttrs(std::vector<std::string>(parts.begin() + 1, parts.end()));
  // "CN @Ads" and "cn@ads" both become cn@ads, and "cn@" becomes plain cn.
  const std::string key = attrs.IsEmpty() ? listName : listName + "@" + attrs.String();

  auto [matcher, err, shared] = SiteMatcherCache().Do(key, [&]() -> std::pair<router::DomainMatcherPtr, Error> {
    log::Infoln("Load GeoSite rule: %s", key);
    // The records are read in place from the list's encoded entry, which the list cache
    // keeps: no string per record.
    std::vector<DomainRef> records;
    bool fresh = false;  // records holds what this call loaded
    auto [encoded, lerr, lshared] =
        ListCache().Do(listName, [&]() -> std::pair<std::shared_ptr<const std::string>, Error> {
          auto loader = GetGeoDataLoader(LoaderName());
          if (!loader) return {nullptr, loader.error()};
          auto e = loader->LoadGeoSiteEntry(listName);
          if (!e) return {nullptr, e.error()};
          // These are views into the entry's bytes. Moving the pointer below leaves the bytes
          // where they are, so the views stay valid.
          records = std::move(e->records);
          fresh = true;
          return {std::move(e->bytes), Error{}};
        });
    if (lerr) {
      // A kept error would answer later calls as well; once forgotten, the next call tries the
      // file again.
      if (!lshared) ListCache().Forget(listName);
      return {nullptr, lerr};
    }
    // The bytes came from the cache or another caller's load, so this call makes its own views.
    // encoded keeps the bytes alive through the build.
    if (!fresh) {
      if (auto derr = UnmarshalDomainRefs(*encoded, records)) return {nullptr, derr};
    }
    Result<router::DomainMatcherPtr> built = Error::New("unbuilt");
    if (!attrs.IsEmpty()) {
      std::vector<DomainRef> kept;
      for (const auto& d : records) {
        if (attrs.Match(d)) kept.push_back(d);
      }
      // Only a warning: the build goes on with the empty selection.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
      built = BuildSite(kept);
    } else {
      // Reached by codes like "cn@", whose attributes clean down to nothing; the whole list is
      // used.
      if (lower.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lower);
      built = BuildSite(records);
    }
    // The views are dropped with the build: their memory goes back to the system now,
    // not at the next load.
    std::vector<DomainRef>().swap(records);
    ::malloc_trim(0);
    if (!built) return {nullptr, built.error()};
    return {*built, Error{}};
  });
  if (err) {
    if (!shared) SiteMatcherCache().Forget(key);
    return err;
  }
  // Wrapped per call and not cached, so the cached matcher stays the positive one that rules
  // without ! need.
  if (negate) return router::NewNotDomainMatcherGroup(matcher);
  return matcher;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(const std::string& code) {
  if (code.empty()) return Error::New("country code could not be empty");
  std::string rest = code;
  bool negate = false;
  if (rest[0] == '!') {
    negate = true;
    rest.erase(0, 1);
  }
  const std::string lower = wildcard::ToLower(rest);
  // The lambda runs only when no result is kept for this name, so the log line marks a load, not
  // each rule.
  auto [matcher, err, shared] = IPMatcherCache().Do(lower, [&]() -> std::pair<router::IPMatcherPtr, Error> {
    log::Infoln("Load GeoIP rule: %s", lower);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return {nullptr, loader.error()};
    auto l = loader->LoadGeoIP(lower);
    if (!l) return {nullptr, l.error()};
    auto m = router::NewGeoIPMatcher(*l);
    if (!m) return {nullptr, m.error()};
    return {*m, Error{}};
  });
  if (err) {
    if (!shared) {
      IPMatcherCache().Forget(lower);
      log::Warnln("Load GeoIP rule: %s", lower);
    }
    return err;
  }
  if (negate) return router::NewNotIpMatcherGroup(matcher);
  return matcher;
}

void ClearGeoSiteCache() {
  // Both caches go: with the encoded list kept, a new matcher would still be built from the old
  // data.
  ListCache().Reset();
  SiteMatcherCache().Reset();
}
// GeoIP lists are not cached in encoded form, so the matchers are all there is to drop.
void ClearGeoIPCache() { IPMatcherCache().Reset(); }

}  // namespace core::geodata
