# Building against the static libraries of scripts/deps.sh instead of the
# system's shared ones: QUORVEL_DEPS is the prefix the script printed. This
# file is included before the libraries are found, to make the finds take the
# prefix's archives; quorvel_static_deps_link() is called after them, to add
# what an archive cannot say about itself.
#
# Programs link with -static: on Windows no MinGW DLL is needed beside the
# .exe, on Linux the binary needs nothing but the kernel (curl resolves names
# with c-ares, so no NSS module is loaded).

if(NOT QUORVEL_DEPS AND DEFINED ENV{QUORVEL_DEPS})
  set(QUORVEL_DEPS "$ENV{QUORVEL_DEPS}")
endif()
set(QUORVEL_DEPS "${QUORVEL_DEPS}" CACHE PATH "Prefix of the static libraries (scripts/deps.sh)")
if(NOT EXISTS "${QUORVEL_DEPS}/.complete")
  message(FATAL_ERROR "QUORVEL_STATIC_DEPS needs QUORVEL_DEPS set to a prefix that "
                      "scripts/deps.sh completed (got '${QUORVEL_DEPS}')")
endif()
message(STATUS "static libraries from ${QUORVEL_DEPS}")

list(PREPEND CMAKE_PREFIX_PATH "${QUORVEL_DEPS}")
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_DEPS}/lib/pkgconfig:${QUORVEL_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR "${QUORVEL_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)  # also gives OpenSSL::Crypto its Windows libraries
set(ZLIB_ROOT "${QUORVEL_DEPS}")
set(ZLIB_USE_STATIC_LIBS ON)
# A shared library found on the build machine must never stand in for one of
# the archives.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Linux programs are static PIE: still nothing but the kernel needed, and
# the program image gets a random address each run like every other part of
# the process (a plain -static image sits at one fixed address). It needs
# every archive built as position-independent code, which Debian's compiler
# makes by default; QUORVEL_STATIC_PIE=OFF links plain -static.
option(QUORVEL_STATIC_PIE "Link Linux programs with -static-pie (ASLR of the program image)" ON)
if(NOT WIN32 AND QUORVEL_STATIC_PIE)
  add_link_options(-static-pie)
else()
  add_link_options(-static)
endif()
# Platform code leaves out what a static glibc cannot do safely (getpwuid).
add_compile_definitions(QUORVEL_STATIC_BUILD=1)

function(quorvel_static_deps_link)
  # curl's own CMake package brings CURL_STATICLIB and curl's dependencies;
  # FindCURL's fallback would bring neither.
  get_target_property(_curl_deps CURL::libcurl INTERFACE_LINK_LIBRARIES)
  if(NOT _curl_deps)
    message(FATAL_ERROR "CURL::libcurl carries no dependencies: not curl's package from "
                        "${QUORVEL_DEPS}?")
  endif()
  # The archive's header declares its functions as DLL imports unless told
  # otherwise.
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
                                                             LIBARCHIVE_STATIC)
  if(WIN32)
    # Its digests and random numbers come from the CryptoAPI.
    set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES advapi32)
  endif()
endfunction()
