// Functions the precompiled headers declare but the libraries behind them do not
// export, for the header objects of this directory.
//
// A header object holds every inline function of its headers, used or not. Three of
// them call functions that no library of the system provides: libstdc++ keeps
// path::_List::type to itself (only its own code constructs a path from components),
// and Debian's gtest is built without char8_t, so its printers for char8_t strings are
// declared by the headers (in C++20) but not compiled. Nothing of this project calls
// them (a call would not link in the g++ build, which has no header objects), yet
// linking a header object needs them defined: weak definitions that stop the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace core_pch_unexported {
[[noreturn]] void Unreachable(const char* what) {
  std::fprintf(stderr, "called %s, which this build does not provide\n", what);
  std::abort();
}
}  // namespace core_pch_unexported

__attribute__((weak)) void std::filesystem::path::_List::type(_Type) noexcept {
  core_pch_unexported::Unreachable("std::filesystem::path::_List::type");
}

#ifdef CORE_PCH_GTEST
#include <gtest/gtest.h>
namespace testing::internal {
__attribute__((weak)) void PrintTo(const char8_t*, ::std::ostream*) {
  core_pch_unexported::Unreachable("testing::internal::PrintTo(const char8_t*)");
}
__attribute__((weak)) void PrintU8StringTo(const ::std::u8string&, ::std::ostream*) {
  core_pch_unexported::Unreachable("testing::internal::PrintU8StringTo");
}
}  // namespace testing::internal
#endif
