// Unpacking of downloaded archives into a fresh folder: the dashboard's zip or
// gzip-compressed tar (picked by its first bytes), and the core package's single
// executable (zip or gzip). Every entry's target is checked to stay inside the
// destination; links, devices and other special entries are never created, files are
// created exclusively without following a link, and the total is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::component::updater {

enum class ArchiveKind { Unknown = 0, Zip = 1, TarGz = 2 };
// "unknown", "zip", "tar.gz".
std::string_view KindText(ArchiveKind kind);
// "PK\x03\x04" is zip; otherwise 0x1F 0x8B is gzip-compressed tar.
ArchiveKind DetectKind(std::string_view data);

struct ExtractLimits {
  uint64_t maxBytes = 256ull << 20;  // sum of the unpacked file sizes
  uint64_t maxEntries = 65536;
};

// Whether target (a cleaned absolute or relative path) lies inside destination; the
// destination itself counts as inside.
bool inDest(std::string_view target, std::string_view destination);  // NOLINT(readability-identifier-naming)

// Unpacks data into destination (an existing folder). Folders are made 0755 and
// files 0644; an entry whose target leaves the destination fails the unpacking with
// "invalid file path: %s".
Error Extract(std::string_view data, const std::string& destination, const ExtractLimits& limits = {});

// The core package: the first entry of a zip, or the content of a gzip stream, written
// to folder/name with the given mode (the name is the last element of the entry's or
// the gzip header's name; for a gzip without one, fallbackName). At most maxBytes are
// unpacked. Returns the path written.
Result<std::string> UnpackZipFirst(std::string_view data, const std::string& folder, unsigned mode,
                                   uint64_t maxBytes);
Result<std::string> UnpackGzip(std::string_view data, const std::string& folder, const std::string& fallbackName,
                               unsigned mode, uint64_t maxBytes);

// Moves the entries of source into destination (a single folder at the top of source
// is stepped into first), renaming where possible and copying across file systems.
Error moveDir(const std::string& source, const std::string& destination);  // NOLINT(readability-identifier-naming)

// Creates path and its missing parents with the given mode.
Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace core::component::updater
