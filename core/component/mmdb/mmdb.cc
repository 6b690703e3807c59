/*
 * Maps an IP address to country codes, or to an AS number and organisation, by finding its record
 * in a memory-mapped database and decoding it by the database's type text. Find turns raw address
 * bytes into a record handle, and Text and Uint read typed values below it along paths that the
 * readers choose. Two process-wide instances, one per database, open their file on the first Get
 * and hand out shared references under a mutex. Reload and Close only change that state; the file
 * is opened again by the next Get.
 */
#include "core/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::mmdb {
namespace {

// The entry refers back to the MMDB_s it was found in, so it may be used only while that database
// is open, and only when found is true.
struct Lookup {
  bool found = false;
  MMDB_entry_s entry{};
};

// The length alone picks the family: 4 bytes are IPv4, 16 are IPv6, and other lengths count as not
// found. A library error also looks like a missing address to the caller.
Lookup Find(MMDB_s* db, const std::vector<uint8_t>& ip) {
  Lookup out;
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    // The bytes are already in network order, as sin_addr holds them, so no swap is needed.
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return out;
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !r.found_entry) return out;
  out.found = true;
  out.entry = r.entry;
  return out;
}

// The text at the path below the entry, if the value there is one.
bool Text(MMDB_entry_s& entry, const char* const* path, std::string& out) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data) return false;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  // The library's text has no terminator; data_size is its length.
  out.assign(d.utf8_string, d.data_size);
  return true;
}

// Accepts several integer widths, since a database may store a number in any of them. On false,
// out keeps its old value.
bool Uint(MMDB_entry_s& entry, const char* const* path, uint64_t& out) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data) return false;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      out = d.uint16;
      return true;
    case MMDB_DATA_TYPE_UINT32:
      out = d.uint32;
      return true;
    case MMDB_DATA_TYPE_UINT64:
      out = d.uint64;
      return true;
    case MMDB_DATA_TYPE_INT32:
      // Going through uint32_t prevents sign extension: -1 becomes 4294967295, not
      // 18446744073709551615.
      out = static_cast<uint64_t>(static_cast<uint32_t>(d.int32));
      return true;
    default:
      return false;
  }
}

// One process-wide reader behind a guard that Reload re-arms.
template <class R>
class Instance {
 public:
  Instance(const char* loadLine, const char* failLine) : loadLine_(loadLine), failLine_(failLine) {}
  template <class PathFn>
  std::shared_ptr<const R> Get(PathFn path) {
    // Held while the file is opened, so callers that arrive together wait and share one reader.
    std::lock_guard lock(mu_);
    if (!opened_) {
      // Set before the attempt, so a failed open is remembered too and is not retried or logged
      // again on every call.
      opened_ = true;
      const std::string p = path();
      log::Infoln(loadLine_, p);
      auto db = Database::Open(p);
      if (db) {
        reader_ = std::make_shared<const R>(*db);
      } else {
        log::Errorln(failLine_, db.error().Text());
        reader_ = std::make_shared<const R>();
      }
    }
    return reader_;
  }
  void Reload() {
    std::lock_guard lock(mu_);
    // The old reader stays referenced, and its file mapped, until the next Get replaces it; Close
    // drops it at once.
    opened_ = false;
  }
  void Close() {
    std::lock_guard lock(mu_);
    reader_.reset();
    opened_ = false;
  }

 private:
  const char* loadLine_;
  const char* failLine_;
  std::mutex mu_;
  bool opened_ = false;
  std::shared_ptr<const R> reader_;
};

Instance<IPReader>& IP() {
  static Instance<IPReader> i("Load MMDB file: %s", "Can't load MMDB: %s");
  return i;
}
Instance<ASNReader>& ASN() {
  static Instance<ASNReader> i("Load ASN file: %s", "Can't load ASN: %s");
  return i;
}

}  // namespace

Result<DatabasePtr> Database::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  std::memset(db.get(), 0, sizeof(MMDB_s));
  const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    std::string text = MMDB_strerror(rc);
    // errno says something only about an I/O error; other failures are described by the library's
    // text alone.
    if (rc == MMDB_IO_ERROR && errno != 0) text += Sprintf(": %s", std::strerror(errno));
    return Errorf("%s: %s", path, text);
  }
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<Database> out(new Database());
  out->type_ = db->metadata.database_type != nullptr ? db->metadata.database_type : "";
  out->db_ = std::move(db);
  return DatabasePtr(std::move(out));
}

Database::~Database() {
  if (db_) MMDB_close(db_.get());
}

// A type text not matched here keeps the MaxmindDB default, so its records are read at
// country/iso_code.
IPReader::IPReader(DatabasePtr db) : db_(std::move(db)) {
  if (db_->Type() == "sing-geoip") {
    kind_ = DatabaseType::Sing;
  } else if (db_->Type() == "Quorl-geoip0") {
    kind_ = DatabaseType::MetaV0;
  }
}

std::vector<std::string> IPReader::LookupCode(const std::vector<uint8_t>& ip) const {
  if (!db_) return {};
  Lookup l = Find(db_->Raw(), ip);
  if (!l.found) return {};
  std::string code;
  switch (kind_) {
    case DatabaseType::MaxmindDB: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      if (!Text(l.entry, path, code) || code.empty()) return {};
      // Only this kind is lowercased (CN gives cn); the other two return codes as stored.
      for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {code};
    }
    case DatabaseType::Sing: {
      // An empty path addresses the record itself, which is a bare text in this kind.
      static const char* const path[] = {nullptr};
      if (!Text(l.entry, path, code) || code.empty()) return {};
      return {code};
    }
    case DatabaseType::MetaV0: {
      MMDB_entry_data_s d{};
      static const char* const root[] = {nullptr};
      if (MMDB_aget_value(&l.entry, &d, root) != MMDB_SUCCESS || !d.has_data) return {};
      // Unlike the other kinds, an empty text is not dropped: it comes back as one empty code.
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
      if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
      std::vector<std::string> out;
      // Elements that are not texts are left out; reading stops at the first element
      // that is not there. Each element is found from the record's start again, so the
      // codes of one address are bounded (a hostile count costs no more than that).
      constexpr uint64_t kMaxCodes = 256;
      // For an array, data_size is the number of elements: 2 gives two rounds, 1000 is cut to 256.
      const uint64_t count = std::min<uint64_t>(d.data_size, kMaxCodes);
      for (uint64_t i = 0; i < count; ++i) {
        const std::string idx = std::to_string(i);
        // The library takes array indexes as decimal text. The path borrows idx's buffer, so idx
        // must outlive the call below.
        const char* const path[] = {idx.c_str(), nullptr};
        MMDB_entry_data_s e{};
        if (MMDB_aget_value(&l.entry, &e, path) != MMDB_SUCCESS || !e.has_data) break;
        if (e.type == MMDB_DATA_TYPE_UTF8_STRING) out.emplace_back(e.utf8_string, e.data_size);
      }
      return out;
    }
  }
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(const std::vector<uint8_t>& ip) const {
  if (!db_) return {};
  const std::string& type = db_->Type();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    // An address without a record gives "0" and an empty organisation in this layout, whereas the
    // ipinfo layout gives two empty texts.
    uint64_t number = 0;
    std::string org;
    Lookup l = Find(db_->Raw(), ip);
    if (l.found) {
      static const char* const num[] = {"autonomous_system_number", nullptr};
      static const char* const name[] = {"autonomous_system_organization", nullptr};
      if (!Uint(l.entry, num, number)) number = 0;
      Text(l.entry, name, org);
    }
    return {std::to_string(static_cast<uint32_t>(number)), org};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    std::string asn, name;
    Lookup l = Find(db_->Raw(), ip);
    if (l.found) {
      static const char* const a[] = {"asn", nullptr};
      static const char* const n[] = {"name", nullptr};
      Text(l.entry, a, asn);
      Text(l.entry, n, name);
    }
    // "AS13335" -> "13335"; a shorter text gives an empty number.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
  }
  // The type is checked per lookup, not when the reader is made, so each lookup on such a database
  // logs this.
  log::Warnln("Unsupported ASN type: %s", type);
  return {};
}

// The database lives only in the temporary result and is unmapped again before the return; no
// record is looked up.
bool Verify(const std::string& path) { return Database::Open(path).ok(); }

std::shared_ptr<const IPReader> IPInstance() {
  // The path is asked for only when Get opens the file, so a changed home folder takes effect
  // after the next reload or close.
  return IP().Get([] { return constant::Path().MMDB(); });
}
std::shared_ptr<const ASNReader> ASNInstance() {
  return ASN().Get([] { return constant::Path().ASN(); });
}
void ReloadIP() { IP().Reload(); }
void ReloadASN() { ASN().Reload(); }
void IPInstanceClose() { IP().Close(); }
void ASNInstanceClose() { ASN().Close(); }

}  // namespace core::mmdb
