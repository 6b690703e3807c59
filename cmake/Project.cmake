# Shared build settings and the helpers every package uses.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
if(CORE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Options every target of the project gets.
add_library(core_options INTERFACE)
target_include_directories(core_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(core_options INTERFACE -Wall -Wextra)
target_compile_definitions(core_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  # Asio's non-template functions are compiled once, in core_asio (linked by every
  # target the helpers below make), not in every unit that uses them.
  BOOST_ASIO_SEPARATE_COMPILATION
  # Freed coroutine frames and handler memory kept per thread for reuse (asio
  # keeps 2): a datagram or query passes through several nested frames, which
  # otherwise each go back to the heap. Every target gets the same value.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(core_options INTERFACE Threads::Threads Boost::headers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns spuriously on coroutine frames and std::variant moves.
  target_compile_options(core_options INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  # g++'s own garbage collector starts once a unit's heap passes 128 MB and then spends
  # a tenth of the compile walking it; most units here peak at 0.3-1 GB, so it runs
  # from 512 MB on. The machine code is the same (only the debug information's
  # producer string differs); peak memory per unit grows by about a tenth.
  target_compile_options(core_options INTERFACE --param=ggc-min-heapsize=524288)
endif()

# clang 14's -fsanitize=function (part of "undefined") fails to assemble coroutine
# frames ("Cannot represent a difference across sections"); it only checks calls
# through mistyped function pointers, so it is left out.
set(_core_no_function_sanitizer "")
set(_core_fuzz_coverage "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_core_no_function_sanitizer -fno-sanitize=function)
endif()
if(CORE_SANITIZE)
  add_compile_options(-fsanitize=${CORE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORE_SANITIZE})
  if(CORE_SANITIZE MATCHES "undefined")
    add_compile_options(${_core_no_function_sanitizer})
  endif()
endif()
if(CORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORE_FUZZ needs clang")
  endif()
  if(CORE_SANITIZE)
    # One build for the sanitized unit tests and the fuzzers: only the coverage hooks
    # are added (CMake drops repeated options, so repeating the sanitizer list here
    # would lose the -fno-sanitize=function above). They go into the fuzzers and every
    # library a fuzzer links, directly or not (core_finish_aggregate_targets), not into
    # test sources, programs or the libraries no fuzzer links, which compile about a
    # quarter faster without them; the sanitizer runtime answers the hooks of the
    # libraries in the test binaries.
    set(_core_fuzz_coverage -fsanitize=fuzzer-no-link)
  else()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      ${_core_no_function_sanitizer})
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
# ASan and fuzzer executables are linked at a fixed address: a position-independent
# test binary carries a dynamic relocation for every pointer in its instrumented data
# (about a fifth of each ASan test binary, some 1 GB over the tree), and these binaries
# are never shipped. The objects stay position-independent, so the shell's plug-ins,
# shared libraries built from the same libraries, link as before.
if(CORE_SANITIZE MATCHES "address" OR CORE_FUZZ)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
# clang ASan executables drop what they do not use: every function and global in a
# section of its own, and each global's ASan metadata in a section tied to it
# (SHF_LINK_ORDER), so --gc-sections lets an unused global go with its metadata and the
# code only it reaches. Without the metadata flag clang registers an object's globals
# through one array that keeps them all. The ASan/UBSan + fuzzer build's executables
# shrink from 10.4 to 5.7 GB and their links take a fifth less CPU. Only lld drops the
# metadata sections: mold 1.10 keeps every section __start_/__stop_ name, so in these
# builds "auto" prefers lld (below). Measured under "Build" in docs/architecture.md.
set(_core_asan_gc OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (CORE_SANITIZE MATCHES "address" OR CORE_FUZZ))
  set(_core_asan_gc ON)
  add_compile_options(-ffunction-sections -fdata-sections
    -fsanitize-address-globals-dead-stripping)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>")
endif()

enable_testing()
include(GoogleTest)

# ---- Build speed -----------------------------------------------------------------------
# Every target made by the helpers below gets these without asking: a precompiled header
# of the heavy third-party headers, unity builds of test binaries with several sources,
# and line-table debug information for test sources. See "Build" in docs/architecture.md.
option(CORE_PCH "Precompile the heavy third-party headers (Boost.Asio, OpenSSL, the standard library, gtest)" ON)
option(CORE_PCH_CODEGEN "clang: compile the precompiled headers' inline functions once, in objects of their own" ON)
option(CORE_UNITY_TESTS "Compile the sources of each test binary as one unit" ON)
# Off leaves out of the default build, and out of ctest, every test labelled only unit
# and/or stress: CI runs those under ASan/UBSan and TSan, so its g++ build compiles only
# the interop tests (and the programs and benchmarks). The targets still exist, so
# `unit_tests` builds them on demand.
option(CORE_BUILD_UNIT_TESTS "Build and register the tests labelled only unit or stress" ON)
# Off compiles every source on its own: the way to check that a file includes what it uses.
option(CORE_UNITY_LIBS "Compile the sources of each library and program in batches of a few units" ON)
set(CORE_UNITY_LIBS_BATCH 8 CACHE STRING "Sources per unit in unity builds of libraries and programs")
set(CORE_TEST_DEBUG_FLAGS "-g1" CACHE STRING
  "Debug-information flags for test sources in RelWithDebInfo builds (-g for full)")
set(CORE_TEST_OPT_FLAGS "-O0" CACHE STRING
  "Optimisation flags for test sources in RelWithDebInfo builds (empty: the build type's -O2)")
set(CORE_DEBUG_FLAGS "" CACHE STRING
  "Debug-information flags for every source in Debug and RelWithDebInfo builds, e.g. -g1 in CI (empty: the build type's)")
set(CORE_LINKER "auto" CACHE STRING
  "Linker for every binary: auto (mold, else lld, else the compiler's default), a -fuse-ld name (mold, lld, gold, bfd), or empty for the default")

# The linker. The default GNU ld links each of the test binaries, benchmarks and programs
# single-threaded and slowly; mold (or lld) links the same objects into the same binaries
# several times faster. A named linker that does not work with this compiler is an error;
# "auto" takes the first that does and says which.
include(CheckLinkerFlag)
function(_core_pick_linker out)
  set(picked "")
  if(CORE_LINKER STREQUAL "auto" AND _core_asan_gc)
    set(candidates lld mold)
  elseif(CORE_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${CORE_LINKER})
  endif()
  foreach(ld IN LISTS candidates)
    string(MAKE_C_IDENTIFIER "CORE_HAS_LINKER_${ld}_${CMAKE_CXX_COMPILER_ID}" var)
    check_linker_flag(CXX "-fuse-ld=${ld}" ${var})
    if(${var})
      set(picked ${ld})
      break()
    endif()
  endforeach()
  if(NOT picked AND NOT CORE_LINKER STREQUAL "auto" AND CORE_LINKER)
    message(FATAL_ERROR "CORE_LINKER=${CORE_LINKER}: -fuse-ld=${CORE_LINKER} does not link with ${CMAKE_CXX_COMPILER}")
  endif()
  set(${out} "${picked}" PARENT_SCOPE)
endfunction()
_core_pick_linker(_core_linker)
# Threads per link. A build links tens to hundreds of binaries and ninja already runs as
# many links at once as compiles, so each linker's own threads only add their overhead
# (the figures are under "Build" in docs/architecture.md).
# mold also forks by default and leaves the link to a child that the compiler driver
# does not wait for, so its CPU never appeared in the rusage of the build
# (scripts/test.sh's CPU column); --no-fork keeps the link in the process the driver
# waits for.
set(CORE_LINKER_THREADS "1" CACHE STRING
  "Threads per link for mold and lld (empty: the linker's default, one per core)")
if(_core_linker)
  message(STATUS "Linker: ${_core_linker}")
  target_link_options(core_options INTERFACE -fuse-ld=${_core_linker})
  set(_core_linker_flags "")
  if(_core_linker STREQUAL "mold")
    list(APPEND _core_linker_flags --no-fork)
  endif()
  if(CORE_LINKER_THREADS AND _core_linker MATCHES "^(mold|lld)$")
    list(APPEND _core_linker_flags --threads=${CORE_LINKER_THREADS})
  endif()
  if(_core_linker_flags)
    list(JOIN _core_linker_flags "," _core_linker_csv)
    string(MAKE_C_IDENTIFIER "CORE_LINKER_FLAGS_${_core_linker}_${_core_linker_csv}_${CMAKE_CXX_COMPILER_ID}" var)
    check_linker_flag(CXX "-fuse-ld=${_core_linker};LINKER:${_core_linker_csv}" ${var})
    if(NOT ${var})
      message(FATAL_ERROR "${_core_linker} does not take ${_core_linker_csv}")
    endif()
    target_link_options(core_options INTERFACE "LINKER:${_core_linker_csv}")
    message(STATUS "Linker flags: ${_core_linker_csv}")
  endif()
else()
  message(STATUS "Linker: the compiler's default")
endif()

# The headers most translation units include. Only headers that are both costly to parse
# and included by a good share of the tree belong here: GCC loads the whole precompiled
# header into every unit, so a header that few units use costs more than it saves
# (Beast's HTTP and nlohmann-json: add them once a quarter of the units include them).
set(CORE_PCH_EXTRA_HEADERS "" CACHE STRING "More headers for the precompiled headers (for measuring candidates)")
# clang reads a precompiled header lazily, so a header in it costs the units that do not
# use it little; and with -fpch-instantiate-templates (CMake's default for clang) the
# templates the header's own inline functions use (nlohmann-json's parser, through its
# _json literal) are instantiated once, in the PCH, instead of in every unit that includes
# it. json.hpp therefore pays off in the clang builds (ASan/UBSan, TSan) though not in g++'s.
set(CORE_CLANG_PCH_HEADERS "<nlohmann/json.hpp>" CACHE STRING
  "More headers for the precompiled headers of clang builds (empty: the common list only)")
# With the headers' inline code compiled once (CORE_PCH_CODEGEN below), the standard
# headers a third to a half of the units include pay off in clang builds as well: what
# their own inline functions instantiate is then compiled once per build, not per unit
# (test units -8%, library units -2% of CPU under ASan).
set(_core_compiler_pch_headers "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_core_compiler_pch_headers ${CORE_CLANG_PCH_HEADERS})
  if(CORE_PCH_CODEGEN)
    list(APPEND _core_compiler_pch_headers
      <charconv> <fstream> <future> <list> <set> <shared_mutex> <sstream>)
  endif()
endif()
set(CORE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/async_result.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  # Every task of the pool takes its frame from the runtime's frame pool.
  ${PROJECT_SOURCE_DIR}/core/common/runtime/frame_pool.h
  <openssl/err.h> <openssl/evp.h> <openssl/x509.h>
  ${_core_compiler_pch_headers} ${CORE_PCH_EXTRA_HEADERS})
set(CORE_TEST_PCH_HEADERS ${CORE_PCH_HEADERS} <gtest/gtest.h>)

# Test sources are built for checking, not for stepping through: line tables give
# failure traces and sanitizer reports their file:line at a fraction of full -g's cost.
# Most of a test unit's time goes to optimising the Asio, coroutine and gtest code of its
# test bodies; -O0 skips that (g++: about a sixth of the main build's CPU; clang with
# TSan: half of each test unit). The libraries and programs keep the build type's -O2;
# what a test binary then runs unoptimised is said under "Build" in docs/architecture.md.
set(_core_test_compile_options "")
if(CORE_TEST_DEBUG_FLAGS)
  string(REPLACE " " ";" _core_test_debug "${CORE_TEST_DEBUG_FLAGS}")
  list(APPEND _core_test_compile_options "$<$<CONFIG:RelWithDebInfo>:${_core_test_debug}>")
endif()
if(CORE_TEST_OPT_FLAGS)
  string(REPLACE " " ";" _core_test_opt "${CORE_TEST_OPT_FLAGS}")
  list(APPEND _core_test_compile_options "$<$<CONFIG:RelWithDebInfo>:${_core_test_opt}>")
endif()

# CI reads failures, not variables: line tables keep every trace's file:line and leave
# the generated code as it is (debug information never changes it).
if(CORE_DEBUG_FLAGS)
  string(REPLACE " " ";" _core_debug "${CORE_DEBUG_FLAGS}")
  target_compile_options(core_options INTERFACE "$<$<CONFIG:Debug,RelWithDebInfo>:${_core_debug}>")
endif()

if(CORE_PCH)
  # The precompiled headers live in two object libraries of one empty source each;
  # every target of the helpers reuses one of them (REUSE_FROM), so the headers are
  # compiled twice per build instead of once per target. A reusing target must be
  # compiled with the same flags, which holds because every flag comes from
  # core_options and the directory-wide sanitizer options; targets that only add
  # definitions of their own (a path to a test peer) still fit. CMake compiles with
  # -Winvalid-pch, so GCC says when it falls back to parsing the headers. The project
  # has no C sources; a C file in a reusing target would need a C header here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the timestamp the header's hash alone identifies it, so ccache can reuse it.
    target_compile_options(core_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/core_pch/empty.cc CONTENT "")
  add_library(core_pch OBJECT ${PROJECT_BINARY_DIR}/core_pch/empty.cc)
  target_link_libraries(core_pch PRIVATE core_options)
  target_compile_options(core_pch PRIVATE ${_core_fuzz_coverage})
  target_precompile_headers(core_pch PRIVATE ${CORE_PCH_HEADERS})
  if(_core_fuzz_coverage)
    # clang refuses a precompiled header built with other coverage options, so the
    # sources without the hooks get a header of their own.
    add_library(core_plain_pch OBJECT ${PROJECT_BINARY_DIR}/core_pch/empty.cc)
    target_link_libraries(core_plain_pch PRIVATE core_options)
    target_precompile_headers(core_plain_pch PRIVATE ${CORE_PCH_HEADERS})
  endif()
  add_library(core_test_pch OBJECT ${PROJECT_BINARY_DIR}/core_pch/empty.cc)
  target_link_libraries(core_test_pch PRIVATE core_options GTest::gtest)
  target_compile_options(core_test_pch PRIVATE ${_core_test_compile_options})
  target_precompile_headers(core_test_pch PRIVATE ${CORE_TEST_PCH_HEADERS})
  if(CORE_PCH_CODEGEN AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The inline functions and template instances of a precompiled header are compiled
    # once, into an object of the header's own (cmake/pch_codegen), instead of into every
    # unit that uses them: the units only refer to them. Every target of the helpers
    # links the objects of the headers it may use (_core_speed_up).
    foreach(_t core_pch core_plain_pch core_test_pch)
      if(TARGET ${_t})
        target_compile_options(${_t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-fpch-codegen;-fpch-debuginfo>")
      endif()
    endforeach()
    add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/pch_codegen ${PROJECT_BINARY_DIR}/core_pch_codegen)
  endif()
endif()

# _core_unity(<target> <batch>): compile a target's sources in units of <batch> sources.
function(_core_unity name batch)
  get_target_property(sources ${name} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Inside a unit file a source is no longer the main file, so g++ flags the usual
      # file-local types in unnamed namespaces used by header templates.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# _core_speed_up(<target> LIBRARY|TEST [NO_UNITY]): the shared precompiled header and the
# unity build (unless NO_UNITY; CORE_UNITY_TESTS / CORE_UNITY_LIBS); for tests also the
# lighter debug information.
function(_core_speed_up name kind)
  if(kind STREQUAL "TEST")
    target_compile_options(${name} PRIVATE ${_core_test_compile_options})
    if(CORE_UNITY_TESTS AND NOT "NO_UNITY" IN_LIST ARGN)
      _core_unity(${name} 8)
    endif()
  else()
    if(CORE_UNITY_LIBS AND NOT "NO_UNITY" IN_LIST ARGN)
      _core_unity(${name} ${CORE_UNITY_LIBS_BATCH})
    endif()
  endif()
  if(CORE_PCH)
    # The precompiled headers' compiled inline functions: the test header's only in
    # test binaries (it needs gtest), the others everywhere (a target's header can be
    # switched later by core_finish_aggregate_targets; an unused archive costs nothing).
    if(TARGET core_pch_code)
      get_target_property(type ${name} TYPE)
      set(scope PRIVATE)
      if(type STREQUAL "STATIC_LIBRARY")
        set(scope PUBLIC)
      endif()
      if(kind STREQUAL "TEST")
        target_link_libraries(${name} ${scope} core_test_pch_code)
      endif()
      target_link_libraries(${name} ${scope} core_pch_code)
      if(TARGET core_plain_pch_code)
        target_link_libraries(${name} ${scope} core_plain_pch_code)
      endif()
    endif()
    if(kind STREQUAL "TEST")
      set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM core_test_pch)
    elseif(_core_fuzz_coverage)
      # core_finish_aggregate_targets moves the fuzzers' libraries to core_pch.
      set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM core_plain_pch)
    else()
      set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM core_pch)
    endif()
  endif()
endfunction()

# Asio's compiled part (see BOOST_ASIO_SEPARATE_COMPILATION above).
add_library(core_asio STATIC ${PROJECT_SOURCE_DIR}/core/common/asio/asio.cc)
target_link_libraries(core_asio PUBLIC core_options)
_core_speed_up(core_asio LIBRARY)

set_property(GLOBAL PROPERTY CORE_UNIT_TESTS "")
set_property(GLOBAL PROPERTY CORE_STRESS_TESTS "")
set_property(GLOBAL PROPERTY CORE_FUZZERS "")

# _core_no_build_id(<target>): no build ID in a binary that is only run here (tests,
# fuzzers, benchmarks). The linker hashes the whole output for it, single-threaded with
# one thread per link: a fifth to a quarter of an ASan test binary's link CPU, for an ID that only
# debuggers' lookups of separate debug files and shipped packages use. Programs keep it.
function(_core_no_build_id name)
  target_link_options(${name} PRIVATE "LINKER:--build-id=none")
endfunction()

# core_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [NO_UNITY])
# One static library per package directory. With no sources it is an interface library.
# DEPS are the packages its headers include (its users get them too), PRIVATE_DEPS those
# only its sources include; scripts/check-deps.py checks both lists against the includes.
# Its sources are compiled in unity batches (CORE_UNITY_LIBS); NO_UNITY keeps them apart,
# the source property SKIP_UNITY_BUILD_INCLUSION keeps a single file apart.
function(core_add_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC core_options ${A_DEPS} core_asio)
    if(A_PRIVATE_DEPS)
      target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
    endif()
    if(A_NO_UNITY)
      _core_speed_up(${name} LIBRARY NO_UNITY)
    else()
      _core_speed_up(${name} LIBRARY)
    endif()
  else()
    if(A_PRIVATE_DEPS)
      message(FATAL_ERROR "${name}: a library without sources has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE core_options ${A_DEPS} core_asio)
  endif()
endfunction()

# core_add_executable(<name> SOURCES ... [DEPS ...] [NO_UNITY])
function(core_add_executable name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE core_options ${A_DEPS} core_asio)
  if(A_NO_UNITY)
    _core_speed_up(${name} LIBRARY NO_UNITY)
  else()
    _core_speed_up(${name} LIBRARY)
  endif()
endfunction()

# core_add_test(<name> SOURCES ... [DEPS ...] [LABELS unit|interop|stress ...] [TIMEOUT s]
#               [ENV ...] [NO_UNITY])
# A GoogleTest binary registered with CTest under its labels (default: unit). Its sources
# are compiled as one unit (up to eight sources a unit); NO_UNITY keeps them apart
# (sources whose file-local names clash), as does the source property
# SKIP_UNITY_BUILD_INCLUSION for a single file.
function(core_add_test name)
  cmake_parse_arguments(A "NO_UNITY" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # ctest -j starts the costliest tests first. A fresh build folder has no timings of
  # its own, so without a cost the long interop tests started wherever their number put
  # them and the run ended on one of them alone: interop tests cost 10, a test that runs
  # far longer than the rest gives its seconds as COST.
  if(NOT A_COST)
    if("interop" IN_LIST A_LABELS)
      set(A_COST 10)
    else()
      set(A_COST 0)
    endif()
  endif()
  set(_registered ON)
  if(NOT CORE_BUILD_UNIT_TESTS)
    set(_other_labels ${A_LABELS})
    list(REMOVE_ITEM _other_labels unit stress)
    if(NOT _other_labels)
      set(_registered OFF)
    endif()
  endif()
  if(_registered)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE core_options ${A_DEPS} core_test_support core_asio GTest::gmock GTest::gtest_main)
  _core_no_build_id(${name})
  if(A_NO_UNITY)
    _core_speed_up(${name} TEST NO_UNITY)
  else()
    _core_speed_up(${name} TEST)
  endif()
  if(_registered)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_COST})
    if(A_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
    endif()
  endif()
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORE_UNIT_TESTS ${name})
  endif()
  if("stress" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORE_STRESS_TESTS ${name})
  endif()
endfunction()

# core_add_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target (only in CORE_FUZZ builds).
function(core_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CORE_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE core_options ${A_DEPS} core_asio)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _core_no_build_id(${name})
  _core_speed_up(${name} LIBRARY)
  set_property(GLOBAL APPEND PROPERTY CORE_FUZZERS ${name})
endfunction()

# core_add_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary.
function(core_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE core_options ${A_DEPS} core_test_support core_asio benchmark::benchmark)
  _core_no_build_id(${name})
  _core_speed_up(${name} LIBRARY)
  set_property(GLOBAL APPEND PROPERTY CORE_BENCHMARKS ${name})
endfunction()

# _core_fuzz_closure(<out> <target>...): the given targets and every project target they
# link, directly or through other targets (imported ones left out).
function(_core_fuzz_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(alias ${t} ALIASED_TARGET)
    if(alias)
      list(APPEND todo ${alias})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(d AND NOT d MATCHES "-NOTFOUND$")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Aggregate targets: build just the unit tests, the stress tests or the fuzzers of a tree.
function(core_finish_aggregate_targets)
  get_property(units GLOBAL PROPERTY CORE_UNIT_TESTS)
  get_property(stress GLOBAL PROPERTY CORE_STRESS_TESTS)
  get_property(fuzzers GLOBAL PROPERTY CORE_FUZZERS)
  get_property(benches GLOBAL PROPERTY CORE_BENCHMARKS)
  # The fuzzers' coverage hooks: in the fuzzers and in every library they link, so each
  # fuzzer is guided through all of the code it runs; no other source pays for them.
  if(_core_fuzz_coverage AND fuzzers)
    _core_fuzz_closure(covered ${fuzzers})
    foreach(t IN LISTS covered)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
        target_compile_options(${t} PRIVATE ${_core_fuzz_coverage})
        if(CORE_PCH)
          set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM core_pch)
        endif()
      endif()
    endforeach()
  endif()
  add_custom_target(unit_tests)
  add_custom_target(stress_tests)
  add_custom_target(fuzzers)
  add_custom_target(benchmarks)
  if(units)
    add_dependencies(unit_tests ${units})
  endif()
  if(stress)
    add_dependencies(stress_tests ${stress})
  endif()
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
  if(benches)
    add_dependencies(benchmarks ${benches})
  endif()
  # Lists of built binaries (full paths) for the test script.
  set(fuzz_paths "")
  foreach(f IN LISTS fuzzers)
    string(APPEND fuzz_paths "$<TARGET_FILE:${f}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${fuzz_paths}")
  set(bench_paths "")
  foreach(b IN LISTS benches)
    string(APPEND bench_paths "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks.txt CONTENT "${bench_paths}")
endfunction()
