/*
 * Replaces the content of a dashboard folder with that of a downloaded archive, and keeps the
 * updater shared across the process. The factory settles the target folder and whether automatic
 * download applies; both public downloads take the instance's mutex and end in one private
 * routine. That routine checks the folder, fetches, and unpacks into a temporary folder before it
 * touches the target, so a refused archive leaves the old dashboard in place.
 */
#include "core/component/updater/ui.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/component/updater/fetch.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::component::updater {
namespace pr = constant::pathrules;

namespace {

// Guards the pointer alone; the updater behind it has its own mutex.
std::mutex gDefaultMu;
std::shared_ptr<UIUpdater> gDefault;

// Uses lstat so that a symbolic link is removed itself and its target is left alone. A missing
// path counts as success; the first failure ends the walk.
Error RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error{} : Errorf("lstat %s: %s", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      // The names are collected and the handle closed before descending, so deep trees don't hold
      // one open descriptor per level.
      for (const auto& n : names) {
        if (Error e = RemoveTree(path + "/" + n)) return e;
      }
    }
    if (::rmdir(path.c_str()) != 0) return Errorf("remove %s: %s", path, std::strerror(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return Errorf("remove %s: %s", path, std::strerror(errno));
  return {};
}

// The entries of a folder; nothing for a folder that does not exist.
Result<std::vector<std::string>> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return Errorf("open %s: %s", folder, std::strerror(errno));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The dashboard folder is emptied by every download: it must neither be the home
// folder nor hold it.
Error CheckFolder(const std::string& folder) {
  const std::string home = pr::Clean(constant::Path().HomeDir());
  const std::string f = pr::Clean(folder);
  // The question is whether home lies inside the folder: with home /a/b, both /a and /a/b are
  // refused, while /a/b/ui passes.
  if (f == "/" || f == "." || inDest(home, f)) {
    return Errorf("refusing the UI folder %s: it holds the home folder", folder);
  }
  return {};
}

}  // namespace

std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& externalUI, const std::string& externalUIURL,
                                        const std::string& externalUIName) {
  bool autoDownload = false;
  std::string folder;
  if (!externalUI.empty()) {
    autoDownload = true;
    folder = constant::Path().Resolve(externalUI);
  } else {
    folder = pr::Join({constant::Path().HomeDir(), "ui"});
  }
  // A name turns automatic download on even without externalUI, and adds a level: "ui" and "x"
  // give ui/x under the home folder.
  if (!externalUIName.empty()) {
    autoDownload = true;
    folder = pr::Join({folder, externalUIName});
  }
  return std::make_shared<UIUpdater>(externalUIURL, folder, autoDownload);
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lock(mutex);
  if (!autoDownloadUI) return;
  auto entries = Entries(externalUIPath);
  // A listing error falls through to the download, which lists the folder again before removing
  // anything.
  if (entries && !entries->empty()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (Error e = downloadUI()) log::Errorln("Error downloading UI: %s", e);
}

Error UIUpdater::DownloadUI() {
  std::lock_guard lock(mutex);
  return downloadUI();
}

// The caller must hold the mutex; locking it again here would be undefined behaviour.
Error UIUpdater::downloadUI() {
  if (Error e = CheckFolder(externalUIPath)) return e;
  auto got = Fetch(externalUIURL, std::chrono::seconds(90), kMaxUIArchive);
  if (!got) return Errorf("can't download file: %w", got.error());
  // A folder of its own per download: two updaters (an apply's and the REST route's)
  // may run at once.
  std::string tmpl = constant::Path().Resolve("downloadUI.tmp.XXXXXX");
  // mkdtemp writes the chosen suffix into its argument, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Errorf("can't extract compressed file: %w", Errorf("mkdir %s: %s", tmpl, std::strerror(errno)));
  }
  const std::string extracted = buf.data();
  // Removes the temporary folder on each return from here on, including whatever the move leaves
  // behind.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)RemoveTree(path); }
  } cleanup{extracted};
  ::chmod(extracted.c_str(), 0755);
  log::Debugln("extractedFolder: %s", extracted);
  if (Error e = Extract(got->body, extracted, limits)) return Errorf("can't extract compressed file: %w", e);

  log::Debugln("cleanupFolder: %s", externalUIPath);
  auto entries = Entries(externalUIPath);
  if (!entries) return Errorf("cleanup exist file error: %w", entries.error());
  // From this loop on, an error can leave the old content partly or wholly gone.
  for (const auto& n : *entries) {
    if (Error e = RemoveTree(externalUIPath + "/" + n)) return Errorf("cleanup exist file error: %w", e);
  }
  struct stat st {};
  if (::stat(externalUIPath.c_str(), &st) != 0) {
    log::Infoln("dir %s does not exist, creating", externalUIPath);
    if (Error e = MkdirAll(externalUIPath, 0755)) log::Warnln("create dir %s error: %s", externalUIPath, e);
  }
  log::Debugln("moveFolder from %s to %s", extracted, externalUIPath);
  if (Error e = moveDir(extracted, externalUIPath)) return Errorf("move UI folder failed: %w", e);
  return {};
}

void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard l(gDefaultMu);
  gDefault = std::move(u);
}

std::shared_ptr<UIUpdater> DefaultUiUpdater() {
  std::lock_guard l(gDefaultMu);
  // The returned copy shares ownership, so the updater outlives a replacement made meanwhile.
  return gDefault;
}

}  // namespace core::component::updater
