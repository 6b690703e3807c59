// MaxMind databases written for tests by tests/support/write_mmdb.pl.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace core::testsupport {

struct MmdbSpec {
  std::string out;    // the file to write
  std::string type;   // the database type in its metadata
  std::string shape;  // country, text, textarray, asn or ipinfo (see the writer)
  std::vector<std::string> records;  // "NET=VALUE"
};

// Writes every database of the list with one run of the writer at `writer` (loading
// the writer costs far more than a small database does); false when it failed.
inline bool WriteMmdbs(const std::string& writer, const std::vector<MmdbSpec>& dbs) {
  std::string cmd = "perl '" + writer + "'";
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (i > 0) cmd += " --";
    cmd += " '" + dbs[i].out + "' '" + dbs[i].type + "' " + dbs[i].shape;
    for (const auto& r : dbs[i].records) cmd += " '" + r + "'";
  }
  return std::system(cmd.c_str()) == 0;
}

}  // namespace core::testsupport
