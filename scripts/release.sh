#!/usr/bin/env bash
# Builds the release assets into dist/, laid out as a bridge's builds folder
# serves them (devbridge --builds dist): for each target the executable
# quorvel-<os>-<arch> (".exe" for windows), its digest line in
# <asset>.sha256, its signature in <asset>.sig when a signing key is given,
# and the file `version` naming the build they all are.
#
#   bash scripts/release.sh           build every target, then package them
#   bash scripts/release.sh package   package the assets already in dist/
#                                     (built elsewhere, or to sign again)
#   bash scripts/release.sh --unsigned-for-tests
#                                     build without any key, for tests only:
#                                     the assets are named
#                                     quorvel-<os>-<arch>-unsigned-for-tests
#                                     (".exe" after it for windows), a name no
#                                     client asks for, and they carry no .sig
#
# Partners' assets are signed: without QUORVEL_SIGNING_KEY the script stops
# (in `package` always; when building, unless QUORVEL_UPDATE_PUBKEY names
# the key the signing is done with elsewhere, or --unsigned-for-tests). A
# client built with no key refuses every update, and one whose assets are
# unsigned cannot be updated to.
#
# Environment:
#   QUORVEL_RELEASE_TARGETS  what to build (default: linux-amd64 linux-arm64
#                            windows-amd64)
#   QUORVEL_RELEASE_DEPS     deps (default): each target's libraries come from
#                            scripts/deps.sh <target> and are linked in
#                            statically; system: this machine's own target
#                            only, against its shared libraries (to try an
#                            update here, not to give to partners)
#   QUORVEL_SIGNING_KEY      the Ed25519 private key (PEM) to sign with: each
#                            asset gets a .sig, and the clients built trust
#                            its public half
#   QUORVEL_UPDATE_PUBKEY    the public key (PEM) the clients trust when the
#                            signing is done elsewhere; with a signing key it
#                            must be that key's public half
#   QUORVEL_DIST             where the assets go (default: dist)
#   QUORVEL_RELEASE_BUILD    the build folders' parent (default: build-release)
#
#   QUORVEL_CODESIGN_*       the Windows program's and installers'
#                            Authenticode certificate (scripts/authenticode.sh)
#
# After the assets: scripts/packages.sh makes the .deb, .rpm, .zip, .msi and
# winget packages and SHA256SUMS (its environment is told there).
# docs/releases.md tells how an organisation makes its key and signs.
set -euo pipefail

die() {
  echo "release: $*" >&2
  exit 1
}
note() { echo "release: $*" >&2; }
absolute() { realpath -m -- "$1"; }

MODE=all
UNSIGNED=0
for arg in "$@"; do
  case "$arg" in
    package) MODE=package ;;
    --unsigned-for-tests) UNSIGNED=1 ;;
    *) die "usage: $0 [package | --unsigned-for-tests]" ;;
  esac
done
[ "$MODE" = all ] || [ "$UNSIGNED" -eq 0 ] ||
  die "package signs the assets in dist/: give QUORVEL_SIGNING_KEY (--unsigned-for-tests is for builds)"
# What marks assets made for tests: no client asks for a name with it.
TEST_MARK=-unsigned-for-tests
# Paths the caller gave are taken from where the script was called.
DIST=$(absolute "${QUORVEL_DIST:-$(dirname "$0")/../dist}")
BUILD_ROOT=$(absolute "${QUORVEL_RELEASE_BUILD:-$(dirname "$0")/../build-release}")
KEY=${QUORVEL_SIGNING_KEY:+$(absolute "$QUORVEL_SIGNING_KEY")}
PUBKEY=${QUORVEL_UPDATE_PUBKEY:+$(absolute "$QUORVEL_UPDATE_PUBKEY")}
# The code-signing files too (scripts/authenticode.sh).
for v in QUORVEL_CODESIGN_CERT QUORVEL_CODESIGN_KEY QUORVEL_CODESIGN_PKCS12 QUORVEL_CODESIGN_PASS_FILE; do
  if [ -n "${!v:-}" ]; then export "$v=$(absolute "${!v}")"; fi
done
cd "$(dirname "$0")/.."
ROOT=$PWD
TARGETS=${QUORVEL_RELEASE_TARGETS:-linux-amd64 linux-arm64 windows-amd64}
DEPS=${QUORVEL_RELEASE_DEPS:-deps}

host_target() {
  local arch
  case "$(uname -m)" in
    x86_64 | amd64) arch=amd64 ;;
    aarch64 | arm64) arch=arm64 ;;
    *) arch=$(uname -m) ;;
  esac
  echo "$(uname -s | tr '[:upper:]' '[:lower:]')-$arch"
}
HOST=$(host_target)

asset_name() {
  local n="quorvel-$1"
  [ "$UNSIGNED" -eq 1 ] && n+=$TEST_MARK
  [[ $1 == windows-* ]] && n+=".exe"
  echo "$n"
}

# The public key the clients are built to trust, as a file: the one given,
# else the signing key's public half; empty when there is neither.
PUB_FILE=""
prepare_keys() {
  if [ "$UNSIGNED" -eq 1 ]; then
    [ -z "$KEY" ] && [ -z "$PUBKEY" ] ||
      die "--unsigned-for-tests builds without a key: unset QUORVEL_SIGNING_KEY and QUORVEL_UPDATE_PUBKEY"
    return
  fi
  if [ -z "$KEY" ] && { [ "$MODE" = package ] || [ -z "$PUBKEY" ]; }; then
    die "no QUORVEL_SIGNING_KEY: partners' assets are signed, and a client built without a release key refuses every update (docs/releases.md tells how to make a key). For assets that only tests use: bash scripts/release.sh --unsigned-for-tests"
  fi
  if [ -n "$KEY" ]; then
    [ -r "$KEY" ] || die "QUORVEL_SIGNING_KEY: cannot read $KEY"
    openssl pkey -in "$KEY" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key' ||
      die "QUORVEL_SIGNING_KEY: $KEY is not an Ed25519 private key (docs/releases.md tells how to make one)"
    mkdir -p "$BUILD_ROOT"
    PUB_FILE="$BUILD_ROOT/release-key.pub.pem"
    openssl pkey -in "$KEY" -pubout -out "$PUB_FILE"
    if [ -n "$PUBKEY" ] &&
      [ "$(openssl pkey -pubin -in "$PUBKEY" 2>/dev/null)" != "$(cat "$PUB_FILE")" ]; then
      die "QUORVEL_UPDATE_PUBKEY ($PUBKEY) is not the public half of QUORVEL_SIGNING_KEY: the clients would refuse what this release signs"
    fi
  elif [ -n "$PUBKEY" ]; then
    [ -r "$PUBKEY" ] || die "QUORVEL_UPDATE_PUBKEY: cannot read $PUBKEY"
    PUB_FILE=$PUBKEY
  fi
}

# Fails before any build when a target cannot be built as asked.
check_target() {
  local target=$1
  case "$target" in
    linux-amd64 | linux-arm64 | windows-amd64) ;;
    *) die "unknown target '$target' (known: linux-amd64 linux-arm64 windows-amd64)" ;;
  esac
  case "$DEPS" in
    system)
      [ "$target" = "$HOST" ] ||
        die "QUORVEL_RELEASE_DEPS=system builds only this machine's target ($HOST), not $target"
      ;;
    deps)
      [ -f scripts/deps.sh ] ||
        die "scripts/deps.sh is missing: it builds the libraries that $(asset_name "$target") links in. To try a release on this machine: QUORVEL_RELEASE_DEPS=system QUORVEL_RELEASE_TARGETS=$HOST bash scripts/release.sh"
      [ "$target" = "$HOST" ] || [ -f "cmake/toolchain-$target.cmake" ] ||
        die "no toolchain file for $target: cmake/toolchain-$target.cmake is missing"
      ;;
    *) die "QUORVEL_RELEASE_DEPS must be deps or system, not '$DEPS'" ;;
  esac
}

VERSION=""
# Builds one target's asset into $DIST: configured afresh in a build folder
# of its own, with the flags that make the same commit give the same bytes.
build_asset() {
  local target=$1 name dir prefix exe version
  name=$(asset_name "$target")
  dir="$BUILD_ROOT/$target"
  local args=(-S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF
    "-DQUORVEL_UPDATE_PUBKEY=$PUB_FILE")
  case "$DEPS" in
    system)
      note "$name links this machine's shared libraries: for trying an update here, not for partners"
      ;;
    deps)
      # Its last line on standard output is the prefix it installed into;
      # what it says before goes to the terminal.
      # -a: opening /dev/stderr anew would empty a log file it is redirected to.
      prefix=$(bash scripts/deps.sh "$target" | tee -a /dev/stderr | tail -n 1) ||
        die "scripts/deps.sh $target failed"
      if [ -z "$prefix" ] || [ ! -d "$prefix" ]; then
        die "scripts/deps.sh $target did not end with the folder of its libraries (its last line: '$prefix')"
      fi
      args+=("-DQUORVEL_DEPS=$prefix" -DQUORVEL_STATIC_DEPS=ON)
      [ "$target" = "$HOST" ] || args+=("-DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/toolchain-$target.cmake")
      ;;
  esac
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # The same commit gives the same bytes: no path of this checkout or of the
  # build folder in the program (the later map wins for the build folder,
  # which may sit inside the checkout), a build id that hashes the contents,
  # no link time stamp in a PE file, and the commit's time for anything
  # that asks for the time of the build. A cache from an earlier run would
  # keep its flags: the folder is configured afresh.
  local cxxflags="-ffile-prefix-map=$ROOT=. -ffile-prefix-map=$dir=build"
  local ldflags="-s"
  case "$target" in
    windows-*) ldflags+=" -Wl,--no-insert-timestamp" ;;
    *) ldflags+=" -Wl,--build-id=sha1" ;;
  esac
  rm -f "$dir/CMakeCache.txt"
  CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" cmake "${args[@]}" >/dev/null
  cmake --build "$dir" --target quorvel
  exe="$dir/quorvel"
  [[ $target == windows-* ]] && exe+=".exe"
  version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$dir/generated/build_info.h")
  [ -n "$version" ] || die "no version in $dir/generated/build_info.h"
  if [ -n "$VERSION" ] && [ "$version" != "$VERSION" ]; then
    die "$name is version $version, the assets before it $VERSION"
  fi
  VERSION=$version
  install -m 0755 "$exe" "$DIST/$name"
  if [ "$target" = "$HOST" ]; then
    [ "$("$DIST/$name" version)" = "quorvel $version" ] || die "$DIST/$name does not run as version $version"
  fi
  # Beside it: its third-party notices and bill of materials, and for a
  # static glibc the kit that relinks it (docs/releases.md, "Licences").
  python3 scripts/bom.py "$target" "$DIST/$name" "$version" "${prefix:-system}" ||
    die "no notices or bill of materials for $name"
  if [ "$DEPS" = deps ] && [[ $target == linux-* ]]; then
    bash scripts/relink_kit.sh "$dir" "$DIST/$name" || die "no relink kit for $name"
  fi
}

# Writes each asset's digest line and, with a key, its signature over that
# line: the very text the client rebuilds from what it downloaded and the
# name it asked for.
package() {
  [ -f "$DIST/version" ] || die "$DIST/version is missing: it names the version of the assets beside it"
  local assets=() a
  for a in "$DIST"/quorvel-*; do
    case "$a" in *.sha256 | *.sig) continue ;; esac
    [ -f "$a" ] && assets+=("$(basename "$a")")
  done
  ((${#assets[@]})) || die "no assets in $DIST"
  if [ "$UNSIGNED" -eq 0 ]; then
    for a in "${assets[@]}"; do
      case "$a" in
        *"$TEST_MARK" | *"$TEST_MARK.exe") die "$a was built for tests only: it is not packaged for partners" ;;
      esac
    done
  fi
  for a in "${assets[@]}"; do
    printf '%s  %s\n' "$(sha256sum <"$DIST/$a" | cut -d ' ' -f 1)" "$a" >"$DIST/$a.sha256"
    rm -f "$DIST/$a.sig"
    if [ -n "$KEY" ]; then
      openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$DIST/$a.sha256" -out "$DIST/$a.sig"
      openssl pkeyutl -verify -rawin -pubin -inkey "$PUB_FILE" -in "$DIST/$a.sha256" \
        -sigfile "$DIST/$a.sig" >/dev/null || die "the signature of $a does not verify"
    fi
  done
  if [ "$UNSIGNED" -eq 1 ]; then
    note "built for tests only: no signature, and names ending in $TEST_MARK that no client asks for; the clients trust no key and refuse every update"
  elif [ -z "$KEY" ]; then
    note "not signed yet: the clients trust $PUBKEY; sign the assets with QUORVEL_SIGNING_KEY=<its private half> bash scripts/release.sh package before a bridge serves them"
  fi
  echo "$DIST: version $(head -n 1 "$DIST/version")"
  for a in "${assets[@]}"; do
    echo "  $a  $(stat -c %s "$DIST/$a") bytes${KEY:+, signed}"
  done
}

prepare_keys
if [ "$MODE" = all ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
  export SOURCE_DATE_EPOCH
  for t in $TARGETS; do
    check_target "$t"
  done
  mkdir -p "$DIST"
  rm -f "$DIST"/quorvel-* "$DIST/version"
  for t in $TARGETS; do
    build_asset "$t"
  done
  echo "$VERSION" >"$DIST/version"
fi
# The Authenticode signature first: the digests and signatures below are
# those of the signed program.
for exe in "$DIST"/quorvel-windows-*.exe; do
  if [ -f "$exe" ]; then bash scripts/authenticode.sh "$exe" || die "Authenticode signing of $exe failed"; fi
done
package
QUORVEL_SIGNING_KEY=$KEY bash scripts/packages.sh "$DIST" || die "scripts/packages.sh failed"
