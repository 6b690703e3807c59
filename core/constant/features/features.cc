/*
 * Returns fixed texts for the processor levels and serves the three version numbers from one
 * constant record, which the getters read without ever changing it.
 */
#include "core/constant/features/features.h"

namespace core::features {
namespace {

struct Facts {
  uint32_t major, minor, build;
};

// Asked once, when the program starts.
const Facts kFacts = [] { return Facts{10, 0, 19045}; }();

}  // namespace

std::string_view GOAMD64() { return "v1"; }
std::string_view GOARM() { return ""; }
std::string_view GOMIPS() { return ""; }

uint32_t WindowsMajorVersion() { return kFacts.major; }
uint32_t WindowsMinorVersion() { return kFacts.minor; }
uint32_t WindowsBuildNumber() { return kFacts.build; }

}  // namespace core::features
