#!/usr/bin/env bash
# Checks that a release does not depend on the machine or folder it is built
# in: builds every asset of the current commit twice, each time from a fresh
# clone in a folder of its own and with fresh dependency caches (so the
# libraries are built twice as well, from their sources, in different work
# folders), then compares every file of the two dist/ folders byte for
# byte. It then relinks each Linux asset from its relink kit and checks that
# this gives the same program (and, for this machine's, that it runs).
#
#   bash scripts/release_check.sh [WORK]
#
# WORK (default: build-release-check) holds the clones, the caches and the
# logs; it is emptied first. It takes a while: six library builds and six
# client builds. Both builds sign with one throwaway key made here, so the
# signatures are compared too. Commit first: the clones see only commits.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=$(realpath -m -- "${1:-build-release-check}")
TARGETS=${QUORVEL_RELEASE_TARGETS:-linux-amd64 linux-arm64 windows-amd64}
say() { echo "release_check: $*" >&2; }

rm -rf "$WORK"
mkdir -p "$WORK"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "note: uncommitted changes are not in the clones"
# Both builds are of this commit, whatever is committed meanwhile.
COMMIT=$(git rev-parse HEAD)
say "checking $COMMIT"
openssl genpkey -algorithm ed25519 -out "$WORK/throwaway-key.pem" 2>/dev/null

# build NAME CLONE CACHE TMP: one whole release in a clone of its own.
build() {
  local name=$1 clone=$2 cache=$3 tmp=$4
  git clone -q --no-hardlinks "$ROOT" "$clone"
  git -C "$clone" checkout -q --detach "$COMMIT"
  mkdir -p "$tmp"
  say "$name: building in $clone (libraries in $cache, logs in $WORK/$name.log)"
  if ! (cd "$clone" && QUORVEL_DEPS_CACHE=$cache TMPDIR=$tmp QUORVEL_RELEASE_TARGETS=$TARGETS \
    QUORVEL_SIGNING_KEY=$WORK/throwaway-key.pem bash scripts/release.sh) >"$WORK/$name.log" 2>&1; then
    tail -n 30 "$WORK/$name.log" >&2
    say "$name: the release failed"
    exit 1
  fi
}
A=$WORK/one/quorvel
B=$WORK/second-build/clone-of-quorvel
build one "$A" "$WORK/cache-one" "$WORK/tmp-one"
build two "$B" "$WORK/deps-cache-two" "$WORK/tmp-of-the-second-build"

status=0
# The same files on both sides, with the same bytes.
if ! diff <(cd "$A/dist" && find . -type f | sort) <(cd "$B/dist" && find . -type f | sort) >&2; then
  say "the two builds made different sets of files"
  status=1
fi
# An MSI is a compound file in which wixl and msibuild stamp the time of
# the build (the summary's dates, the cabinet's header): two builds differ
# in those bytes alone. What such a file installs is compared instead:
# every table but the summary, and every file it carries.
msi_content() { # MSI FOLDER
  mkdir -p "$2/tables" "$2/files"
  (cd "$2/tables" && msidump -t "$1" >/dev/null && rm -f _SummaryInformation.idt) &&
    (cd "$2/files" && msiextract "$1" >/dev/null)
}
same_msi() {
  local t
  t=$(mktemp -d)
  msi_content "$1" "$t/a" && msi_content "$2" "$t/b" && diff -r "$t/a" "$t/b" >/dev/null
  local rc=$?
  rm -rf "$t"
  return $rc
}
# The lists that name an MSI's digest differ with it: compared without
# those lines (the MSIs themselves are compared above by content).
without_msi_digests() { grep -v -E '\.msi$|InstallerSha256' "$1"; }
msis_alike=1
for f in $(cd "$A/dist" && find . -name '*.msi' | sort); do
  cmp -s "$A/dist/$f" "$B/dist/$f" || same_msi "$A/dist/$f" "$B/dist/$f" || msis_alike=0
done
for f in $(cd "$A/dist" && find . -type f | sort); do
  [ -f "$B/dist/$f" ] || continue
  if cmp -s "$A/dist/$f" "$B/dist/$f"; then
    echo "same   ${f#./}"
  elif [[ $f == *.msi ]] && same_msi "$A/dist/$f" "$B/dist/$f"; then
    echo "alike  ${f#./}: the same tables and files; only the build's time stamps differ"
  elif [ "$msis_alike" -eq 1 ] && [[ $f == */SHA256SUMS || $f == *winget* ]] &&
    cmp -s <(without_msi_digests "$A/dist/$f") <(without_msi_digests "$B/dist/$f"); then
    echo "alike  ${f#./}: the same but for the MSIs' digests"
  elif [ "$msis_alike" -eq 1 ] && [[ $f == */SHA256SUMS.sig ]]; then
    echo "alike  ${f#./}: signs SHA256SUMS, which differs by the MSIs' digests alone"
  else
    echo "DIFFER ${f#./}: $(cmp -l "$A/dist/$f" "$B/dist/$f" 2>/dev/null | wc -l) bytes differ"
    status=1
  fi
done

# Each Linux asset relinked from its kit is the asset itself.
for t in $TARGETS; do
  [[ $t == linux-* ]] || continue
  if bash tests/release/relink_test.sh "$A/dist/quorvel-$t" "$(cat "$A/dist/version")"; then
    echo "same   quorvel-$t relinked from quorvel-$t.relink.tar.xz"
  else
    echo "DIFFER quorvel-$t relinked from its kit (above)"
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  say "every file of the two releases is the same, byte for byte, but for the time stamps in the MSIs (alike above)"
else
  say "the releases differ (above); both are kept in $WORK"
fi
exit "$status"
