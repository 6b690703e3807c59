// A small nested options record shared by the decoder's tests, fuzzer and benchmark.
#pragma once

#include <map>
#include <string>

#include "core/common/structure/structure.h"

namespace core::structure::testing {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  static void DescribeFields(FieldList<WSOptions>& f) {
    f.Add("Path", R"(proxy:"path,omitempty")", &WSOptions::Path);
    f.Add("Headers", R"(proxy:"headers,omitempty")", &WSOptions::Headers);
  }
};

}  // namespace core::structure::testing
