#!/usr/bin/env bash
# The whole release as an organisation makes it, with throwaway keys: an
# Ed25519 release key, a CA and a code-signing certificate made here. Runs
# scripts/release.sh once into a folder of its own, then checks what came
# out: every digest and signature, the Authenticode signatures, the Windows
# version block, the zip, the winget manifest and the packages' fields; then
# the install tests of the packages (tests/deb/run.sh, rpm_root.sh,
# msi_wine.sh), the signing test and the static PIE test on the assets.
#
#   tests/release/run.sh [DIST]
#
# DIST: check a release made before with this script's keys kept in
# DIST/../keys (QUORVEL_RELEASE_TEST_KEEP=1 keeps them), instead of making
# one. Prints the time each stage took.
# Exit: 0 passed, 1 a check failed.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/tests/release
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
stage() { # name, command...: runs a test script, 77 counts as skipped
  local name=$1 t0 rc
  shift
  t0=$(date +%s)
  "$@"
  rc=$?
  echo "-- $name: $([ $rc -eq 0 ] && echo passed || { [ $rc -eq 77 ] && echo skipped || echo FAILED; }) in $(($(date +%s) - t0)) s"
  [ $rc -eq 0 ] || [ $rc -eq 77 ] || failures=$((failures + 1))
}

if [ $# -ge 1 ]; then
  DIST=$(realpath "$1")
  KEYS=$(dirname "$DIST")/keys
  WORK=""
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-release-test.XXXXXX")
  [ "${QUORVEL_RELEASE_TEST_KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT
  DIST=$WORK/dist
  KEYS=$WORK/keys
  mkdir -p "$KEYS"
  (
    cd "$KEYS" &&
      openssl genpkey -algorithm ed25519 -out release-key.pem &&
      openssl pkey -in release-key.pem -pubout -out release-key.pub.pem &&
      openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=quorvel release test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
        -keyout ca.key -out ca.pem &&
      openssl req -newkey rsa:3072 -nodes -subj "/CN=Orvandel release test/O=Orvandel" \
        -keyout codesign.key -out codesign.csr &&
      printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext &&
      openssl x509 -req -in codesign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile ext -out codesign.pem
  ) >/dev/null 2>&1 || { echo "FAIL: openssl could not make the throwaway keys" >&2; exit 1; }
  t0=$(date +%s)
  QUORVEL_SIGNING_KEY=$KEYS/release-key.pem QUORVEL_CODESIGN_CERT=$KEYS/codesign.pem \
    QUORVEL_CODESIGN_KEY=$KEYS/codesign.key QUORVEL_DOWNLOAD_URL=https://downloads.orvandel.example/quorvel \
    QUORVEL_DIST=$DIST QUORVEL_RELEASE_BUILD=$WORK/build \
    bash "$ROOT/scripts/release.sh" >"$WORK/release.log" 2>&1 ||
    { tail -n 30 "$WORK/release.log" >&2; echo "FAIL: scripts/release.sh" >&2; exit 1; }
  echo "-- release: made in $(($(date +%s) - t0)) s"
fi
PUB=$KEYS/release-key.pub.pem
VERSION=$(head -n 1 "$DIST/version")
cd "$DIST" || exit 1

echo "== digests and signatures"
check "every file of SHA256SUMS matches" sha256sum --quiet -c SHA256SUMS
listed=$(cut -d ' ' -f 3- SHA256SUMS | LC_ALL=C sort)
present=$(find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig -printf '%P\n' | LC_ALL=C sort)
check "SHA256SUMS lists every file of the release" test "$listed" = "$present"
ed_verify() { openssl pkeyutl -verify -rawin -pubin -inkey "$PUB" -in "$1" -sigfile "$2" >/dev/null 2>&1; }
check "SHA256SUMS.sig verifies with the release key" ed_verify SHA256SUMS SHA256SUMS.sig
sed 's/^./0/' SHA256SUMS >"$KEYS/altered-sums"
check "an altered SHA256SUMS does not" fails ed_verify "$KEYS/altered-sums" SHA256SUMS.sig
for a in quorvel-linux-amd64 quorvel-linux-arm64 quorvel-windows-amd64.exe; do
  check "$a.sha256 is its digest" test "$(cut -d ' ' -f 1 "$a.sha256")" = "$(sha256sum <"$a" | cut -d ' ' -f 1)"
  check "$a.sig verifies over $a.sha256" ed_verify "$a.sha256" "$a.sig"
done

echo "== Windows"
exe=quorvel-windows-amd64.exe
base=quorvel-$VERSION-windows-amd64
for f in "$exe" "$base.msi" "$base-user.msi"; do
  check "$f carries an Authenticode signature that verifies against the CA" \
    osslsigncode verify -CAfile "$KEYS/ca.pem" -in "$f" >/dev/null 2>&1
done
block=$(wrestool -x --raw -t16 "$exe" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 -c | tr -c '[:print:]' '\n')
check "the version block names the version" grep -qx "$VERSION" <<<"$block"
check "the version block names the company and the description" \
  grep -q 'Console client of the Orvandel data bridge' <<<"$block"
# The fixed part of the block (after its signature 0xFEEF04BD): the file
# version's two 32-bit halves, major.minor and build.revision.
wrestool -x --raw -t16 "$exe" >"$KEYS/version.res" 2>/dev/null
at=$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe' "$KEYS/version.res" | head -n 1 | cut -d : -f 1)
read -r ms ls < <(od -An -tu4 -j $((${at:-0} + 8)) -N8 "$KEYS/version.res")
numbers="$((ms >> 16)),$((ms & 0xffff)),$((ls >> 16)),$((ls & 0xffff))"
want=$(sed -E 's/^([0-9]{4})\.([0-9]{2})\.([0-9]{2})-.*/\1 \2 \3/' <<<"$VERSION" |
  awk '{ printf "%d,%d,%d,0", $1, $2, $3 }')
check "its numbers are the version's date ($numbers, want $want)" test -n "$at" -a "$numbers" = "$want"
mkdir -p "$KEYS/zip" && unzip -q -o "$base.zip" -d "$KEYS/zip"
check "the zip holds the signed program" cmp -s "$KEYS/zip/$base/quorvel.exe" "$exe"
check "the zip holds a README" test -s "$KEYS/zip/$base/README.txt"
for n in THIRD-PARTY-NOTICES.txt spdx.json; do
  if [ -f "$exe.$n" ]; then
    case $n in spdx.json) in_zip=quorvel.spdx.json ;; *) in_zip=$n ;; esac
    check "the zip holds $in_zip" cmp -s "$KEYS/zip/$base/$in_zip" "$exe.$n"
  fi
done
manifest=winget/Orvandel.quorvel/$VERSION/Orvandel.quorvel.installer.yaml
for m in "$base.msi" "$base-user.msi"; do
  check "the winget manifest names $m at the download URL" \
    grep -qx "    InstallerUrl: https://downloads.orvandel.example/quorvel/$m" "$manifest"
  check "and its SHA-256" grep -qix "    InstallerSha256: $(sha256sum <"$m" | cut -d ' ' -f 1)" "$manifest"
done

echo "== Linux packages"
debver=${VERSION/-/+}
for arch in amd64 arm64; do
  deb=quorvel_${debver}_$arch.deb
  check "$deb is for $arch" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  check "$deb recommends bash-completion" test "$(dpkg-deb -f "$deb" Recommends)" = bash-completion
  check "$deb holds the asset's program" test -n "$(dpkg-deb -c "$deb" | grep ' ./usr/bin/quorvel$')"
done
for arch in x86_64 aarch64; do
  rpmf=quorvel-$debver-1.$arch.rpm
  check "$rpmf is for $arch" test "$(rpm -qp --qf '%{ARCH}' "$rpmf" 2>/dev/null)" = "$arch"
done

echo "== install and signing tests"
stage "static PIE (linux-amd64)" bash "$HERE/static_pie.sh" "$DIST/quorvel-linux-amd64"
stage "deb install (amd64)" bash "$ROOT/tests/deb/run.sh" "$DIST/quorvel-linux-amd64"
stage "rpm root (x86_64)" bash "$HERE/rpm_root.sh" "$DIST/quorvel-linux-amd64"
stage "rpm root (aarch64)" env VERSION="$VERSION" bash "$HERE/rpm_root.sh" "$DIST/quorvel-linux-arm64" aarch64
stage "relink kit (linux-amd64)" bash "$HERE/relink_test.sh" "$DIST/quorvel-linux-amd64" "$VERSION"
stage "relink kit (linux-arm64)" bash "$HERE/relink_test.sh" "$DIST/quorvel-linux-arm64" "$VERSION"
stage "Authenticode" bash "$HERE/authenticode.sh" "$DIST/$exe" "$DIST/$base.msi"
stage "MSI under Wine" bash "$HERE/msi_wine.sh" "$DIST/$exe"

if [ "$failures" -eq 0 ]; then echo "release: passed"; else echo "release: $failures failed"; fi
[ "$failures" -eq 0 ]
