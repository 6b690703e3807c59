// Facts about the build and the operating system, recorded once at start and
// only read afterwards. Other parts gate behaviour on them.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::features {

// The processor-level settings the program was built with: "v1" for this
// x86-64 build; the ARM and MIPS levels stay empty.
std::string_view GOAMD64();
std::string_view GOARM();
std::string_view GOMIPS();

// The operating system's version, as the version query reports it. Socket
// options and the TUN stack key their behaviour on these (systems older than
// major version 10, or version 10 below build 14393, take the older paths). On
// Linux every such facility is present, so the layer reports the version of a
// current system that has all of them: 10.0, build 19045.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

}  // namespace core::features
