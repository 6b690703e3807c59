// The rule bundle: one 7z archive in the home folder ("BundleKVX.7z", any letter
// case) carrying ready rule-set files, from which a file or HTTP provider starts when
// its own local copy is missing or unusable.
#pragma once

#include <string>

#include "core/component/resource/fetcher.h"

namespace core::rules::bundle {

// Entries are read whole and capped at this many bytes ("size limit exceeded").
inline constexpr size_t kMaxEntryBytes = size_t{256} << 20;

// The entry's bytes and modification time. "open bundle file error: %w" when the
// archive cannot be opened or needs a password; "open path in bundle file error: %w"
// when it holds no such entry.
Result<resource::BundleEntry> Open(const std::string& pathInBundle);

// An opener that opens the archive anew at each call; none for an empty name.
resource::BundleFile MakeBundleFile(const std::string& pathInBundle);

}  // namespace core::rules::bundle
