# quorvel_core_sources(root out): the files of the product's library (all of
# root/src but the program's main) for the system being built for, into the
# variable out. The main build and the fuzz targets compile the same list.
#
# src/platform keeps one file list per system, by the end of the name:
#   *_posix.cpp    any POSIX system (Linux and macOS alike)
#   *_linux.cpp    Linux only (its system calls, /proc, its file systems)
#   *_windows.cpp  Windows
# Linux builds the first two lists, Windows the third. macOS is not built
# yet: its port adds *_darwin.cpp files for what the Linux list supplies
# (src/platform/platform.h names those functions) and fills its branch
# below.
function(quorvel_core_sources root out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "src/app/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "src/platform/[a-z0-9_]*_(posix|linux|windows)\\.cpp$")
  file(GLOB posix CONFIGURE_DEPENDS ${root}/src/platform/*_posix.cpp)
  file(GLOB linux CONFIGURE_DEPENDS ${root}/src/platform/*_linux.cpp)
  file(GLOB windows CONFIGURE_DEPENDS ${root}/src/platform/*_windows.cpp)
  if(WIN32)
    list(APPEND sources ${windows})
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND sources ${posix} ${linux})
  elseif(APPLE)
    # The _posix list and *_darwin.cpp files, once those exist.
    message(FATAL_ERROR "macOS is not built yet: its port supplies *_darwin.cpp files for what "
                        "the *_linux.cpp files do (src/platform/platform.h names them)")
  else()
    message(FATAL_ERROR "no platform files for ${CMAKE_SYSTEM_NAME}: Linux and Windows are "
                        "built (src/platform/platform.h tells what a new system must supply)")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
