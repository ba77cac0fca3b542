#!/usr/bin/env bash
# Makes the packages of a release from the assets in DIST (scripts/release.sh
# calls it after the assets, their .sha256 and .sig are in place):
#
#   quorvel_<v>_amd64.deb, quorvel_<v>_arm64.deb      (scripts/deb.sh)
#   quorvel-<v>-1.x86_64.rpm, quorvel-<v>-1.aarch64.rpm (scripts/rpm.sh)
#   quorvel-<version>-windows-amd64.zip               the .exe, its notices, its
#                                                     SBOM, a README
#   quorvel-<version>-windows-amd64.msi               installer for the machine
#   quorvel-<version>-windows-amd64-user.msi          installer for one user
#   winget/<id>/<version>/*.yaml                      winget manifests of both
#   SHA256SUMS, SHA256SUMS.sig                        every file's digest, and
#                                                     its Ed25519 signature
#
# (<v> is the version with "+" for "-", the form both package formats take.)
# A Linux package or the zip carries <asset>.THIRD-PARTY-NOTICES.txt and
# <asset>.spdx.json when they are beside the asset.
#
#   scripts/packages.sh DIST
#
# Environment:
#   QUORVEL_SIGNING_KEY    Ed25519 private key (PEM) that signs SHA256SUMS, in
#                          the form of the assets' .sig files; without it
#                          SHA256SUMS goes unsigned
#   QUORVEL_DOWNLOAD_URL   where the assets will be published (the folder's
#                          URL); the winget manifests name the installers
#                          there. Without it no manifest is made
#   QUORVEL_WINGET_ID      the manifests' package identifier (default:
#                          Orvandel.quorvel)
#   QUORVEL_COMPANY        the publisher (default: Orvandel)
#   QUORVEL_CODESIGN_*, QUORVEL_TIMESTAMP_URL
#                          the installers' Authenticode signature
#                          (scripts/authenticode.sh)
#   SOURCE_DATE_EPOCH      the time stamp of every packaged file (default:
#                          the time of the assets' commit, else of the last)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
die() {
  echo "packages: $*" >&2
  exit 1
}
note() { echo "packages: $*" >&2; }
[ $# -eq 1 ] && [ -d "$1" ] || die "usage: $0 DIST (the folder of the release's assets)"
DIST=$(realpath "$1")
[ -f "$DIST/version" ] || die "$DIST/version is missing: it names the version of the assets"
VERSION=$(head -n 1 "$DIST/version")
[[ $VERSION =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$ ]] || die "unexpected version '$VERSION' in $DIST/version"
export VERSION
# The time of the commit the assets were built from (the version ends with
# it), so that packaging them again later, at a newer checkout, gives the
# same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct "${VERSION##*-}" 2>/dev/null ||
    git -C "$ROOT" log -1 --format=%ct 2>/dev/null) || die "set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
KEY=${QUORVEL_SIGNING_KEY:-}
COMPANY=${QUORVEL_COMPANY:-Orvandel}
WINGET_ID=${QUORVEL_WINGET_ID:-Orvandel.quorvel}

# What an earlier run made goes first, with any digest or signature a
# packaging of the assets gave it, so that nothing stale is summed.
rm -rf "$DIST/winget" "$DIST/SHA256SUMS" "$DIST/SHA256SUMS.sig"
for f in "$DIST"/quorvel_*.deb* "$DIST"/quorvel-*.rpm* "$DIST"/quorvel-*.zip* "$DIST"/quorvel-*.msi*; do
  if [ -e "$f" ]; then rm -f "$f"; fi
done

made=()
for arch in amd64 arm64; do
  asset=$DIST/quorvel-linux-$arch
  [ -f "$asset" ] || continue
  made+=("$(DIST_DIR=$DIST bash "$ROOT/scripts/deb.sh" "$asset" "$arch")") || die "deb.sh $arch failed"
  # A program linked against this machine's libraries (a release with
  # QUORVEL_RELEASE_DEPS=system, for trying an update here) gets no rpm:
  # the libraries are named differently on each rpm distribution.
  if readelf -d "$asset" 2>/dev/null | grep -q '(NEEDED)'; then
    note "$(basename "$asset") is linked against this machine's libraries: no rpm made of it"
    continue
  fi
  case $arch in amd64) rarch=x86_64 ;; arm64) rarch=aarch64 ;; esac
  made+=("$(DIST_DIR=$DIST bash "$ROOT/scripts/rpm.sh" "$asset" "$rarch")") || die "rpm.sh $rarch failed"
done

exe=$DIST/quorvel-windows-amd64.exe
msis=()
if [ -f "$exe" ]; then
  base=quorvel-$VERSION-windows-amd64
  stage=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-zip.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  mkdir "$stage/$base"
  cp "$exe" "$stage/$base/quorvel.exe"
  [ -f "$exe.THIRD-PARTY-NOTICES.txt" ] && cp "$exe.THIRD-PARTY-NOTICES.txt" "$stage/$base/THIRD-PARTY-NOTICES.txt"
  [ -f "$exe.spdx.json" ] && cp "$exe.spdx.json" "$stage/$base/quorvel.spdx.json"
  [ -f "$ROOT/LICENSE" ] && cp "$ROOT/LICENSE" "$stage/$base/LICENSE.txt"
  # Windows line ends: the README is read in Notepad.
  sed 's/$/\r/' >"$stage/$base/README.txt" <<TEXT
quorvel $VERSION for Windows (x86-64)

quorvel.exe is the whole program: put it in a folder of your choice and run
it from a console (cmd or PowerShell), for example:

    quorvel.exe login
    quorvel.exe push "C:\\Users\\me\\Results" --to results
    quorvel.exe help

To have it on the PATH for every console, install it with the installer of
this release instead (quorvel-$VERSION-windows-amd64.msi for the machine,
-user.msi for yourself only).

Check the download before you run it: the SHA256SUMS file of the release
lists every file's SHA-256 digest (certutil -hashfile quorvel.exe SHA256, or
Get-FileHash in PowerShell), and quorvel.exe carries the publisher's
signature (Properties > Digital Signatures).

THIRD-PARTY-NOTICES.txt lists the components built into quorvel.exe and
their licences; quorvel.spdx.json is the same as a bill of materials.
TEXT
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  # Members sorted, times in UTC, no Unix extra fields: the same bytes from
  # every machine.
  (cd "$stage" && find "$base" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$DIST/$base.zip") ||
    die "zip failed"
  made+=("$DIST/$base.zip")

  bash "$ROOT/scripts/msi.sh" "$exe" machine "$DIST/$base.msi" >/dev/null || die "msi.sh machine failed"
  bash "$ROOT/scripts/msi.sh" "$exe" user "$DIST/$base-user.msi" >/dev/null || die "msi.sh user failed"
  msis=("$DIST/$base.msi" "$DIST/$base-user.msi")
  bash "$ROOT/scripts/authenticode.sh" "${msis[@]}" || die "the installers could not be signed"
  made+=("${msis[@]}")
fi

# The winget manifests of both installers, in the layout of a winget source
# (a folder per identifier and version). The product codes are what
# scripts/msi.sh derives, read back from the installers.
if [ ${#msis[@]} -gt 0 ]; then
  if [ -z "${QUORVEL_DOWNLOAD_URL:-}" ]; then
    note "no QUORVEL_DOWNLOAD_URL: no winget manifest (it must name where the installers are published)"
  else
    url=${QUORVEL_DOWNLOAD_URL%/}
    [[ $url == https://* ]] || die "QUORVEL_DOWNLOAD_URL must be an https URL, not '$url'"
    wdir=$DIST/winget/$WINGET_ID/$VERSION
    mkdir -p "$wdir"
    product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' '$1 == "ProductCode" { print $2 }'; }
    {
      echo "# Made by scripts/packages.sh for a private winget source."
      echo "PackageIdentifier: $WINGET_ID"
      echo "PackageVersion: $VERSION"
      echo "MinimumOSVersion: 10.0.0.0"
      echo "InstallerType: wix"
      echo "UpgradeBehavior: install"
      echo "Commands:"
      echo "  - quorvel"
      echo "Installers:"
      for m in "${msis[@]}"; do
        scope=machine
        [[ $m == *-user.msi ]] && scope=user
        echo "  - Architecture: x64"
        echo "    Scope: $scope"
        echo "    InstallerUrl: $url/$(basename "$m")"
        echo "    InstallerSha256: $(sha256sum <"$m" | cut -d ' ' -f 1 | tr '[:lower:]' '[:upper:]')"
        echo "    ProductCode: '$(product_code "$m")'"
      done
      echo "ManifestType: installer"
      echo "ManifestVersion: 1.6.0"
    } >"$wdir/$WINGET_ID.installer.yaml"
    {
      echo "# Made by scripts/packages.sh for a private winget source."
      echo "PackageIdentifier: $WINGET_ID"
      echo "PackageVersion: $VERSION"
      echo "PackageLocale: en-US"
      echo "Publisher: $COMPANY"
      echo "PackageName: quorvel"
      echo "License: Proprietary"
      echo "ShortDescription: Console client of the $COMPANY data bridge"
      echo "Moniker: quorvel"
      echo "ManifestType: defaultLocale"
      echo "ManifestVersion: 1.6.0"
    } >"$wdir/$WINGET_ID.locale.en-US.yaml"
    {
      echo "# Made by scripts/packages.sh for a private winget source."
      echo "PackageIdentifier: $WINGET_ID"
      echo "PackageVersion: $VERSION"
      echo "DefaultLocale: en-US"
      echo "ManifestType: version"
      echo "ManifestVersion: 1.6.0"
    } >"$wdir/$WINGET_ID.yaml"
    made+=("$wdir")
  fi
fi

# One digest list over every file of the release, by path, sorted; signed
# like each asset's digest line (Ed25519 over the file's bytes).
(cd "$DIST" && find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig -printf '%P\n' |
  LC_ALL=C sort | while IFS= read -r f; do
  printf '%s  %s\n' "$(sha256sum <"$f" | cut -d ' ' -f 1)" "$f"
done) >"$DIST/SHA256SUMS"
if [ -n "$KEY" ]; then
  openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$DIST/SHA256SUMS" -out "$DIST/SHA256SUMS.sig" ||
    die "cannot sign SHA256SUMS"
  openssl pkey -in "$KEY" -pubout 2>/dev/null |
    openssl pkeyutl -verify -rawin -pubin -inkey /dev/stdin -in "$DIST/SHA256SUMS" \
      -sigfile "$DIST/SHA256SUMS.sig" >/dev/null || die "the signature of SHA256SUMS does not verify"
else
  note "no QUORVEL_SIGNING_KEY: SHA256SUMS goes unsigned"
fi
for m in "${made[@]}"; do
  echo "  ${m#"$DIST"/}"
done
echo "  SHA256SUMS ($(wc -l <"$DIST/SHA256SUMS") files)${KEY:+, SHA256SUMS.sig}"
