// The country and ASN databases in the MaxMind DB format, read through libmaxminddb.
// A reader is shared: the process-wide instance holds one reference and every lookup
// in flight holds its own, so closing the instance (before the updater writes a new
// file) never unmaps a database that a lookup still reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"

struct MMDB_s;

namespace core::mmdb {

// The country database's kind, from its type text.
enum class DatabaseType : int { MaxmindDB = 0, Sing = 1, MetaV0 = 2 };

class Database {
 public:
  // Opens the file (memory-mapped); the library's error text on failure.
  static Result<std::shared_ptr<const Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& Type() const { return type_; }
  MMDB_s* Raw() const { return db_.get(); }

 private:
  Database() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
};
using DatabasePtr = std::shared_ptr<const Database>;

// A reader on the country database; an empty reader (the file did not open) finds nothing.
class IPReader {
 public:
  IPReader() = default;
  explicit IPReader(DatabasePtr db);
  DatabaseType Kind() const { return kind_; }
  // The address as 4 or 16 bytes in network order; the codes it maps to.
  std::vector<std::string> LookupCode(const std::vector<uint8_t>& ip) const;
  bool Empty() const { return db_ == nullptr; }

 private:
  DatabasePtr db_;
  DatabaseType kind_ = DatabaseType::MaxmindDB;
};

class ASNReader {
 public:
  ASNReader() = default;
  explicit ASNReader(DatabasePtr db) : db_(std::move(db)) {}
  // (number text, organisation); two empty texts when nothing is known.
  std::pair<std::string, std::string> LookupASN(const std::vector<uint8_t>& ip) const;
  bool Empty() const { return db_ == nullptr; }

 private:
  DatabasePtr db_;
};

// True when the file opens as a MaxMind database.
bool Verify(const std::string& path);

// The process-wide readers, opened on first use at the country and ASN paths of the
// home folder ("Load MMDB file: %s", "Load ASN file: %s"). A database that does not open
// logs "Can't load MMDB: %s" or "Can't load ASN: %s" and gives an empty reader until the
// next Reload.
std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();
// The next Instance call opens the file again.
void ReloadIP();
void ReloadASN();
// Drops the process-wide reference (lookups in flight keep theirs); the next Instance
// call opens the file again.
void IPInstanceClose();
void ASNInstanceClose();

}  // namespace core::mmdb
