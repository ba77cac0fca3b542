#!/usr/bin/env bash
# Builds the rpm package dist/quorvel-<version>-1.<arch>.rpm from a built
# static quorvel: the program in /usr/bin, the manual page, the bash and zsh
# completions, and beside the asset, when they are there, its third-party
# notices (<asset>.THIRD-PARTY-NOTICES.txt) and SBOM (<asset>.spdx.json).
#
# Usage: scripts/rpm.sh path/to/quorvel [arch]
#   arch   rpm architecture (x86_64, aarch64); default: read from the program
# Environment:
#   VERSION           the program's version (YYYY.MM.DD-abcdef0), needed only
#                     when the program cannot run here (another architecture)
#   DIST_DIR          where the package is written (default: dist)
#   SOURCE_DATE_EPOCH time stamp of the package and its files; default: the
#                     last commit's time, so the same program gives the same
#                     package
#
# Requires rpmbuild (Debian's rpm package). Depends on nothing: the program is
# static. Recommends bash-completion, without which the bash completion is
# never loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-}
ARCH=${2:-}
die() {
  echo "rpm.sh: $*" >&2
  exit 1
}
[ -n "$BIN" ] && [ -f "$BIN" ] || die "usage: $0 path/to/quorvel [arch]"
command -v rpmbuild >/dev/null || die "rpmbuild is missing (apt-get install rpm)"
BIN=$(realpath "$BIN")

machine=$(od -An -tu2 -j18 -N2 "$BIN" | tr -d ' ')
[ "$(od -An -tx1 -N4 "$BIN" | tr -d ' \n')" = 7f454c46 ] || die "$BIN is not a Linux program"
case $machine in
  62) found=x86_64 ;;
  183) found=aarch64 ;;
  *) die "$BIN is not a Linux program for x86_64 or aarch64" ;;
esac
[ -z "$ARCH" ] && ARCH=$found
[ "$ARCH" = "$found" ] || die "$BIN is built for $found, not $ARCH"
if readelf -d "$BIN" 2>/dev/null | grep -q '(NEEDED)'; then
  die "$BIN is linked dynamically: the rpm carries static programs only (they run on any distribution)"
fi

if [ -z "${VERSION:-}" ]; then
  line=$("$BIN" version 2>/dev/null) ||
    die "cannot run $BIN here (another architecture?); give its version: VERSION=YYYY.MM.DD-abcdef0"
  VERSION=${line#quorvel }
fi
[[ $VERSION =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}-[0-9a-f]{7}$ ]] ||
  die "unexpected version '$VERSION' (want YYYY.MM.DD-abcdef0)"
# An rpm version holds no hyphen; the same form as the Debian package's.
RPMVER=${VERSION/-/+}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    die "not in a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

DIST_DIR=$(realpath -m "${DIST_DIR:-dist}")
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-rpm.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
umask 022
FILES=$STAGE/files
mkdir -p "$FILES" "$STAGE/top"
cp "$BIN" "$FILES/quorvel"
gzip -9n <docs/quorvel.1 >"$FILES/quorvel.1.gz"
cp completions/quorvel.bash "$FILES/quorvel.bash"
cp completions/_quorvel "$FILES/_quorvel"
extra_install=""
extra_files=""
if [ -f "$BIN.THIRD-PARTY-NOTICES.txt" ]; then
  cp "$BIN.THIRD-PARTY-NOTICES.txt" "$FILES/THIRD-PARTY-NOTICES.txt"
  extra_install+="install -D -m 0644 %{files_dir}/THIRD-PARTY-NOTICES.txt %{buildroot}/usr/share/licenses/quorvel/THIRD-PARTY-NOTICES.txt"$'\n'
  extra_files+="/usr/share/licenses/quorvel/THIRD-PARTY-NOTICES.txt"$'\n'
fi
if [ -f "$BIN.spdx.json" ]; then
  cp "$BIN.spdx.json" "$FILES/quorvel.spdx.json"
  extra_install+="install -D -m 0644 %{files_dir}/quorvel.spdx.json %{buildroot}/usr/share/doc/quorvel/quorvel.spdx.json"$'\n'
  extra_files+="/usr/share/doc/quorvel/quorvel.spdx.json"$'\n'
fi
if [ -f LICENSE ]; then
  cp LICENSE "$FILES/LICENSE"
  extra_install+="install -D -m 0644 %{files_dir}/LICENSE %{buildroot}/usr/share/licenses/quorvel/LICENSE"$'\n'
  extra_files+="/usr/share/licenses/quorvel/LICENSE"$'\n'
fi
find "$FILES" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The recipe rpmbuild reads.
cat >"$STAGE/quorvel.recipe" <<RECIPE
Name: quorvel
Version: $RPMVER
Release: 1
Summary: Console client of the Orvandel data bridge
License: Proprietary (see /usr/share/licenses/quorvel)
URL: https://bridge.orvandel.example
Packager: Orvandel bridge team <bridge@orvandel.example>
Recommends: bash-completion
# A static program: no library to require.
AutoReqProv: no

%description
quorvel sends folders from a partner's workstation to an organisation's
data bridge over HTTPS and fetches the files the organisation prepared.
Transfers run in parallel, can be capped in bandwidth, are checked by
SHA-256 file by file and resume where an interruption left them.

%install
install -D -m 0755 %{files_dir}/quorvel %{buildroot}/usr/bin/quorvel
install -D -m 0644 %{files_dir}/quorvel.1.gz %{buildroot}/usr/share/man/man1/quorvel.1.gz
install -D -m 0644 %{files_dir}/quorvel.bash %{buildroot}/usr/share/bash-completion/completions/quorvel
install -D -m 0644 %{files_dir}/_quorvel %{buildroot}/usr/share/zsh/site-functions/_quorvel
$extra_install
%files
%defattr(-,root,root,-)
/usr/bin/quorvel
/usr/share/man/man1/quorvel.1.gz
/usr/share/bash-completion/completions/quorvel
/usr/share/zsh/site-functions/_quorvel
$extra_files
RECIPE

# The program goes in as built (already stripped, perhaps of another
# architecture than this machine's tools know): no strip, no debug package,
# no byte compiling. The build host and times come from SOURCE_DATE_EPOCH so
# the same input gives the same package.
rpmbuild -bb --quiet --target "$ARCH-linux" \
  --define "_topdir $STAGE/top" \
  --define "files_dir $FILES" \
  --define "_rpmdir $STAGE/out" \
  --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
  --define "debug_package %{nil}" \
  --define "_build_id_links none" \
  --define "__os_install_post %{nil}" \
  --define "_buildhost reproducible" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "clamp_mtime_to_source_date_epoch 1" \
  --define "_binary_payload w9.xzdio" \
  "$STAGE/quorvel.recipe" >"$STAGE/rpmbuild.log" 2>&1 || {
  cat "$STAGE/rpmbuild.log" >&2
  die "rpmbuild failed"
}
mkdir -p "$DIST_DIR"
OUT=$DIST_DIR/quorvel-$RPMVER-1.$ARCH.rpm
mv "$STAGE/out/quorvel-$RPMVER-1.$ARCH.rpm" "$OUT"
echo "$OUT"
