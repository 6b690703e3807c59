// The front of the geo data: the settings the configuration applies, the checks that
// make a data file or database present and valid before the first rule uses it
// (downloading it when missing or broken), and the cached matchers that every rule
// naming one list shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/component/geodata/router.h"

namespace core::geodata {

struct Settings {
  bool geodataMode = false;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;
};
// A consistent copy of all settings (never torn by a concurrent apply).
Settings GetSettings();
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" stands for "memconservative"; any other text is kept.
void SetLoader(const std::string& name);
std::string LoaderName();
// "mph" and "hybrid" select "mph"; anything else "succinct".
void SetSiteMatcher(const std::string& kind);
std::string SiteMatcher();
void SetGeoIpUrl(const std::string& url);
void SetMmdbUrl(const std::string& url);
void SetASNUrl(const std::string& url);
void SetGeoSiteUrl(const std::string& url);

// In use since an Init call.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

Error InitGeoSite();
Error InitGeoIP();
Error InitASN();
// The GeoSite or GeoIP file is valid when its list cn loads ("not support name" else).
Error Verify(const std::string& name);

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& code);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(const std::string& code);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// The attribute selection of a GeoSite code ("cn@ads@!cn" is not a negation: names only).
class AttributeList {
 public:
  explicit AttributeList(std::vector<std::string> names = {}) : matcher_(std::move(names)) {}
  bool IsEmpty() const { return matcher_.empty(); }
  bool Match(const Domain& d) const;
  bool Match(const DomainRef& d) const;
  std::string String() const;

 private:
  std::vector<std::string> matcher_;
};
AttributeList parseAttrs(const std::vector<std::string>& texts);

// Checks the bytes of a downloaded file before it replaces the old one.
using FileCheck = std::function<Error(const std::string& tmpPath)>;
// GET of the URL (90 s) into a temporary file beside path: a 2xx answer of at most
// 256 MiB, checked, synced and renamed over path; the old file stays on every failure.
Error downloadToPath(const std::string& url, const std::string& path, const FileCheck& check);
// The bytes hold a GeoSite list (GeoIP list) with a usable entry cn, by the standard loader.
Error CheckGeoSiteBytes(std::string_view data);
Error CheckGeoIPBytes(std::string_view data);

constexpr size_t kMaxGeoDownload = size_t{256} << 20;

}  // namespace core::geodata
