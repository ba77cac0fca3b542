#!/usr/bin/env bash
# Makes <asset>.relink.tar.xz beside a static Linux asset: the program's
# object files and static libraries as they were linked, and relink.sh, which
# links them again, against the C library the compiler finds (or the one
# that LDFLAGS points to). A static glibc is under the LGPL 2.1, which lets
# the user of the program relink it with a modified glibc: this kit is what
# that takes. docs/releases.md says how it is published.
#
#   scripts/relink_kit.sh BUILD_DIR ASSET
#
# BUILD_DIR is the asset's CMake build folder (Ninja). The kit holds only
# names relative to itself, its members are sorted and carry
# SOURCE_DATE_EPOCH as their time, so the same build gives the same bytes.
set -euo pipefail
die() {
  echo "relink_kit: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: $0 BUILD_DIR ASSET"
BUILD=$(cd "$1" && pwd)
ASSET=$(realpath -- "$2")
NAME=$(basename "$ASSET")
[ -f "$ASSET" ] || die "no asset at $ASSET"
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"

# Ninja's last command for the program is its link:
#   : && <c++> <flags> <objects and libraries> -o quorvel ... && :
link=$(ninja -C "$BUILD" -t commands quorvel | tail -n 1)
link=${link#: && }
link=${link% && :}
read -r -a words <<<"$link"
((${#words[@]} > 2)) || die "no link command for quorvel in $BUILD"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-relink.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
KIT=$WORK/$NAME.relink
mkdir -p "$KIT/objects"

compiler=$(basename "${words[0]}")
args=()
n=0
for w in "${words[@]:1}"; do
  case "$w" in
    -ffile-prefix-map=* | -fdebug-prefix-map=* | -fmacro-prefix-map=*) ;; # compile-time only
    *.o | *.a)
      f=$w
      [[ $f == /* ]] || f=$BUILD/$f
      [ -f "$f" ] || die "the link names $w, which is not in $BUILD"
      n=$((n + 1))
      # Numbered in link order: a static link depends on it.
      member=objects/$(printf '%02d' $n)-$(basename "$f")
      cp "$f" "$KIT/$member"
      args+=("$member")
      ;;
    *) args+=("$w") ;;
  esac
done
[ "$n" -gt 0 ] || die "the link of quorvel in $BUILD names no object file"

{
  echo '#!/bin/sh'
  echo "# Links $NAME again from the files in objects/, as the release did."
  echo '#   CXX      the C++ compiler (default: the one the release used)'
  echo '#   LDFLAGS  put before the files: -L/-B options of a modified C library'
  echo '#   OUT      the program to write (default: ./quorvel)'
  echo 'set -eu'
  echo 'cd "$(dirname "$0")"'
  printf 'exec ${CXX:-%s} ${LDFLAGS:-}' "$compiler"
  for a in "${args[@]}"; do
    if [ "$a" = quorvel ]; then
      printf ' "${OUT:-./quorvel}"'
    else
      printf ' %q' "$a"
    fi
  done
  echo
} >"$KIT/relink.sh"
# "-o quorvel" became "-o ${OUT:-./quorvel}": the output must have been named.
grep -q 'OUT:-' "$KIT/relink.sh" || die "the link of quorvel in $BUILD has no '-o quorvel'"
chmod 0755 "$KIT/relink.sh"

cat >"$KIT/README" <<EOF
Relinking $NAME

$NAME is linked statically with the GNU C Library (glibc), which is under
the GNU Lesser General Public License 2.1. Its notices
($NAME.THIRD-PARTY-NOTICES.txt) name the glibc and the compiler it was
built with. This folder holds the rest of the program as it was linked:
its object files and static libraries, in objects/, numbered in link order.

To link the program again, with that toolchain (Debian 12's):

  sh relink.sh

writes ./quorvel; with the release's toolchain it is the same program, byte
for byte. To link against a modified glibc, point the compiler at it, for
example

  LDFLAGS="-B/path/to/glibc/lib -L/path/to/glibc/lib" sh relink.sh

CXX names another compiler, OUT another output file.
EOF
find "$KIT" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  --format=gnu -C "$WORK" -c "$NAME.relink" | xz -6 -T1 >"$ASSET.relink.tar.xz"
