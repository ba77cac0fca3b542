# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC,
# against the static libraries of scripts/deps.sh:
#
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-arm64.cmake \
#         -DQUORVEL_DEPS=$(scripts/deps.sh linux-arm64 | tail -n1) -DQUORVEL_STATIC_DEPS=ON
#
# Programs run under qemu's user-mode emulator with the cross C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_qv_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_qv_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_qv_triple}-g++)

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

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${_qv_triple})
