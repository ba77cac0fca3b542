# The third-party libraries the product links, found once for every build
# that compiles it: the main build, the fuzz targets and the check program
# of scripts/deps.sh. QUORVEL_LIBRARIES is the list to link.
#
# With QUORVEL_STATIC_DEPS set the finds take the archives of scripts/deps.sh
# (cmake/static_deps.cmake: included before the finds, to point them at its
# prefix, and completed after them with what an archive cannot say about
# itself); otherwise the system's shared libraries.
if(QUORVEL_STATIC_DEPS)
  include(${CMAKE_CURRENT_LIST_DIR}/static_deps.cmake)
  # The prefix lives in whatever cache folder built it: its headers' names
  # (__FILE__ in their inline code) must not carry that folder into the
  # program, or two build machines give two different programs.
  add_compile_options("-ffile-prefix-map=${QUORVEL_DEPS}=/quorvel-deps")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

if(QUORVEL_STATIC_DEPS)
  quorvel_static_deps_link()
endif()

set(QUORVEL_LIBRARIES CURL::libcurl OpenSSL::Crypto OpenSSL::SSL nlohmann_json::nlohmann_json
                      fmt::fmt LibArchive::LibArchive PkgConfig::ZSTD Threads::Threads)
