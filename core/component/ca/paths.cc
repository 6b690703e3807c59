#include "core/component/ca/paths.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace core::ca {
namespace {

// Stand-in for the process-wide path record: the home folder is the working folder
// unless a test sets one, and only paths inside it are safe.
std::mutex mu;
std::string home;

std::string Home() {
  std::lock_guard lock(mu);
  if (home.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
  }
  return home;
}

}  // namespace

void SetPathHomeForTesting(std::string h) {
  std::lock_guard lock(mu);
  home = std::move(h);
}

std::string ResolvePath(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return std::string(path);
  return (std::filesystem::path(Home()) / p).lexically_normal().string();
}

bool IsSafePath(std::string_view path) {
  auto rel = std::filesystem::path(ResolvePath(path)).lexically_normal().lexically_relative(Home());
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

Error NotSafePathError(std::string_view resolvedPath) {
  return Errorf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %v", resolvedPath,
                std::vector<std::string>{Home()});
}

}  // namespace core::ca
