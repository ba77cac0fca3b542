#!/usr/bin/env bash
# Builds the Debian package dist/quorvel_<version>_<arch>.deb from a built
# quorvel: the program in /usr/bin, the manual page, the bash and zsh
# completions, a copyright file (<program>.copyright when it lies beside
# the program) and, when the release placed them beside the program, its
# third-party notices and SBOM; every file owned by root.
#
# Usage: scripts/deb.sh [path/to/quorvel] [arch]
#   path   the program to package (default: build/quorvel, or $BUILD_DIR/quorvel)
#   arch   Debian architecture (amd64, arm64); default: read from the
#          program itself, and a given one must agree with it
# Environment:
#   VERSION           the program's version (YYYY.MM.DD-abcdef0), needed only
#                     when the program cannot run here (another architecture)
#   DIST_DIR          where the package is written (default: dist)
#   SOURCE_DATE_EPOCH time stamp of every file in the package; default: the
#                     last commit's time, so that the same commit and program
#                     always give the same package, byte for byte
#
# Depends: none for a static program; otherwise what dpkg-shlibdeps finds,
# or, where it cannot look (a program of another architecture), the
# libraries of the Debian 12 build.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-${BUILD_DIR:-build}/quorvel}
ARCH=${2:-}
die() {
  echo "deb.sh: $*" >&2
  exit 1
}
# Installed with mode 0755 whatever its mode here (a copy may have lost it).
[ -f "$BIN" ] || die "no program at $BIN (build it first: bash scripts/build.sh)"

# The architecture, from the ELF header's machine field.
elf_arch() {
  local magic machine
  magic=$(od -An -tx1 -N4 "$1" | tr -d ' \n')
  [ "$magic" = 7f454c46 ] || return 1
  machine=$(od -An -tu2 -j18 -N2 "$1" | tr -d ' ')
  case $machine in
    62) echo amd64 ;;
    183) echo arm64 ;;
    *) return 1 ;;
  esac
}
found=$(elf_arch "$BIN") || die "$BIN is not a Linux program for amd64 or arm64"
if [ -z "$ARCH" ]; then
  ARCH=$found
elif [ "$ARCH" != "$found" ]; then
  die "$BIN is built for $found, not $ARCH"
fi

# The version: "quorvel 2026.12.16-4e6a244" gives 2026.12.16+4e6a244 (a Debian
# version begins with a digit, and a hyphen would make the hash a Debian
# revision).
if [ -z "${VERSION:-}" ]; then
  line=$("$BIN" version 2>/dev/null) ||
    die "cannot run $BIN here (another architecture?); give its version: VERSION=YYYY.MM.DD-abcdef0"
  VERSION=${line#quorvel }
fi
[[ $VERSION =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$ ]] ||
  die "unexpected version '$VERSION' (want YYYY.MM.DD-abcdef0)"
DEBVER=${VERSION/-/+}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    die "not in a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-deb.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
ROOT=$STAGE/root
umask 022
mkdir -p "$ROOT/DEBIAN" "$ROOT/usr/bin" "$ROOT/usr/share/man/man1" \
  "$ROOT/usr/share/bash-completion/completions" "$ROOT/usr/share/zsh/vendor-completions" \
  "$ROOT/usr/share/doc/quorvel"

# The program without its debugging data, when this machine's strip knows
# the architecture; as built otherwise.
case $ARCH in
  amd64) STRIP=${STRIP:-x86_64-linux-gnu-strip} ;;
  arm64) STRIP=${STRIP:-aarch64-linux-gnu-strip} ;;
esac
command -v "$STRIP" >/dev/null || STRIP=strip
"$STRIP" --strip-unneeded -o "$ROOT/usr/bin/quorvel" "$BIN" 2>/dev/null ||
  cp "$BIN" "$ROOT/usr/bin/quorvel"
chmod 0755 "$ROOT/usr/bin/quorvel"
gzip -9n <docs/quorvel.1 >"$ROOT/usr/share/man/man1/quorvel.1.gz"
install -m 0644 completions/quorvel.bash "$ROOT/usr/share/bash-completion/completions/quorvel"
install -m 0644 completions/_quorvel "$ROOT/usr/share/zsh/vendor-completions/_quorvel"
# The copyright file in Debian's machine-readable format. A release asset
# has its own beside it (scripts/bom.py: the program's licence and each
# component built in); a program linked against this machine's shared
# libraries carries only its own licence, the LICENSE file.
if [ -f "$BIN.copyright" ]; then
  install -m 0644 "$BIN.copyright" "$ROOT/usr/share/doc/quorvel/copyright"
else
  {
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: quorvel"
    echo "Upstream-Contact: Orvandel bridge team <bridge@orvandel.example>"
    echo
    echo "Files: *"
    echo "Copyright: Orvandel"
    echo "License: LicenseRef-quorvel"
    echo
    echo "License: LicenseRef-quorvel"
    sed -e 's/^[[:space:]]*$/./' -e 's/^/ /' LICENSE
  } >"$ROOT/usr/share/doc/quorvel/copyright"
fi
chmod 0644 "$ROOT/usr/share/doc/quorvel/copyright"
# What the release puts beside the asset: the bundled components' notices
# and the bill of materials, shipped with the program when they are there.
[ -f "$BIN.THIRD-PARTY-NOTICES.txt" ] &&
  install -m 0644 "$BIN.THIRD-PARTY-NOTICES.txt" "$ROOT/usr/share/doc/quorvel/THIRD-PARTY-NOTICES.txt"
[ -f "$BIN.spdx.json" ] && install -m 0644 "$BIN.spdx.json" "$ROOT/usr/share/doc/quorvel/quorvel.spdx.json"

# Libraries: none when static (no NEEDED entry in the dynamic section).
DEPENDS=""
if readelf -d "$ROOT/usr/bin/quorvel" 2>/dev/null | grep -q '(NEEDED)'; then
  mkdir -p "$STAGE/src/debian"
  printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' >"$STAGE/src/debian/control"
  if [ "$ARCH" = "$(dpkg --print-architecture)" ] &&
    subst=$(cd "$STAGE/src" && dpkg-shlibdeps -O -e"$ROOT/usr/bin/quorvel" 2>/dev/null); then
    DEPENDS=${subst#shlibs:Depends=}
  else
    DEPENDS="libarchive13 (>= 3.6.2), libc6 (>= 2.36), libcurl4 (>= 7.88.1), libfmt9 (>= 9.1.0), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libzstd1 (>= 1.5.4)"
  fi
fi

# Installed-Size in KiB, each file rounded up, each folder one: from sizes,
# not from the disk's blocks, so that every machine gets the same figure.
SIZE=$(cd "$ROOT" && find usr \( -type f -printf '%s\n' \) -o \( -type d -printf '1024\n' \) |
  awk '{ k += int(($1 + 1023) / 1024) } END { print k }')

{
  echo "Package: quorvel"
  echo "Version: $DEBVER"
  echo "Architecture: $ARCH"
  echo "Maintainer: Orvandel bridge team <bridge@orvandel.example>"
  echo "Installed-Size: $SIZE"
  [ -n "$DEPENDS" ] && echo "Depends: $DEPENDS"
  # Without it a fresh system never loads the bash completion.
  echo "Recommends: bash-completion"
  echo "Section: net"
  echo "Priority: optional"
  echo "Description: console client of the Orvandel data bridge"
  echo " quorvel sends folders from a partner's workstation to an organisation's"
  echo " data bridge over HTTPS and fetches the files the organisation prepared."
  echo " Transfers run in parallel, can be capped in bandwidth, are checked by"
  echo " SHA-256 file by file and resume where an interruption left them."
} >"$ROOT/DEBIAN/control"
chmod 0644 "$ROOT/DEBIAN/control"

find "$ROOT" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
DIST_DIR=${DIST_DIR:-dist}
mkdir -p "$DIST_DIR"
OUT=$DIST_DIR/quorvel_${DEBVER}_${ARCH}.deb
dpkg-deb --root-owner-group -Zxz --build "$ROOT" "$OUT" >/dev/null
echo "$OUT"
