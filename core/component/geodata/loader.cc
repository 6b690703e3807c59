/*
 * Fetches one entry, by its code, from the geo files, either by decoding the whole file or by
 * scanning for that entry and skipping the others. A Loader passes its calls to an implementation
 * that comes from a registry of creators, filled during static initialisation. The scanning
 * implementation goes through UnmarshalVia, which tries cached bytes, then Decode, then a full
 * read and decode when the scan cannot handle the file. The cache holds the entry as an encoded
 * message, so both ways of finding it must end in that form. Callers get decoded records or a
 * SiteEntry whose records refer to the shared bytes.
 */
#include "core/component/geodata/loader.h"

#include <malloc.h>
#include <sys/stat.h>

#include <mutex>

#include "core/component/wildcard/fold.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata {

// The scan's outcomes, told apart with Is. This one is a definite answer, while the four after it
// send UnmarshalVia to the whole-file path.
const Error ErrCodeNotFound = Error::New("code not found");
const Error ErrFailedToReadBytes = Error::New("failed to read bytes");
const Error ErrFailedToReadExpectedLenBytes = Error::New("failed to read expected length of bytes");
const Error ErrInvalidGeodataFile = Error::New("invalid geodata file");
const Error ErrInvalidGeodataVarintLength = Error::New("invalid geodata varint length");

namespace {

// A local static is built on first use, so a creator can be registered during static
// initialisation whatever order the source files are initialised in. The same holds for Registry.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
// Use it with RegistryLock held, as the functions below do.
std::map<std::string, LoaderCreator>& Registry() {
  static std::map<std::string, LoaderCreator> m;
  return m;
}

// The home directory is asked for at each call, so a change to it applies from the next load.
std::string AssetPath(const std::string& filename) {
  return constant::pathrules::Join({constant::Path().HomeDir(), filename});
}

// Forces unreferenced memory back to the system on every way out of a load by path.
struct Trim {
  ~Trim() { ::malloc_trim(0); }
};

// The first entry in file order wins when codes differ just in case. The pointer refers into the
// list and ends with it; null means no such code.
template <class Entry, class List>
Entry* FindEntry(List& list, const std::string& code) {
  for (auto& e : list.entry) {
    if (wildcard::EqualFold(e.countryCode, code)) return &e;
  }
  return nullptr;
}

// Keeps no state: a load by path reads and decodes the whole file again.
class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) override {
    GeoIPList list;
    if (auto err = Unmarshal(data, list)) return err;
    // The list is local and about to go, so the records are moved out of it instead of copied.
    if (GeoIP* e = FindEntry<GeoIP>(list, code)) return std::move(e->cidr);
    return Errorf("country %s not found", code);
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    auto data = ReadAsset(filename);
    if (!data) return Errorf("failed to open file: %s, base error: %s", filename, data.error().Text());
    return LoadIPByBytes(*data, code);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& name) override {
    GeoSiteList list;
    if (auto err = Unmarshal(data, list)) return err;
    if (GeoSite* e = FindEntry<GeoSite>(list, name)) return std::move(e->domain);
    return Errorf("list %s not found", name);
  }
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& name) override {
    auto data = ReadAsset(filename);
    if (!data) return Errorf("failed to open file: %s, base error: %s", filename, data.error().Text());
    return LoadSiteByBytes(*data, name);
  }
};

// Works by path through its two entry caches, which belong to this object. The calls that take
// bytes return an error without looking at them.
class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view, const std::string&) override {
    return Error::New("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    // Declared before the result so that it is destroyed after it. The trim then also sees the
    // memory the result gives up.
    Trim trim;
    auto e = GeoIPCache_.Unmarshal(filename, code);
    if (!e) return Errorf("failed to decode geodata file: %s, base error: %s", filename, e.error().Text());
    return std::move(e->cidr);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view, const std::string&) override {
    return Error::New("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& name) override {
    Trim trim;
    auto e = GeoSiteCache_.Unmarshal(filename, name);
    if (!e) return Errorf("failed to decode geodata file: %s, base error: %s", filename, e.error().Text());
    return std::move(e->domain);
  }
  // Replaces the default, which would decode the records and encode them again. Here the cached
  // bytes are used directly.
  Result<SiteEntry> LoadSiteEntryByPath(const std::string& filename, const std::string& name) override {
    Trim trim;
    auto e = GeoSiteCache_.UnmarshalEntry(filename, name);
    if (!e) return Errorf("failed to decode geodata file: %s, base error: %s", filename, e.error().Text());
    return std::move(*e);
  }

 private:
  GeoIPCache GeoIPCache_;
  GeoSiteCache GeoSiteCache_;
};

// The initialiser does the registering. The creators make a new object per call, so two loaders
// obtained by name do not share entry caches.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterGeoDataLoaderImplementationCreator("standard", [] { return std::make_shared<standardLoader>(); });
  RegisterGeoDataLoaderImplementationCreator("memconservative",
                                             [] { return std::make_shared<memConservativeLoader>(); });
  return true;
}();

// Exactly n bytes, or the scanner's error for what went wrong.
Result<std::string> ReadExact(std::FILE* f, size_t n) {
  std::string buf(n, '\0');
  // Asking for zero bytes succeeds with an empty string, even at the end of the file.
  const size_t got = n == 0 ? 0 : std::fread(buf.data(), 1, n, f);
  if (got == n) return buf;
  // A read error has to be checked first, or a failing disk would look like the end of the file.
  // Nothing read at a clean end means the entries have run out. Fewer bytes than asked for, say 4
  // of 10, mean a cut file.
  if (std::ferror(f)) return ErrFailedToReadBytes;
  if (got == 0) return ErrCodeNotFound;
  return ErrFailedToReadExpectedLenBytes;
}

// One varint read a byte at a time: (value, bytes).
Result<std::pair<uint64_t, size_t>> ReadVarint(std::FILE* f) {
  std::string bytes;
  for (;;) {
    auto b = ReadExact(f, 1);
    if (!b) return b.error();
    bytes += (*b)[0];
    if ((static_cast<uint8_t>((*b)[0]) & 0x80) == 0) break;
    // The tenth byte still asks for another one, and a 64-bit varint has at most ten. Stopping
    // here also bounds the loop on bad input.
    if (bytes.size() >= 10) return ErrInvalidGeodataVarintLength;
  }
  auto [v, n] = DecodeVarint(bytes);
  if (n == 0) return ErrInvalidGeodataVarintLength;
  return std::pair<uint64_t, size_t>{v, n};
}

// A missing code stays out of this list because the scan has then been through the entries. A
// failure to open stays out too, as reading the whole file would need the same open.
bool FallsBack(const Error& err) {
  return Is(err, ErrFailedToReadBytes) || Is(err, ErrFailedToReadExpectedLenBytes) ||
         Is(err, ErrInvalidGeodataFile) || Is(err, ErrInvalidGeodataVarintLength);
}

// A one-entry list's encoding without the list's tag and length: the entry's message.
template <class Entry, class List>
std::string EncodeEntry(Entry&& e) {
  List one;
  one.entry.push_back(std::forward<Entry>(e));
  std::string whole = Marshal(one);
  // The tag of the list's entry field is one byte, and n bytes of length follow. An entry of 300
  // bytes is encoded in 1 + 2 + 300, so the first 3 are removed and 300 remain.
  const auto [len, n] = DecodeVarint(std::string_view(whole).substr(1));
  whole.erase(0, 1 + n);
  whole.resize(len);
  return whole;
}

// Unmarshal of both caches: the cache, then the scan, then the whole file. The entry's
// bytes, shared with the cache, go through fromBytes (whose error is the decoding
// error); an entry the whole-file path found, with its bytes, through fromEntry.
template <class Entry, class List, class Cache, class Out, class FromBytes, class FromEntry>
Result<Out> UnmarshalVia(Cache& cache, const std::string& filename, const std::string& code, const char* what,
                         const char* notFound, FromBytes fromBytes, FromEntry fromEntry) {
  const std::string path = AssetPath(filename);
  // Lower-casing makes CN and cn share an entry. The path is part of the key, so the same code
  // under another home directory is kept apart.
  const std::string key = wildcard::ToLower(path + ":" + code);
  // A hit does not touch the file, so this cache goes on answering with the old entry after the
  // file has changed.
  if (std::shared_ptr<const std::string> cached = cache.GetShared(key)) return fromBytes(std::move(cached));
  auto bytes = Decode(path, code);
  if (bytes) {
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    // Decoding comes before Set, so bytes that do not decode are not cached. Such an error goes to
    // the caller without trying the whole file.
    Result<Out> out = fromBytes(shared);
    if (!out) return out.error();
    cache.Set(key, std::move(shared));
    return out;
  }
  if (Is(bytes.error(), ErrCodeNotFound)) return Errorf(notFound, code, " not found in ", filename);
  if (!FallsBack(bytes.error())) return bytes.error();
  log::Warnln(what, filename, ", fallback to the original ReadFile method");
  auto data = ReadFile(path);
  if (!data) return data.error();
  List list;
  if (auto err = Unmarshal(*data, list)) return err;
  data->clear();
  Entry* found = FindEntry<Entry>(list, code);
  if (found == nullptr) return Errorf(notFound, code, " not found in ", filename);
  // The cache keeps the entry encoded.
  Entry e = std::move(*found);
  // found points into the list, so the entry had to be moved out before this clear.
  list.entry.clear();
  // The const reference makes EncodeEntry copy the entry. Moving it would leave e empty for
  // fromEntry below.
  auto shared = std::make_shared<const std::string>(EncodeEntry<const Entry&, List>(e));
  cache.Set(key, shared);
  return fromEntry(std::move(e), std::move(shared));
}

template <class Entry>
Result<Entry> DecodeShared(const std::shared_ptr<const std::string>& bytes) {
  // The result owns its data and does not depend on the cached bytes afterwards.
  Entry e;
  if (auto err = Unmarshal(*bytes, e)) return err;
  return e;
}

Result<SiteEntry> RefsOf(std::shared_ptr<const std::string> bytes) {
  // The records refer into the string, so the result takes its share of the bytes first. Moving a
  // SiteEntry later moves the pointer and leaves the string where it is, which keeps the records
  // valid.
  SiteEntry out{std::move(bytes), {}};
  if (auto err = UnmarshalDomainRefs(*out.bytes, out.records)) return err;
  return out;
}

}  // namespace

void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderCreator creator) {
  std::lock_guard lock(RegistryLock());
  // A second registration under the same name replaces the first.
  Registry()[name] = std::move(creator);
}

Result<Loader> GetGeoDataLoader(const std::string& name) {
  LoaderCreator creator;
  {
    // The creator is copied under the lock and called after it is released, so a creator may use
    // the registry itself without a deadlock.
    std::lock_guard lock(RegistryLock());
    auto it = Registry().find(name);
    if (it != Registry().end()) creator = it->second;
  }
  if (!creator) return Errorf("unable to locate GeoData loader %s", name);
  return Loader(creator());
}

Result<std::vector<CIDR>> Loader::LoadGeoIP(const std::string& code) {
  // The file name is loaded at each call, so a changed setting takes effect with the next load.
  return impl_->LoadIPByPath(constant::GeoIPFileName().Load(), code);
}
Result<std::vector<Domain>> Loader::LoadGeoSite(const std::string& list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName().Load(), list);
}
Result<SiteEntry> Loader::LoadGeoSiteEntry(const std::string& list) {
  return impl_->LoadSiteEntryByPath(constant::GeoSiteFileName().Load(), list);
}

// Default for implementations that return decoded records: it encodes them again to get bytes the
// records can refer to. The code in those bytes is the one asked for, so a request for cn yields
// cn even where the file says CN.
Result<SiteEntry> LoaderImplementation::LoadSiteEntryByPath(const std::string& filename, const std::string& list) {
  auto l = LoadSiteByPath(filename, list);
  if (!l) return l.error();
  auto bytes = std::make_shared<const std::string>(EncodeEntry<GeoSite, GeoSiteList>(GeoSite{list, std::move(*l)}));
  return RefsOf(std::move(bytes));
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  // Has to be asked before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Errorf("read %s: input/output error", path);
  return out;
}

Result<std::string> ReadAsset(const std::string& filename) { return ReadFile(AssetPath(filename)); }

Result<std::string> emitBytes(std::FILE* f, const std::string& code) {
  struct stat st {};
  // With the size unknown, the largest value lets the length checks pass, and a short file is then
  // noticed by ReadExact.
  const int64_t size = ::fstat(::fileno(f), &st) == 0 ? st.st_size : INT64_MAX;
  auto left = [&]() -> int64_t { return size - static_cast<int64_t>(std::ftell(f)); };
  for (;;) {
    // An entry starts here, so running out of bytes at this point is the normal end of a scan
    // without a match.
    auto tag = ReadExact(f, 1);
    if (!tag) return tag.error();
    if ((*tag)[0] != 0x0A) return ErrInvalidGeodataFile;
    auto l1 = ReadVarint(f);
    if (!l1) return l1.error();
    const uint64_t L1 = l1->first;
    // Checked before a buffer of that size is made. A negative remainder is raised to 0 first,
    // since as an unsigned number it would be huge and let every length through.
    if (L1 > static_cast<uint64_t>(std::max<int64_t>(left(), 0))) return ErrInvalidGeodataFile;
    auto codeTag = ReadExact(f, 1);
    if (!codeTag) return codeTag.error();
    if ((*codeTag)[0] != 0x0A) return ErrInvalidGeodataFile;
    auto l2 = ReadVarint(f);
    if (!l2) return l2.error();
    const uint64_t L2 = l2->first, V2 = l2->second;
    // The code field lies inside the entry: L1 >= L2 + V2 + 1.
    if (L1 < L2 + V2 + 1 || L2 > static_cast<uint64_t>(std::max<int64_t>(left(), 0))) return ErrInvalidGeodataFile;
    auto got = ReadExact(f, L2);
    if (!got) return got.error();
    if (wildcard::EqualFold(*got, code)) {
      // Goes back over the code field to the start of the entry. For cn that is 2 + 1 + 1 = 4
      // bytes: the text, its length and the tag.
      std::fseek(f, -static_cast<long>(L2 + V2 + 1), SEEK_CUR);
      return ReadExact(f, L1);
    }
    // Skips what is left of the entry. With L1 = 20 and the code cn, 4 bytes are already read and
    // 16 remain.
    std::fseek(f, static_cast<long>(L1 - L2 - V2 - 1), SEEK_CUR);
  }
}

Result<std::string> Decode(const std::string& path, const std::string& code) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Errorf("failed to open file: %s, base error: %s", path, Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  // The file is opened and closed here, so emitBytes can return from any of its checks without
  // releasing it.
  auto out = emitBytes(f, code);
  std::fclose(f);
  return out;
}

Result<GeoSite> GeoSiteCache::Unmarshal(const std::string& filename, const std::string& code) {
  return UnmarshalVia<GeoSite, GeoSiteList, GeoSiteCache, GeoSite>(
      *this, filename, code, "failed to decode geosite file: %s%s", "list %s%s%s", DecodeShared<GeoSite>,
      [](GeoSite&& e, std::shared_ptr<const std::string>) -> Result<GeoSite> { return std::move(e); });
}
// On the whole-file path the decoded entry is dropped and its encoded bytes are read in place, so
// the caller gets the same form as from the scan.
Result<SiteEntry> GeoSiteCache::UnmarshalEntry(const std::string& filename, const std::string& code) {
  return UnmarshalVia<GeoSite, GeoSiteList, GeoSiteCache, SiteEntry>(
      *this, filename, code, "failed to decode geosite file: %s%s", "list %s%s%s", RefsOf,
      [](GeoSite&&, std::shared_ptr<const std::string> bytes) { return RefsOf(std::move(bytes)); });
}
Result<GeoIP> GeoIPCache::Unmarshal(const std::string& filename, const std::string& code) {
  return UnmarshalVia<GeoIP, GeoIPList, GeoIPCache, GeoIP>(
      *this, filename, code, "failed to decode geoip file: %s%s", "country code %s%s%s", DecodeShared<GeoIP>,
      [](GeoIP&& e, std::shared_ptr<const std::string>) -> Result<GeoIP> { return std::move(e); });
}
// The pointer is borrowed and lasts as long as the cached entry; null means the key is absent.
const std::string* GeoSiteCache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second.get();
}
// Shares ownership, so the bytes stay alive for the caller even if the cache lets go of them.
std::shared_ptr<const std::string> GeoSiteCache::GetShared(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}
const std::string* GeoIPCache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second.get();
}
std::shared_ptr<const std::string> GeoIPCache::GetShared(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

}  // namespace core::geodata
