#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Safe to run again: apt-get is skipped when all is there.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev openssl libzstd-dev zstd libarchive-dev
  nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev
  curl clang-format
  clang-16 libclang-rt-16-dev  # libFuzzer targets (scripts/fuzz.sh)
  rclone  # reference point of bench/pull_bench.sh (skipped when absent)
  nginx-light tinyproxy  # TLS front end and forward proxy of tests/transport
  zsh man-db groff-base dpkg-dev  # tests of the completions, the manual page and the package
)
# --bench: also the link emulation and the reference tools of bench/wan.sh.
if [ "${1:-}" = "--bench" ]; then
  PKGS+=(vde2 iperf3 openssh-server openssh-client rsync iputils-ping iproute2 time)
fi
# --release: also what the release builds and their tests need (the cross
# compilers, Wine, qemu, the tools scripts/deps.sh builds libraries with, and
# the packaging tools),
# so that CI installs everything before anything runs beside it.
if [ "${1:-}" = "--release" ]; then
  PKGS+=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-tools wine wine64
    gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static
    debian-archive-keyring make perl pkgconf patch xz-utils bzip2 libc6-dev
    # the packages of scripts/packages.sh: rpm, the Windows installer and
    # its signature, the version block's check, the Windows zip
    rpm wixl msitools osslsigncode icoutils zip
    # the notices and bill of materials (scripts/bom.py) and their checks
    python3 python3-debian nodejs node-ajv node-spdx-expression-parse
  )
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
