#!/usr/bin/env bash
# The installers of scripts/msi.sh under Wine, in a Wine prefix of their own:
# the machine installer puts quorvel.exe in Program Files and its folder on
# the system PATH, so that a new console runs `quorvel version`; a newer
# build replaces it (one product installed, the newer file), as does a
# rebuild of the same day; an older one is refused; removal takes the file,
# the folder and the PATH entry away. The user installer does the same in
# the user's programs folder and PATH.
#
# Usage: tests/release/msi_wine.sh path/to/quorvel.exe
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 path/to/quorvel.exe" >&2; exit 1; }
EXE=$(realpath "$1")
for t in wixl msibuild wrestool; do
  command -v $t >/dev/null || skip "$t is missing (scripts/setup.sh --release)"
done
WINE=$(command -v wine64 || command -v wine) || skip "Wine is missing"
export WINEDEBUG=-all

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-msi-test.XXXXXX")
export WINEPREFIX=$WORK/wine
# The prefix's server is ours: stopped, and everything removed, at the end.
trap 'wineserver -k 2>/dev/null; rm -rf "$WORK"' EXIT
"$WINE" wineboot --init >/dev/null 2>&1
mkdir -p "$WORK/elsewhere"

failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}
fails() { ! "$@"; }
same() { cmp -s "$1" "$2"; }

msiexec() { "$WINE" msiexec "$@" /qn >/dev/null 2>&1; }
# A new console's view: cmd started afresh from a folder without quorvel.exe,
# so that only the PATH it built from the registry can find the program.
console_version() { (cd "$WORK/elsewhere" && "$WINE" cmd /c quorvel version 2>/dev/null | tr -d '\r'); }
reg_value() { # key, value name: the value's data, or nothing
  "$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
products() { # how many installed products are named like $1
  "$WINE" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -cE "DisplayName +REG_SZ +$1\$"
}
on_path() { # path key, folder: the folder is one of the PATH entries
  reg_value "$1" PATH | tr ';' '\n' | grep -qixF "$2"
}

version=$("$WINE" "$EXE" version 2>/dev/null | tr -d '\r')
version=${version#quorvel }
[[ $version =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$ ]] ||
  { echo "FAIL: $EXE does not run under Wine as a quorvel build (got '$version')" >&2; exit 1; }
# Builds told apart by bytes appended to the program (they change nothing of
# its running): an older one, and a rebuild of the same day at another commit.
make_build() { # name, marker
  cp "$EXE" "$WORK/$1.exe"
  printf '%s' "$2" >>"$WORK/$1.exe"
}
make_build old "an older build"
make_build rebuild "a rebuild of the same day"
cp "$EXE" "$WORK/new.exe"
msi() { # build, version, scope, out
  VERSION=$2 bash "$ROOT/scripts/msi.sh" "$WORK/$1.exe" "$3" "$WORK/$4" >/dev/null ||
    { echo "FAIL: scripts/msi.sh $1 $3" >&2; exit 1; }
}
msi old 2026.11.30-1111111 machine old.msi
msi new "$version" machine new.msi
msi rebuild "${version%-*}-fffffff" machine rebuild.msi
msi new "$version" user user.msi

SYSENV='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
USERENV='HKCU\Environment'
PF="$WINEPREFIX/drive_c/Program Files/quorvel"
path_before=$(reg_value "$SYSENV" PATH)

echo "== per machine"
check "the older installer installs" msiexec /i "$WORK/old.msi"
check "quorvel.exe is in Program Files" same "$PF/quorvel.exe" "$WORK/old.exe"
check "its folder is on the system PATH" on_path "$SYSENV" 'C:\Program Files\quorvel\'
got=$(console_version)
check "a new console runs quorvel version (got: $got)" test "$got" = "quorvel $version"

check "the newer installer installs over it" msiexec /i "$WORK/new.msi"
check "the newer quorvel.exe replaced the older" same "$PF/quorvel.exe" "$WORK/new.exe"
check "one quorvel product is installed, not two ($(products quorvel))" test "$(products quorvel)" = 1
check "the PATH holds the folder once" \
  test "$(reg_value "$SYSENV" PATH | tr ';' '\n' | grep -cixF 'C:\Program Files\quorvel\')" = 1

check "the older installer is refused over the newer" fails msiexec /i "$WORK/old.msi"
check "and the newer file stays" same "$PF/quorvel.exe" "$WORK/new.exe"

check "a rebuild of the same day installs over it" msiexec /i "$WORK/rebuild.msi"
check "and replaces the file" same "$PF/quorvel.exe" "$WORK/rebuild.exe"
check "still one quorvel product" test "$(products quorvel)" = 1

check "removal succeeds" msiexec /x "$WORK/rebuild.msi"
check "quorvel.exe is gone" test ! -e "$PF/quorvel.exe"
check "its folder is gone" test ! -e "$PF"
check "the PATH entry is gone" fails on_path "$SYSENV" 'C:\Program Files\quorvel\'
# Wine leaves the separator it had put before the entry; Windows does not.
check "the rest of the PATH is as before ($(reg_value "$SYSENV" PATH))" test "$(reg_value "$SYSENV" PATH | sed 's/;*$//')" = "${path_before%;}"
check "no product is left" test "$(products quorvel)" = 0
check "a new console no longer finds quorvel" test -z "$(console_version)"

echo "== per user"
# A prefix of its own: Wine leaves an empty entry in the system PATH for
# each entry it removed, and its cmd stops searching at an empty entry.
wineserver -k 2>/dev/null
export WINEPREFIX=$WORK/wine-user
"$WINE" wineboot --init >/dev/null 2>&1
PF="$WINEPREFIX/drive_c/Program Files/quorvel"
UP="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/Programs/quorvel"
[ -d "$WINEPREFIX/drive_c/users/${USER:-$(id -un)}" ] || UP=$(find "$WINEPREFIX/drive_c/users" -maxdepth 1 -mindepth 1 ! -name Public | head -n 1)/AppData/Local/Programs/quorvel
check "the user installer installs" msiexec /i "$WORK/user.msi"
check "quorvel.exe is in the user's programs folder" same "$UP/quorvel.exe" "$WORK/new.exe"
check "nothing went to Program Files" test ! -e "$PF"
userdir=$(reg_value "$USERENV" PATH | tr ';' '\n' | grep -i 'Programs\\quorvel\\$')
check "its folder is on the user's PATH (got '$userdir')" test -n "$userdir"
got=$(console_version)
check "a new console runs quorvel version (got: $got)" test "$got" = "quorvel $version"
check "removal succeeds" msiexec /x "$WORK/user.msi"
check "quorvel.exe and its folder are gone" test ! -e "$UP"
check "the user's PATH entry is gone" \
  test -z "$(reg_value "$USERENV" PATH | tr ';' '\n' | grep -i 'Programs\\quorvel\\$')"
check "a new console no longer finds quorvel" test -z "$(console_version)"

if [ "$failures" -eq 0 ]; then echo "msi under Wine: passed"; else echo "msi under Wine: $failures failed"; fi
[ "$failures" -eq 0 ]
