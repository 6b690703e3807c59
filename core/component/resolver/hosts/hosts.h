// The operating system's hosts file: a name table read on demand, at most every 5 s
// unless the file's modification time or size changed. One lock guards the cache and
// every lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::hosts {

struct StaticHost {
  std::vector<std::string> addrs;  // address texts in file order
  std::string canonicalName;       // the first name of the line that made the entry
};

// The addresses and canonical name of host (ASCII case ignored, a name with a dot
// made absolute), or nothing.
std::optional<StaticHost> LookupStaticHost(std::string_view host);

// The file read: "/etc/hosts" unless set. Setting a path makes the next lookup read
// it (tests, and platforms with another location).
std::string Path();
void SetPath(std::string path);

}  // namespace core::hosts
