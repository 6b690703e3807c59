// The core's self-updater: asks the release channel for the latest version, downloads
// the package built for this platform with its published SHA-256 digest (and, where
// the build names a release key, the digest file's Ed25519 signature), checks them,
// unpacks the executable and puts it in place of the running one, keeping a backup.
// It blocks: call it off the runtime's threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/component/ca/ca.h"

namespace core::component::updater {

// The largest package that is downloaded, and the largest executable it unpacks to.
inline constexpr size_t kMaxPackage = 32u << 20;
inline constexpr uint64_t kMaxExecutable = 128ull << 20;

struct CoreUpdaterSettings {
  std::string currentVersion;
  // The channels' base URLs, each ending in "/"; only https is fetched.
  std::string releaseBaseURL;
  std::string alphaBaseURL;
  // The trust of the channel's TLS; none means the system's roots alone.
  std::optional<ca::Option> trust;
  // The release key, 32 raw Ed25519 bytes in hexadecimal; empty: digests alone.
  std::string publicKeyHex;
  // The package's base name parts.
  std::string os = "linux";
  std::string arch;
  std::string level = "v1";
};

// The build's settings (channel URLs, release key, architecture).
CoreUpdaterSettings BuildSettings(std::string currentVersion);

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterSettings settings) : settings_(std::move(settings)) {}
  Error Update(const std::string& currentExePath, const std::string& channel, bool force);

 private:
  CoreUpdaterSettings settings_;
  std::mutex mutex_;
};

// ---- readers of what the channel serves (also what the fuzz target drives) ----

// The version text: trailing line feeds removed; refused unless it is a plain token
// of letters, digits and ".-_+" of at most 64 bytes.
Result<std::string> ParseVersionText(std::string_view body);
// Whether latest is a newer release than current ("1.10.1" > "1.10.0"; an optional
// "v"; the numeric parts compared as numbers). Nothing when either is not of that form.
std::optional<bool> IsNewerVersion(std::string_view latest, std::string_view current);
// A digest file ("<64 hex>", optionally followed by spaces, an optional "*" and the
// file name, which must then be packageName): the 32 digest bytes.
Result<std::string> ParseDigestFile(std::string_view body, std::string_view packageName);
// Checks an Ed25519 signature (64 bytes) of message under the raw key in hexadecimal.
Error VerifyEd25519(std::string_view publicKeyHex, std::string_view message, std::string_view signature);

}  // namespace core::component::updater
