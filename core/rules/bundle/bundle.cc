/*
 * Reads single files out of the 7z rule bundle through libarchive. Open walks the entry headers in
 * order until a regular file matches the cleaned name, then copies its data into memory in chunks.
 * MakeBundleFile wraps that call for later use, so no archive handle is kept between calls.
 */
#include "core/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"

namespace core::rules::bundle {

namespace {

// Frees the reader on every return path of Open.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive may have no message to give, in which case the fallback is used.
Error ReaderError(archive* a, std::string_view fallback) {
  const char* text = a ? archive_error_string(a) : nullptr;
  return Error::New(std::string(text != nullptr ? text : fallback));
}

// Entry names compare without a leading "./" or "/".
std::string_view Clean(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with("/")) p.remove_prefix(1);
  return p;
}

}  // namespace

Result<resource::BundleEntry> Open(const std::string& pathInBundle) {
  const std::string path = constant::Path().BundleKVX();
  ArchivePtr a(archive_read_new());
  if (!a) return Errorf("open bundle file error: %w", Error::New(std::string("out of memory")));
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Errorf("open bundle file error: %w", ReaderError(a.get(), "cannot open " + path));
  }
  const std::string_view want = Clean(pathInBundle);
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      return Errorf("open path in bundle file error: %w",
                    Error::New("open " + std::string(want) + ": file does not exist"));
    }
    // A warning still yields a usable entry; other codes end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Errorf("open bundle file error: %w", ReaderError(a.get(), "invalid archive"));
    }
    // An archive with encrypted headers fails above; one whose contents alone are
    // encrypted lists its entries and only fails reading them.
    if (archive_entry_is_encrypted(entry) || archive_read_has_encrypted_entries(a.get()) > 0) {
      return Errorf("open bundle file error: %w", Error::New(std::string("the archive needs a password")));
    }
    const char* name = archive_entry_pathname(entry);
    // A directory with the same name is passed over. Moving to the next header skips the unread
    // data of this entry.
    if (name != nullptr && Clean(name) == want && archive_entry_filetype(entry) == AE_IFREG) break;
  }
  resource::BundleEntry out;
  out.modTime = clock::WallTime(std::chrono::duration_cast<clock::Duration>(
      std::chrono::seconds(archive_entry_mtime(entry)) + std::chrono::nanoseconds(archive_entry_mtime_nsec(entry))));
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), chunk.data(), chunk.size());
    if (n < 0) return Errorf("open path in bundle file error: %w", ReaderError(a.get(), "read error"));
    if (n == 0) break;
    // Checked before appending, so the buffer never grows past the cap; an entry of exactly
    // kMaxEntryBytes still passes.
    if (out.bytes.size() + static_cast<size_t>(n) > kMaxEntryBytes) return resource::ErrSizeLimitExceeded;
    out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + n);
  }
  return out;
}

resource::BundleFile MakeBundleFile(const std::string& pathInBundle) {
  if (pathInBundle.empty()) return nullptr;
  // The name is captured by copy, since the opener may outlive the caller's string.
  return [pathInBundle] { return Open(pathInBundle); };
}

}  // namespace core::rules::bundle
