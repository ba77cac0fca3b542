#!/usr/bin/env bash
# Builds the client's third-party libraries as static libraries from Debian
# 12's own source packages, for one target:
#
#   scripts/deps.sh windows-amd64|linux-amd64|linux-arm64
#   scripts/deps.sh --about <target>   what the target's client bundles (below)
#
# The result is a prefix (include/, lib/, lib/pkgconfig/, lib/cmake/, share/)
# at ${QUORVEL_DEPS_CACHE:-/var/cache/quorvel-deps}/<target>-<key>, where the
# key is a hash of the target, the compilers' version lines, the source
# versions and this file. A complete prefix is reused as it is. The prefix's
# path is the last line of stdout; progress goes to stderr and each step's
# output to its own log, whose tail is shown when the step fails.
#
# Sources come from a private apt state under the cache folder (the machine's
# apt setup is left alone). Their integrity rests on the archive's signed
# index: apt checks every downloaded file against it, and dpkg-source checks
# the tarballs against the .dsc when it extracts them (Debian's patches are
# applied then). A pinned version that the archive no longer carries is
# replaced by a newer Debian revision of the same upstream version, with a
# warning; the key then changes with it.
#
# The same sources give the same bytes wherever they are built: the random
# work folder and the stage are mapped out of every file name the compilers
# record, each package's time stamps are its Debian changelog's time
# (SOURCE_DATE_EPOCH), and archives are written without owners or times.
#
# Each library's licence files (debian/copyright and the upstream licence
# text) are kept in the prefix under share/quorvel-deps/<package>/, listed in
# share/quorvel-deps/components.tsv; scripts/bom.sh makes the notices and
# the bill of materials of a release from them.
set -euo pipefail

usage() {
  echo "usage: $0 windows-amd64|linux-amd64|linux-arm64" >&2
  exit 2
}
ABOUT_ONLY=0
if [ "${1:-}" = --about ]; then
  ABOUT_ONLY=1
  shift
fi
[ $# -eq 1 ] || usage
TARGET=$1
SCRIPT=$(readlink -f "$0")
CACHE=${QUORVEL_DEPS_CACHE:-/var/cache/quorvel-deps}
JOBS=$(nproc)

log() { printf '[deps %s] %s\n' "$TARGET" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# Source packages and the versions built. c-ares is the Linux resolver (a
# static glibc cannot resolve names through NSS); GoogleTest is for running
# the Windows tests under wine.
declare -A PIN=(
  [zlib]=1:1.2.13.dfsg-1
  [openssl]=3.0.20-1~deb12u2
  [c-ares]=1.18.1-3
  [nghttp2]=1.52.0-1+deb12u3
  [libzstd]=1.5.4+dfsg2-5
  [curl]=7.88.1-10+deb12u15
  [libarchive]=3.6.2-1+deb12u5
  [fmtlib]=9.1.0+ds1-2
  [nlohmann-json3]=3.11.2-2
  [googletest]=1.12.1-0.2
)

# What each library is in the client's notices and bill of materials: its
# name, its licence as an SPDX expression and the upstream files with the
# licence text (the rest of what they say comes from debian/copyright).
# GoogleTest has none: it is linked only into the tests.
declare -A ABOUT=(
  [zlib]="zlib|Zlib|LICENSE"
  [openssl]="OpenSSL|Apache-2.0|LICENSE.txt"
  [c-ares]="c-ares|MIT|LICENSE.md"
  [nghttp2]="nghttp2|MIT|COPYING"
  [libzstd]="zstd|BSD-3-Clause OR GPL-2.0-only|LICENSE COPYING"
  [curl]="curl|curl|COPYING"
  [libarchive]="libarchive|BSD-2-Clause|COPYING"
  [fmtlib]="fmt|MIT|LICENSE.rst"
  [nlohmann-json3]="nlohmann-json|MIT|LICENSE.MIT"
)

# Per-target tools -----------------------------------------------------------
APT_PKGS=(dpkg-dev debian-archive-keyring cmake ninja-build make perl pkgconf patch xz-utils bzip2)
case $TARGET in
  windows-amd64)
    TRIPLE=x86_64-w64-mingw32
    CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix
    CM_SYSTEM=Windows CM_PROC=x86_64
    OSSL_TARGET=mingw64
    # Where OpenSSL would look for its own files: only an administrator can
    # create it. Nothing is read from it: no configuration is loaded and
    # curl does not fall back to its CA files (see build_curl).
    OSSL_DIR="C:/Program Files/Common Files/SSL"
    CA_FALLBACK=OFF
    PACKAGES=(zlib openssl nghttp2 libzstd curl libarchive fmtlib nlohmann-json3 googletest)
    # The C and C++ runtimes the toolchain links in statically: name, the
    # Debian package that holds it, licence, the licence text's file.
    RUNTIMES=("MinGW-w64 runtime|mingw-w64-x86-64-dev|ZPL-2.1|"
      "winpthreads|mingw-w64-x86-64-dev|MIT AND BSD-3-Clause|"
      "libstdc++ and libgcc|g++-mingw-w64-x86-64-posix|GPL-3.0-or-later WITH GCC-exception-3.1|/usr/share/common-licenses/GPL-3")
    APT_PKGS+=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      mingw-w64-tools)
    ;;
  linux-amd64 | linux-arm64)
    if [ "$TARGET" = linux-amd64 ]; then
      TRIPLE=x86_64-linux-gnu CC=gcc CXX=g++ CM_SYSTEM="" CM_PROC=x86_64 OSSL_TARGET=linux-x86_64
      APT_PKGS+=(gcc g++ libc6-dev)
      RUNTIMES=("glibc|libc6-dev|LGPL-2.1-or-later|/usr/share/common-licenses/LGPL-2.1"
        "libstdc++ and libgcc|libstdc++-12-dev|GPL-3.0-or-later WITH GCC-exception-3.1|/usr/share/common-licenses/GPL-3")
    else
      TRIPLE=aarch64-linux-gnu CC=$TRIPLE-gcc CXX=$TRIPLE-g++ CM_SYSTEM=Linux CM_PROC=aarch64
      OSSL_TARGET=linux-aarch64
      # qemu runs what the configure steps must run of the target's.
      APT_PKGS+=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static)
      CM_EMULATOR="qemu-aarch64-static -L /usr/$TRIPLE"
      RUNTIMES=("glibc|libc6-dev-arm64-cross|LGPL-2.1-or-later|/usr/share/common-licenses/LGPL-2.1"
        "libstdc++ and libgcc|libstdc++-12-dev-arm64-cross|GPL-3.0-or-later WITH GCC-exception-3.1|/usr/share/common-licenses/GPL-3")
    fi
    # The CA store every common distribution has (a hashed folder on
    # Debian's family, cert.pem elsewhere); SSL_CERT_FILE/SSL_CERT_DIR
    # override it.
    OSSL_DIR=/etc/ssl
    CA_FALLBACK=ON
    PACKAGES=(zlib openssl c-ares nghttp2 libzstd curl libarchive fmtlib nlohmann-json3)
    ;;
  *) usage ;;
esac
if [ "$TARGET" = linux-amd64 ]; then
  AR=ar RANLIB=ranlib
else
  AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib
fi

# --about: one line per bundled component, fields split by "|":
#   library|<source package>|<pinned version>|<name>|<SPDX licence>|<files>
#   runtime|<Debian package>||<name>|<SPDX licence>|<licence text file>
if ((ABOUT_ONLY)); then
  for p in "${PACKAGES[@]}"; do
    [ -n "${ABOUT[$p]:-}" ] && echo "library|$p|${PIN[$p]}|${ABOUT[$p]}"
  done
  for r in "${RUNTIMES[@]}"; do
    IFS='|' read -r name pkg lic file <<<"$r"
    echo "runtime|$pkg||$name|$lic|$file"
  done
  exit 0
fi

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  local SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update >&2
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}" >&2
}
install_missing "${APT_PKGS[@]}"

mkdir -p "$CACHE"
COMPILER_ID="$($CC --version | head -n1) / $($CXX --version | head -n1) / $($CC -dumpmachine)"
SCRIPT_SUM=$(sha256sum "$SCRIPT" | cut -c1-64)

# key_for PKG=VERSION... : the cache key of this target built from those sources.
key_for() {
  printf '%s\n' "$TARGET" "$COMPILER_ID" "$SCRIPT_SUM" "$@" | sha256sum | cut -c1-12
}
complete() { [ -f "$1/.complete" ]; }

# One build per target at a time; a second caller waits, then finds it done.
exec 8>"$CACHE/.lock-$TARGET"
flock 8

PINNED=()
for p in "${PACKAGES[@]}"; do PINNED+=("$p=${PIN[$p]}"); done
PREFIX=$CACHE/$TARGET-$(key_for "${PINNED[@]}")
if complete "$PREFIX"; then
  log "up to date"
  echo "$PREFIX"
  exit 0
fi

# Sources -------------------------------------------------------------------
APT_DIR=$CACHE/apt
SRC_DIR=$CACHE/src
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$SRC_DIR"
# The same archive and suites as the machine's own Debian entry, for sources.
cat >"$APT_DIR/sources.list.new" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
mv "$APT_DIR/sources.list.new" "$APT_DIR/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
  -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -q)
exec 7>"$CACHE/.lock-sources"
flock 7

APT_UPDATED=0
apt_update() {
  ((APT_UPDATED)) && return 1
  log "reading the archive's source index"
  apt-get "${APT_OPTS[@]}" update >&2 || die "apt-get update of the source index failed"
  APT_UPDATED=1
}
ls "$APT_DIR/lists/"*Sources* >/dev/null 2>&1 || apt_update

# candidates PKG VERSION: the pinned version if the index has it, then newer
# revisions of the same upstream version, newest first.
candidates() {
  local pkg=$1 pin=$2 v
  local known
  known=$(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$pkg" 2>/dev/null |
    awk '/^Version: /{print $2}' | sort -u)
  if grep -qxF "$pin" <<<"$known"; then echo "$pin"; fi
  for v in $known; do
    [ "${v%-*}" = "${pin%-*}" ] && dpkg --compare-versions "$v" gt "$pin" && echo "$v"
  done | sort -r -V
  return 0
}

# fetch PKG VERSION: downloads the source package (once) and prints the
# version it got.
fetch() {
  local pkg=$1 pin=$2 v dsc
  local tries
  tries=$(candidates "$pkg" "$pin")
  if [ -z "$tries" ] && apt_update; then tries=$(candidates "$pkg" "$pin"); fi
  for v in $tries; do
    if (cd "$SRC_DIR" && apt-get "${APT_OPTS[@]}" source --download-only --only-source "$pkg=$v") \
      >"$SRC_DIR/.fetch-$pkg.log" 2>&1; then
      dsc=$(dsc_of "$pkg" "$v")
      [ -f "$dsc" ] || die "$pkg $v: no $dsc after download"
      [ "$v" = "$pin" ] || log "warning: $pkg $pin is not in the archive; using $v (update the pin)"
      echo "$v"
      return 0
    fi
    log "$pkg $v could not be fetched:"
    grep -E '^(E|W):' "$SRC_DIR/.fetch-$pkg.log" | head -n 5 >&2 || true
  done
  die "no source of $pkg $pin (or a newer revision of it) in the archive"
}
dsc_of() { # the .dsc's name drops the epoch
  echo "$SRC_DIR/${1}_${2#*:}.dsc"
}

declare -A VER
RESOLVED=()
for p in "${PACKAGES[@]}"; do
  VER[$p]=$(fetch "$p" "${PIN[$p]}")
  RESOLVED+=("$p=${VER[$p]}")
done
flock -u 7

KEY=$(key_for "${RESOLVED[@]}")
PREFIX=$CACHE/$TARGET-$KEY
if complete "$PREFIX"; then
  log "up to date"
  echo "$PREFIX"
  exit 0
fi

# Build ---------------------------------------------------------------------
STAGE=$PREFIX.tmp
rm -rf "$STAGE" "$PREFIX"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-deps-$TARGET.XXXXXX")
LOGS=$WORK/logs
mkdir -p "$LOGS" "$WORK/src" "$WORK/b" "$STAGE"
finish() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    rm -rf "$STAGE"
    log "failed; logs and build trees kept in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap finish EXIT
log "building into $PREFIX (work in $WORK)"
T0=$SECONDS

STEP_NO=0
# step NAME CMD...: runs CMD with its output in a log of its own.
step() {
  local name=$1 t=$SECONDS
  shift
  STEP_NO=$((STEP_NO + 1))
  local logf
  logf=$LOGS/$(printf '%02d' $STEP_NO)-${name// /-}.log
  if ! "$@" >"$logf" 2>&1; then
    log "step '$name' failed; its first error and its end ($logf):"
    grep -n -m1 -A12 -E 'CMake Error|error:|Error [0-9]+|\*\*\*' "$logf" >&2 || true
    echo "..." >&2
    tail -n 25 "$logf" >&2
    exit 1
  fi
  log "$name ($((SECONDS - t)) s)"
}

# extract PKG: the source tree with Debian's patches applied, in $WORK/src/PKG.
# What follows of PKG's build takes its time stamps from its changelog, and
# its licence files go to the stage (see record_licence).
extract() {
  local pkg=$1
  step "$pkg extract" dpkg-source --require-strong-checksums -x "$(dsc_of "$pkg" "${VER[$pkg]}")" \
    "$WORK/src/$pkg"
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$WORK/src/$pkg/debian/changelog" -STimestamp)
  export SOURCE_DATE_EPOCH
  record_licence "$pkg"
}

# record_licence PKG: copies debian/copyright and the upstream licence files
# that ABOUT names to share/quorvel-deps/PKG/ and adds PKG's line to
# components.tsv (source package, version, SHA-256 of the .dsc, name,
# licence, the files copied).
LIC_DIR=$STAGE/share/quorvel-deps
record_licence() {
  local pkg=$1 about=${ABOUT[$1]:-} name lic files f copied=copyright dsc
  [ -n "$about" ] || return 0
  IFS='|' read -r name lic files <<<"$about"
  mkdir -p "$LIC_DIR/$pkg"
  cp "$WORK/src/$pkg/debian/copyright" "$LIC_DIR/$pkg/copyright"
  for f in $files; do
    [ -f "$WORK/src/$pkg/$f" ] || die "$pkg: no upstream licence file $f"
    cp "$WORK/src/$pkg/$f" "$LIC_DIR/$pkg/$f"
    copied+=" $f"
  done
  dsc=$(sha256sum <"$(dsc_of "$pkg" "${VER[$pkg]}")" | cut -c1-64)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$pkg" "${VER[$pkg]}" "$dsc" "$name" "$lic" "$copied" \
    >>"$LIC_DIR/components.tsv"
}

CCACHE=""
if [ "${QUORVEL_DEPS_CCACHE:-1}" = 1 ] && command -v ccache >/dev/null; then
  CCACHE=ccache
  export CCACHE_BASEDIR=$WORK
fi
# Section flags let the client's link drop what it does not use. The maps
# keep the work folder's random name and the stage's path out of the file
# names the compiler records (__FILE__ in asserts and error texts): the
# CMake builds name every source by its absolute path. OpenSSL and zlib
# build in their source trees with relative names, and OpenSSL prints its
# compiler flags into the library (OpenSSL_version), so no map goes there.
MAP_FLAGS="-ffile-prefix-map=$WORK=/quorvel-deps -ffile-prefix-map=$STAGE=/quorvel-deps/prefix"
OPT_FLAGS="-O2 -ffunction-sections -fdata-sections"
# Archives without owners, modes or times (D), whatever the binutils'
# default is.
ARFLAGS_D=rcD

# The libraries' CMake builds see only the stage, never the build machine's
# own libraries.
TOOLCHAIN=$WORK/toolchain.cmake
{
  if [ -n "$CM_SYSTEM" ]; then
    echo "set(CMAKE_SYSTEM_NAME $CM_SYSTEM)"
    echo "set(CMAKE_SYSTEM_PROCESSOR $CM_PROC)"
  fi
  echo "set(CMAKE_C_COMPILER $CC)"
  echo "set(CMAKE_CXX_COMPILER $CXX)"
  [ "$TARGET" = windows-amd64 ] && echo "set(CMAKE_RC_COMPILER $TRIPLE-windres)"
  [ -n "${CM_EMULATOR:-}" ] && echo "set(CMAKE_CROSSCOMPILING_EMULATOR $CM_EMULATOR)"
  echo "set(CMAKE_FIND_ROOT_PATH \"$STAGE\")"
  echo "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)"
  echo "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)"
  echo "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)"
  echo "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
} >"$TOOLCHAIN"
export PKG_CONFIG_LIBDIR=$STAGE/lib/pkgconfig:$STAGE/share/pkgconfig PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR

# cmake_lib NAME SRCDIR [-DOPTION...]: configure, build and install one
# library's CMake project (the default target unless CM_TARGET is set).
cmake_lib() {
  local name=$1 src=$2
  shift 2
  local b=$WORK/b/$name
  local launcher=()
  [ -n "$CCACHE" ] && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  step "$name configure" cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$STAGE" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF -DCMAKE_C_FLAGS="$OPT_FLAGS $MAP_FLAGS ${EXTRA_CFLAGS:-}" \
    -DCMAKE_CXX_FLAGS="$OPT_FLAGS $MAP_FLAGS" -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG "-DCMAKE_C_ARCHIVE_CREATE=<CMAKE_AR> qcD <TARGET> <OBJECTS>" \
    "-DCMAKE_CXX_ARCHIVE_CREATE=<CMAKE_AR> qcD <TARGET> <OBJECTS>" \
    "-DCMAKE_C_ARCHIVE_APPEND=<CMAKE_AR> qD <TARGET> <OBJECTS>" \
    "-DCMAKE_CXX_ARCHIVE_APPEND=<CMAKE_AR> qD <TARGET> <OBJECTS>" \
    "-DCMAKE_C_ARCHIVE_FINISH=<CMAKE_RANLIB> -D <TARGET>" \
    "-DCMAKE_CXX_ARCHIVE_FINISH=<CMAKE_RANLIB> -D <TARGET>" "$@"
  if [ -n "${CM_TARGET:-}" ]; then
    step "$name build" cmake --build "$b" -j "$JOBS" --target "$CM_TARGET"
  else
    step "$name build" cmake --build "$b" -j "$JOBS"
    step "$name install" cmake --install "$b"
  fi
}

build_zlib() {
  extract zlib
  local s=$WORK/src/zlib
  local chost=()
  [ "$TARGET" = linux-amd64 ] || chost=(CHOST=$TRIPLE)
  step "zlib configure" env -C "$s" "${chost[@]}" CC="${CCACHE:+$CCACHE }$CC" AR="$AR" RANLIB="$RANLIB" \
    CFLAGS="$OPT_FLAGS" ./configure --static --prefix="$STAGE" --libdir="$STAGE/lib"
  step "zlib build" make -C "$s" -j "$JOBS" ARFLAGS=$ARFLAGS_D "RANLIB=$RANLIB -D" libz.a
  step "zlib install" make -C "$s" ARFLAGS=$ARFLAGS_D "RANLIB=$RANLIB -D" install
}

build_openssl() {
  extract openssl
  local s=$WORK/src/openssl
  local rc=()
  [ "$TARGET" = windows-amd64 ] && rc=(RC="$TRIPLE-windres")
  # Only libcrypto and libssl, without engines, loadable modules, the legacy
  # provider and automatic loading of a configuration file (one written for
  # the host's own OpenSSL may not suit this one).
  step "openssl configure" env -C "$s" CC="${CCACHE:+$CCACHE }$CC" AR="$AR" RANLIB="$RANLIB" "${rc[@]}" \
    perl Configure "$OSSL_TARGET" --prefix="$STAGE" --libdir=lib no-shared no-module no-dso \
    no-engine no-legacy no-tests no-autoload-config no-comp no-srp -ffunction-sections \
    -fdata-sections
  # The folders compiled into libcrypto are set here: Configure would put a
  # Windows path under the prefix, and nothing of the build machine's
  # belongs in the client.
  local dirs=(OPENSSLDIR="$OSSL_DIR" ENGINESDIR="$OSSL_DIR/engines-3"
    MODULESDIR="$OSSL_DIR/ossl-modules")
  dirs+=(ARFLAGS=rD "RANLIB=$RANLIB -D")
  step "openssl build" make -C "$s" -j "$JOBS" "${dirs[@]}" build_libs
  step "openssl install" make -C "$s" "${dirs[@]}" install_dev
}

build_cares() {
  extract c-ares
  cmake_lib c-ares "$WORK/src/c-ares" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_nghttp2() {
  extract nghttp2
  local skip=() p
  # Its configure looks for what its programs would use; the library needs
  # none of it.
  for p in OpenSSL ZLIB Python3 Libev Libcares Systemd Jansson Libevent LibXml2 Jemalloc CUnit \
    Libngtcp2 Libngtcp2_crypto_openssl Libnghttp3 Libbpf; do
    skip+=(-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON)
  done
  # MinGW has both clock_gettime and GetTickCount64, and nghttp2 1.52 fails
  # to link with both: the Windows clock it is.
  [ "$TARGET" = windows-amd64 ] && skip+=(-DHAVE_CLOCK_GETTIME=0)
  cmake_lib nghttp2 "$WORK/src/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF \
    -DWITH_JEMALLOC=OFF "${skip[@]}"
}

build_zstd() {
  extract libzstd
  cmake_lib zstd "$WORK/src/libzstd/build/cmake" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=ON
}

build_curl() {
  extract curl
  local s=$WORK/src/curl
  # Debian builds its GnuTLS and NSS flavours with the last two patches
  # applied; the OpenSSL build is made without them.
  step "curl unpatch flavours" sh -c "cd '$s' && patch -R -p1 <debian/patches/99_nss.patch &&
    patch -R -p1 <debian/patches/90_gnutls.patch"
  local resolver=() cflags=""
  if [ "$TARGET" = windows-amd64 ]; then
    # Names are resolved on threads by the system. Certificates are checked
    # by OpenSSL against the Windows root store when the client asks for
    # CURLSSLOPT_NATIVE_CA (curl's wincrypt check must pass for that), or
    # against the CA file it names. nghttp2 is linked statically. SSPI
    # gives Negotiate and NTLM against a company proxy with the user's
    # logon (no password in the program, no MD4 from OpenSSL). curl's
    # CURL_WINDOWS_SSPI option is tied to Schannel, so its result is set
    # directly; curl loads secur32.dll itself when it first needs it.
    resolver=(-DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON -DCURL_USE_SCHANNEL=OFF
      -DUSE_WINDOWS_SSPI=ON -DCURL_DISABLE_NTLM=OFF -DENABLE_UNICODE=OFF)
    cflags="-DNGHTTP2_STATICLIB"
  else
    # c-ares reads /etc/hosts and /etc/resolv.conf itself: no NSS modules
    # are needed at run time. Without a CA file from the client, OpenSSL's
    # default places are used (OSSL_DIR, or SSL_CERT_FILE/SSL_CERT_DIR).
    resolver=(-DENABLE_ARES=ON -DCURL_DISABLE_NTLM=ON)
  fi
  EXTRA_CFLAGS=$cflags cmake_lib curl "$s" -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DCURL_LTO=OFF -DENABLE_CURLDEBUG=OFF -DENABLE_DEBUG=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$STAGE" \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_CA_FALLBACK=$CA_FALLBACK -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DZLIB_ROOT="$STAGE" \
    -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_RTSP=ON \
    -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_DICT=ON \
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_POP3=ON \
    -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON \
    -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON \
    -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON \
    -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON -DENABLE_WEBSOCKETS=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF "${resolver[@]}"
}

build_libarchive() {
  extract libarchive
  local s=$WORK/src/libarchive b=$WORK/b/libarchive
  # Tar reading and writing needs none of the optional libraries: the
  # client compresses with libzstd itself.
  CM_TARGET=archive_static cmake_lib libarchive "$s" -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_ZLIB=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF \
    -DENABLE_ICONV=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF -DPOSIX_REGEX_LIB=NONE
  # Its install rule wants the shared library too; the static one and the
  # headers are all there is to install. Windows names it libarchive_static.
  local lib=$b/libarchive/libarchive.a
  [ -f "$lib" ] || lib=$b/libarchive/libarchive_static.a
  mkdir -p "$STAGE/lib/pkgconfig" "$STAGE/include"
  cp "$lib" "$STAGE/lib/libarchive.a"
  cp "$s/libarchive/archive.h" "$s/libarchive/archive_entry.h" "$STAGE/include/"
  cp "$b/build/pkgconfig/libarchive.pc" "$STAGE/lib/pkgconfig/"
}

build_fmt() {
  extract fmtlib
  cmake_lib fmt "$WORK/src/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
}

build_json() {
  extract nlohmann-json3
  cmake_lib nlohmann-json "$WORK/src/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_gtest() {
  extract googletest
  cmake_lib googletest "$WORK/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# pkg-config files name their folders relative to themselves, so the
# prefix can be renamed (and moved).
relocate_pc() {
  local f
  for f in "$STAGE"/lib/pkgconfig/*.pc "$STAGE"/share/pkgconfig/*.pc; do
    [ -f "$f" ] || continue
    sed -i -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' -e "s|$STAGE|\${prefix}|g" \
      -e "s|$PREFIX|\${prefix}|g" "$f"
  done
}

build_zlib
build_openssl
[ "$TARGET" = windows-amd64 ] || build_cares
build_nghttp2
build_zstd
relocate_pc
build_curl
build_libarchive
build_fmt
build_json
[ "$TARGET" = windows-amd64 ] && build_gtest
relocate_pc

# Finish: only what a build of the client uses, every path pointing at the
# final prefix, a note of what it is, then the stamp and the rename.
rm -rf "$STAGE/bin" "$STAGE/share/man" "$STAGE/share/doc" "$STAGE/share/nghttp2" "$STAGE"/lib/*.la
grep -rlI --null -F "$STAGE" "$STAGE" | xargs -0r sed -i "s|$STAGE|$PREFIX|g"
if left=$(grep -rl -F "$STAGE" "$STAGE"); then
  die "files still naming the stage: $left"
fi
# The work folder's name is random: a library that records it would make
# every client built from this prefix differ from one built elsewhere.
if left=$(grep -rl -F "$WORK" "$STAGE"); then
  die "files naming the work folder $WORK: $left"
fi
for p in "${PACKAGES[@]}"; do
  [ -z "${ABOUT[$p]:-}" ] || grep -q "^$p	" "$LIC_DIR/components.tsv" ||
    die "no licence files recorded for $p"
done
expect=(libcurl.a libssl.a libcrypto.a libnghttp2.a libz.a libzstd.a libarchive.a libfmt.a)
[ "$TARGET" = windows-amd64 ] && expect+=(libgtest.a libgtest_main.a libgmock.a)
[ "$TARGET" = windows-amd64 ] || expect+=(libcares.a)
for f in "${expect[@]}"; do [ -f "$STAGE/lib/$f" ] || die "missing lib/$f"; done
[ -f "$STAGE/include/nlohmann/json.hpp" ] || die "missing include/nlohmann/json.hpp"
{
  echo "target: $TARGET"
  echo "key: $KEY"
  echo "compilers: $COMPILER_ID"
  printf 'source: %s\n' "${RESOLVED[@]}"
  echo "built: $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - T0)) s"
} >"$STAGE/quorvel-deps.txt"
echo "$KEY" >"$STAGE/.complete"
mv "$STAGE" "$PREFIX"
log "done in $((SECONDS - T0)) s"
echo "$PREFIX"
