# The desktop shell `tovrin`, its platform and engine layers (shell/platform,
# shell/embedder, shell/runner) and the plug-in libraries it links (plugins/).
# Every shared library of the shell goes to one folder beside the program, which finds
# them there ($ORIGIN/lib), so a copy of the folder runs as it is.
# Included by every list of the shell and the plug-ins (plugins/ is read first).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 IMPORTED_TARGET GLOBAL gtk+-3.0)
if(NOT GTK3_FOUND)
  message(STATUS "shell: GTK 3 (libgtk-3-dev) not found; tovrin and its plug-ins are not built")
endif()
set(SHELL_OUTPUT_DIR ${CMAKE_BINARY_DIR}/shell CACHE INTERNAL "")
set(SHELL_LIBRARY_DIR ${CMAKE_BINARY_DIR}/shell/lib CACHE INTERNAL "")

# shell_add_shared_library(<name> [OUTPUT_NAME <file name>] SOURCES ... [LINK ...])
function(shell_add_shared_library name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE core_options)
  if(A_LINK)
    target_link_libraries(${name} PUBLIC ${A_LINK})
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${SHELL_LIBRARY_DIR}
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()
