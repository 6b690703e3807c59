// The dashboard updater: fills the folder the control API serves at /ui/ from a zip or
// gzip-compressed tar archive on a download server.
//
//   auto u = NewUiUpdater(cfg.ExternalUI, cfg.ExternalUIURL, cfg.ExternalUIName);
//   u->AutoDownloadUI();            // only when the folder is empty
//   Error e = u->DownloadUI();      // always; the old content is replaced
//
// Both block (the download runs on the runtime): call them off its threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/common/errors/errors.h"
#include "core/component/updater/archive.h"

namespace core::component::updater {

// The largest archive that is downloaded.
inline constexpr size_t kMaxUIArchive = 64u << 20;

class UIUpdater {
 public:
  UIUpdater(std::string url, std::string path, bool autoDownload)
      : externalUIURL(std::move(url)), externalUIPath(std::move(path)), autoDownloadUI(autoDownload) {}

  void AutoDownloadUI();
  Error DownloadUI();

  const std::string& URL() const { return externalUIURL; }
  const std::string& Path() const { return externalUIPath; }
  bool AutoDownload() const { return autoDownloadUI; }
  // Bounds of the unpacking (tests lower them).
  ExtractLimits limits;

 private:
  Error downloadUI();  // NOLINT(readability-identifier-naming)

  std::string externalUIURL;
  std::string externalUIPath;
  bool autoDownloadUI;
  std::mutex mutex;
};

std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUI, const std::string& externalUIURL,
                                        const std::string& externalUIName);

// The updater of the last configuration apply (null before the first).
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u);
std::shared_ptr<UIUpdater> DefaultUiUpdater();

}  // namespace core::component::updater
