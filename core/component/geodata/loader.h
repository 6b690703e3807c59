// The two loaders that take one named list out of a GeoSite or GeoIP file, and their
// registry. "standard" reads and decodes the whole file; "memconservative" scans the
// file's top-level entries by their code field (emitBytes), reads and decodes only the
// entry asked for, and falls back to the whole file when the scan finds the file is not
// laid out as it expects.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/component/geodata/messages.h"

namespace core::geodata {

// One GeoSite entry as its encoded message and its records read in place from it (the
// views stay valid while bytes lives).
struct SiteEntry {
  std::shared_ptr<const std::string> bytes;
  std::vector<DomainRef> records;
};

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) = 0;
  // LoadSiteByPath's list (its errors too) as an encoded entry, for a caller that reads
  // the records in place. By default the records of LoadSiteByPath, encoded again.
  virtual Result<SiteEntry> LoadSiteEntryByPath(const std::string& filename, const std::string& list);
};
using LoaderImplementationPtr = std::shared_ptr<LoaderImplementation>;

// One loader: the implementation and the current file names of the home folder.
class Loader {
 public:
  explicit Loader(LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  Result<std::vector<CIDR>> LoadGeoIP(const std::string& code);
  Result<std::vector<Domain>> LoadGeoSite(const std::string& list);
  // LoadGeoSite as an encoded entry (LoadSiteEntryByPath).
  Result<SiteEntry> LoadGeoSiteEntry(const std::string& list);
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) {
    return impl_->LoadIPByBytes(data, code);
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& f, const std::string& code) {
    return impl_->LoadIPByPath(f, code);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) {
    return impl_->LoadSiteByBytes(data, list);
  }
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& f, const std::string& list) {
    return impl_->LoadSiteByPath(f, list);
  }

 private:
  LoaderImplementationPtr impl_;
};

using LoaderCreator = std::function<LoaderImplementationPtr()>;
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator);
// A new loader of that name ("standard", "memconservative"); else
// "unable to locate GeoData loader %s".
Result<Loader> GetGeoDataLoader(const std::string& name);

// The whole file (the open or read error unchanged).
Result<std::string> ReadFile(const std::string& path);
// ReadFile of the home folder joined with the file name.
Result<std::string> ReadAsset(const std::string& filename);

// The scanner's errors; the last four send Unmarshal to the whole-file path.
extern const Error ErrCodeNotFound;      // "code not found"
extern const Error ErrFailedToReadBytes; // "failed to read bytes"
extern const Error ErrFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error ErrInvalidGeodataFile;            // "invalid geodata file"
extern const Error ErrInvalidGeodataVarintLength;    // "invalid geodata varint length"

// The bytes of the top-level entry whose code equals code ignoring case. Every length
// is checked against the bytes left in the file: an entry or code longer than that, or
// an entry shorter than its own code field, is "invalid geodata file".
Result<std::string> emitBytes(std::FILE* f, const std::string& code);
// emitBytes over the file at path; "failed to open file: %s, base error: %s".
Result<std::string> Decode(const std::string& path, const std::string& code);

// The memory-conservative loader's caches: the bytes of each entry (a GeoSite or GeoIP
// message) by "<home>/<file>:<code>", lower-cased; a hit decodes them again.
class GeoSiteCache {
 public:
  Result<GeoSite> Unmarshal(const std::string& filename, const std::string& code);
  // Unmarshal with the records read in place from the cached bytes.
  Result<SiteEntry> UnmarshalEntry(const std::string& filename, const std::string& code);
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  const std::string* Get(const std::string& key) const;
  std::shared_ptr<const std::string> GetShared(const std::string& key) const;
  void Set(const std::string& key, std::string v) { m_[key] = std::make_shared<const std::string>(std::move(v)); }
  void Set(const std::string& key, std::shared_ptr<const std::string> v) { m_[key] = std::move(v); }

 private:
  std::map<std::string, std::shared_ptr<const std::string>> m_;
};

class GeoIPCache {
 public:
  Result<GeoIP> Unmarshal(const std::string& filename, const std::string& code);
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  const std::string* Get(const std::string& key) const;
  std::shared_ptr<const std::string> GetShared(const std::string& key) const;
  void Set(const std::string& key, std::string v) { m_[key] = std::make_shared<const std::string>(std::move(v)); }
  void Set(const std::string& key, std::shared_ptr<const std::string> v) { m_[key] = std::move(v); }

 private:
  std::map<std::string, std::shared_ptr<const std::string>> m_;
};

}  // namespace core::geodata
