#!/usr/bin/env bash
# The rpm package of scripts/rpm.sh, built from a static program and
# installed into a throwaway rpm root (never this machine's own): the same
# package twice from the same program, what `rpm -qip` and `rpm -qlp` show,
# an install with `rpm --root`, the installed program run in that root,
# `update` refusing the copy that rpm owns, and `rpm -e` leaving only the
# database behind.
#
# Usage: [VERSION=...] tests/release/rpm_root.sh path/to/static/quorvel [arch]
#   arch     x86_64 or aarch64 (default: the program's); the program runs in
#            the root only when it is this machine's
#   VERSION  the program's version, needed when it cannot run here
# Runs the program in the root with chroot, as root only; as another user
# the checks up to the install still run.
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}
[ $# -ge 1 ] && [ -f "$1" ] || { echo "usage: $0 path/to/quorvel [arch]" >&2; exit 1; }
BIN=$(realpath "$1")
command -v rpmbuild >/dev/null || skip "rpmbuild is missing (scripts/setup.sh --release)"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-rpm-test.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted"
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}

rpm=$(DIST_DIR="$WORK/a" bash "$ROOT/scripts/rpm.sh" "$BIN" ${2:+"$2"}) ||
  { echo "FAIL: rpm.sh failed" >&2; exit 1; }
again=$(DIST_DIR="$WORK/b" bash "$ROOT/scripts/rpm.sh" "$BIN" ${2:+"$2"}) ||
  { echo "FAIL: rpm.sh failed the second time" >&2; exit 1; }
check "the same program gives the same package, byte for byte" cmp -s "$rpm" "$again"
arch=$(rpm -qp --qf '%{ARCH}' "$rpm" 2>/dev/null)
version=$(rpm -qp --qf '%{VERSION}' "$rpm" 2>/dev/null)
check "package named quorvel-$version-1.$arch.rpm (got $(basename "$rpm"))" \
  test "$(basename "$rpm")" = "quorvel-$version-1.$arch.rpm"
check "the version is the build's, in rpm's form ($version)" \
  grep -qE '^[0-9]{4}\.[0-9]{2}\.[0-9]{2}\+[0-9a-f]{7}$' <<<"$version"
info=$(rpm -qip "$rpm" 2>&1)
check "rpm -qip reads it: name, summary and description" \
  grep -q '^Name *: quorvel$' <<<"$info"
check "rpm -qip shows the summary" grep -q '^Summary *: Console client' <<<"$info"
check "it recommends bash-completion" test "$(rpm -qp --recommends "$rpm" 2>/dev/null)" = bash-completion
check "it requires no library (static program): $(rpm -qp --requires "$rpm" 2>/dev/null | grep -v '^rpmlib(' | tr '\n' ' ')" \
  test -z "$(rpm -qp --requires "$rpm" 2>/dev/null | grep -v '^rpmlib(')"
listing=$(rpm -qlp "$rpm" 2>/dev/null)
for f in /usr/bin/quorvel /usr/share/man/man1/quorvel.1.gz \
  /usr/share/bash-completion/completions/quorvel /usr/share/zsh/site-functions/_quorvel; do
  check "package holds $f" grep -qx "$f" <<<"$listing"
done
check "every file owned by root" \
  test -z "$(rpm -qp --qf '[%{FILEUSERNAME}:%{FILEGROUPNAME}\n]' "$rpm" | grep -v '^root:root$')"

R=$WORK/root
mkdir -p "$R"
# --ignorearch: a package of another architecture is looked at here too.
rpm --root "$R" --dbpath /var/lib/rpm -i --nodeps --ignorearch "$rpm" >"$WORK/install.log" 2>&1
check "rpm --root installs it ($(tail -n 1 "$WORK/install.log"))" \
  rpm --root "$R" --dbpath /var/lib/rpm -q --quiet quorvel
check "the program is in the root, as packaged" cmp -s "$R/usr/bin/quorvel" "$BIN"
check "the program is executable by all" test "$(stat -c %a "$R/usr/bin/quorvel")" = 755
check "rpm -V finds it unchanged" rpm --root "$R" --dbpath /var/lib/rpm -V quorvel

host=$(uname -m)
if [ "$(id -u)" -eq 0 ] && [ "$arch" = "$host" ] && command -v chroot >/dev/null; then
  # The root holds nothing but the package and rpm's database: the static
  # program runs there as it would on any distribution.
  check "the installed program runs in the root" \
    grep -qE '^quorvel [0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$' <<<"$(chroot "$R" /usr/bin/quorvel version)"
  before=$(sha256sum <"$R/usr/bin/quorvel")
  mkdir -p "$R/home" "$R/proc"
  # update finds the running program through /proc.
  if mount -t proc proc "$R/proc" 2>/dev/null; then
    mounted=$R/proc
  else
    echo "note: cannot mount /proc in the root; update cannot find itself there"
  fi
  HOME=/home chroot "$R" /usr/bin/quorvel update >"$WORK/update.out" 2>"$WORK/update.err"
  status=$?
  check "update of the package's copy fails (exit $status)" test "$status" -ne 0
  check "update says to use the package manager ($(cat "$WORK/update.err"))" \
    grep -q '^error: /usr/bin/quorvel was installed by an rpm package: update it through the package manager' "$WORK/update.err"
  check "update asked the bridge nothing" test ! -s "$WORK/update.out"
  check "update left the program as it was" test "$(sha256sum <"$R/usr/bin/quorvel")" = "$before"
  check "update left nothing beside it" test -z "$(find "$R/usr/bin" -name 'quorvel?*')"
  [ -n "$mounted" ] && umount "$mounted" && mounted=""
else
  echo "note: the program is not run in the root (needs root and a $arch machine)"
fi

rpm --root "$R" --dbpath /var/lib/rpm -e quorvel >"$WORK/erase.log" 2>&1
check "rpm -e removes it ($(tail -n 1 "$WORK/erase.log"))" \
  test -z "$(rpm --root "$R" --dbpath /var/lib/rpm -qa 2>/dev/null)"
check "no file of the package is left" test -z "$(find "$R" -path "$R/var/lib/rpm" -prune -o -type f -print)"

if [ "$failures" -eq 0 ]; then echo "rpm root: passed"; else echo "rpm root: $failures failed"; fi
[ "$failures" -eq 0 ]
