#!/usr/bin/env bash
# The Debian package of scripts/deb.sh, built from the given program and
# installed on this machine: the same package twice from the same program,
# its control fields and file owners, then `dpkg -i`, the installed program,
# its manual page and completions, and `dpkg --purge`, which leaves the
# machine as it was.
# Runs as root only (it installs a package; CI runs as root) and never
# touches a /usr/bin/quorvel that it did not install.
# Usage: tests/deb/run.sh [path/to/quorvel]
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/quorvel}")

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "this test installs a package, so it runs as root only (as CI does)"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing: not a Debian system"
[ -x "$BIN" ] || { echo "FAIL: no program at $BIN" >&2; exit 1; }
if ! command -v man >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db >/dev/null 2>&1 ||
    skip "man-db is missing and could not be installed"
fi

# One package test at a time on this machine, whoever runs it.
exec 9>"${TMPDIR:-/tmp}/quorvel-deb-test.lock"
flock 9

if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q 'install ok installed'; then
  skip "the package quorvel is installed on this machine already; it is left alone"
fi
if [ -e /usr/bin/quorvel ] || [ -L /usr/bin/quorvel ]; then
  owner=$(dpkg -S /usr/bin/quorvel 2>/dev/null || echo "no package")
  skip "refusing to install: /usr/bin/quorvel exists and is not from the quorvel package ($owner)"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-deb-test.XXXXXX")
installed=0
cleanup() {
  ((installed)) && dpkg --purge quorvel >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

checks=0
failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}

version=$("$BIN" version)
version=${version#quorvel }
arch=$(dpkg --print-architecture)
deb=$(DIST_DIR="$WORK/a" bash "$ROOT/scripts/deb.sh" "$BIN") || { echo "FAIL: deb.sh failed" >&2; exit 1; }
again=$(DIST_DIR="$WORK/b" bash "$ROOT/scripts/deb.sh" "$BIN") || { echo "FAIL: deb.sh failed the second time" >&2; exit 1; }
check "package named quorvel_${version/-/+}_$arch.deb (got $(basename "$deb"))" \
  test "$(basename "$deb")" = "quorvel_${version/-/+}_$arch.deb"
check "the same program gives the same package, byte for byte" cmp -s "$deb" "$again"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package field" test "$(field Package)" = quorvel
check "Version field begins with a digit and carries the commit" test "$(field Version)" = "${version/-/+}"
check "Architecture field" test "$(field Architecture)" = "$arch"
check "Maintainer and Description fields" test -n "$(field Maintainer)" -a -n "$(field Description)"
check "Recommends bash-completion, which loads the completion" \
  test "$(field Recommends)" = bash-completion
if readelf -d "$BIN" | grep -q '(NEEDED)'; then
  check "Depends names the libraries of a shared build ($(field Depends))" \
    grep -q 'libcurl4.*' <<<"$(field Depends)"
else
  check "a static program depends on nothing" test -z "$(field Depends)"
fi

listing=$(dpkg-deb -c "$deb")
check "every file owned by root" test -z "$(awk '$2 != "root/root"' <<<"$listing")"
for f in ./usr/bin/quorvel ./usr/share/man/man1/quorvel.1.gz \
  ./usr/share/bash-completion/completions/quorvel ./usr/share/zsh/vendor-completions/_quorvel \
  ./usr/share/doc/quorvel/copyright; do
  check "package holds $f" grep -q " $f\$" <<<"$listing"
done
check "the program is executable by all" grep -q '^-rwxr-xr-x .* ./usr/bin/quorvel$' <<<"$listing"

if dpkg -i "$deb" >"$WORK/dpkg.log" 2>&1; then
  installed=1
else
  cat "$WORK/dpkg.log" >&2
  echo "FAIL: dpkg -i" >&2
  exit 1
fi
check "/usr/bin/quorvel version prints the built version" test "$(/usr/bin/quorvel version)" = "quorvel $version"
check "man -w finds the manual page" test "$(man -w quorvel)" = /usr/share/man/man1/quorvel.1.gz
check "the manual page renders with its exit codes" grep -q 'EXIT STATUS' <<<"$(MANWIDTH=80 man quorvel 2>/dev/null)"
check "the bash completion registers itself" test "$(bash -c 'source /usr/share/bash-completion/completions/quorvel && complete -p quorvel')" = "complete -F _quorvel quorvel"
check "the zsh completion is in place" test -f /usr/share/zsh/vendor-completions/_quorvel
# The package's copy is updated through the package manager: update
# refuses before it asks the bridge anything, and changes nothing.
before=$(sha256sum </usr/bin/quorvel)
HOME=$WORK/home /usr/bin/quorvel update >"$WORK/update.out" 2>"$WORK/update.err"
status=$?
check "update of the package's copy fails (exit $status)" test "$status" -ne 0
check "update says to use the package manager ($(cat "$WORK/update.err"))" \
  grep -q '^error: /usr/bin/quorvel was installed by the quorvel package (dpkg): update it through the package manager' "$WORK/update.err"
check "update asked the bridge nothing" test ! -s "$WORK/update.out"
check "update left the program as it was" test "$(sha256sum </usr/bin/quorvel)" = "$before"
check "update left nothing beside it" test -z "$(find /usr/bin -maxdepth 1 -name 'quorvel?*')"
check "the copyright file names the program's licence, LICENSE" \
  grep -qx 'License: LicenseRef-quorvel' /usr/share/doc/quorvel/copyright
if /usr/bin/python3 -c 'import debian.copyright' 2>/dev/null; then
  check "the copyright file is in the machine-readable format" /usr/bin/python3 -c \
    'import debian.copyright as c, sys; c.Copyright(open(sys.argv[1]), strict=True)' \
    /usr/share/doc/quorvel/copyright
fi

dpkg --purge quorvel >"$WORK/dpkg.log" 2>&1 || cat "$WORK/dpkg.log" >&2
installed=0
check "dpkg --purge removes the program" test ! -e /usr/bin/quorvel
check "dpkg --purge removes the manual page" test ! -e /usr/share/man/man1/quorvel.1.gz
check "the package is gone from dpkg's records" \
  test -z "$(dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep 'ok installed')"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
