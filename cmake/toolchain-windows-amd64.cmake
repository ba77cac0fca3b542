# Cross build for 64-bit Windows with MinGW-w64 (GCC 12, POSIX threads),
# against the static libraries of scripts/deps.sh:
#
#   cmake -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-windows-amd64.cmake \
#         -DQUORVEL_DEPS=$(scripts/deps.sh windows-amd64 | tail -n1) -DQUORVEL_STATIC_DEPS=ON
#
# Programs link with -static, so an .exe needs no MinGW DLL beside it; tests
# and their discovery run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_qv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qv_triple}-windres)

# The prefix comes from the cache or the environment; try_compile projects
# read this file again and get it passed on.
if(NOT QUORVEL_DEPS AND DEFINED ENV{QUORVEL_DEPS})
  set(QUORVEL_DEPS "$ENV{QUORVEL_DEPS}")
endif()
set(QUORVEL_DEPS "${QUORVEL_DEPS}" CACHE PATH "Prefix of the static libraries (scripts/deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_DEPS)

set(CMAKE_FIND_ROOT_PATH ${QUORVEL_DEPS} /usr/${_qv_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the prefix's files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_DEPS}/lib/pkgconfig:${QUORVEL_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
