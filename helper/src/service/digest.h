// The digest gate's file reading.
#pragma once

#include <string>

namespace helper::service {

// Lower-case hexadecimal SHA-256 of a file's bytes, or "" when it cannot be
// opened or read.
std::string FileSha256(const std::string& path);
// The same for an open descriptor, read from its start.
std::string FdSha256(int fd);
// Opens a program file for reading; -1 when the path cannot name a file.
int OpenProgram(const std::string& path);

}  // namespace helper::service
