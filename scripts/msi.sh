#!/usr/bin/env bash
# Builds the Windows installer of a quorvel.exe with wixl (Debian's wixl
# package) from windows/quorvel.wxs:
#
#   scripts/msi.sh path/to/quorvel.exe machine|user OUT.msi
#
#   machine  installs into Program Files and adds the folder to the system
#            PATH (run by an administrator)
#   user     installs into %LOCALAPPDATA%\Programs\quorvel and adds it to the
#            user's PATH (no administrator needed)
#
# Environment:
#   VERSION           the program's version (YYYY.MM.DD-abcdef0); default:
#                     the text of the exe's version block
#   QUORVEL_COMPANY   the manufacturer the installer names (default:
#                     Orvandel)
#
# Windows Installer versions are three numbers below 256.256.65536: the
# build of 2027.01.04 is 27.1.4. An installer replaces an installed one of
# its scope whose version is lower or the same (a rebuild of the same day),
# and refuses to replace a newer one.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
die() {
  echo "msi.sh: $*" >&2
  exit 1
}
[ $# -eq 3 ] || die "usage: $0 path/to/quorvel.exe machine|user OUT.msi"
EXE=$(realpath "$1")
SCOPE=$2
OUT=$(realpath -m "$3")
[ -f "$EXE" ] || die "no program at $1"
case "$SCOPE" in machine | user) ;; *) die "the scope is machine or user, not '$SCOPE'" ;; esac
command -v wixl >/dev/null || die "wixl is missing (apt-get install wixl msitools)"
command -v msibuild >/dev/null || die "msibuild is missing (apt-get install msitools)"

if [ -z "${VERSION:-}" ]; then
  # The version block's FileVersion string: UTF-16 text in the resource.
  VERSION=$(wrestool -x --raw -t16 "$EXE" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 -c |
    tr -c '0-9a-f.-' '\n' | grep -m1 -E '^[0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$') ||
    die "no version in $EXE (give it: VERSION=YYYY.MM.DD-abcdef0)"
fi
[[ $VERSION =~ ^([0-9]{4})\.([0-9]{2})\.([0-9]{2})-[0-9a-f]{7}$ ]] ||
  die "unexpected version '$VERSION' (want YYYY.MM.DD-abcdef0)"
year=$((10#${BASH_REMATCH[1]}))
((year >= 2000 && year < 2256)) || die "the year of $VERSION does not fit an installer version"
MSIVER="$((year - 2000)).$((10#${BASH_REMATCH[2]})).$((10#${BASH_REMATCH[3]}))"

# The product code names this build of this scope: the same one from every
# build machine (a random one would make every build a different file).
guid() {
  local h
  h=$(printf '%s' "$1" | sha256sum | cut -c1-32 | tr '[:lower:]' '[:upper:]')
  echo "${h:0:8}-${h:8:4}-${h:12:4}-${h:16:4}-${h:20:12}"
}

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-msi.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
cp "$EXE" "$STAGE/quorvel.exe"
cd "$STAGE"
# wixl takes the file's name relative to the folder it runs in.
wixl -a x64 -D "Version=$MSIVER" -D "FullVersion=$VERSION" -D Exe=quorvel.exe \
  -D "Manufacturer=${QUORVEL_COMPANY:-Orvandel}" -D "Scope=$SCOPE" \
  -D "ProductCode=$(guid "quorvel $SCOPE $VERSION")" \
  -o quorvel.msi "$ROOT/windows/quorvel.wxs" 2>wixl.log || {
  cat wixl.log >&2
  die "wixl failed"
}

# What wixl does not write, added to its tables:
# - the PATH entry: "=-" sets it on install and takes it out on removal,
#   "*" makes it the system's (machine scope), "[~];" appends it to the
#   value already there;
# - the actions that write and remove it;
# - the same version counted as older, so that a rebuild replaces it
#   (attribute 0x200: the upper version bound is inclusive; 1: migrate the
#   features).
name='=-PATH'
[ "$SCOPE" = machine ] && name='=-*PATH'
printf 'Environment\tName\tValue\tComponent_\r\ns72\tl255\tL255\ts72\r\nEnvironment\tEnvironment\r\nPathEntry\t%s\t[~];[INSTALLDIR]\tProgram\r\n' \
  "$name" >Environment.idt
msiinfo export quorvel.msi InstallExecuteSequence >InstallExecuteSequence.idt
printf 'RemoveEnvironmentStrings\t\t3300\r\nWriteEnvironmentStrings\t\t5200\r\n' >>InstallExecuteSequence.idt
msiinfo export quorvel.msi Upgrade | sed 's/\t1\t\tWIX_UPGRADE_DETECTED/\t513\t\tWIX_UPGRADE_DETECTED/' >Upgrade.idt
grep -q $'\t513\t' Upgrade.idt || die "wixl wrote no upgrade row to amend"
# The package code, a random one by default, is named after the
# package's contents (the tables' bytes) instead.
code=$(guid "$(cat Environment.idt InstallExecuteSequence.idt Upgrade.idt; sha256sum <quorvel.exe; echo "$SCOPE $VERSION")")
msibuild quorvel.msi -i Environment.idt -i InstallExecuteSequence.idt -i Upgrade.idt \
  -s "quorvel $VERSION" "${QUORVEL_COMPANY:-Orvandel}" "x64;1033" "{$code}" ||
  die "msibuild could not amend the installer"
mkdir -p "$(dirname "$OUT")"
mv quorvel.msi "$OUT"
echo "$OUT"
