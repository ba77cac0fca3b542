#!/usr/bin/env bash
# Builds the portable Linux clients, quorvel-linux-amd64 and
# quorvel-linux-arm64 (static, with the libraries of scripts/deps.sh), into
# build-portable/dist through scripts/release.sh, and with --test checks them:
#   - the amd64 build in an empty root (tests/portable/empty_root.sh):
#     version, then a push and a pull against the local bridge over HTTPS;
#   - the arm64 build under qemu-user: the end-to-end tests of the Linux
#     build with it in place of the native client, against the local bridge.
#
#   bash scripts/portable.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
TEST=0
[ "${1:-}" = "--test" ] && TEST=1
OUT=${PORTABLE_DIR:-build-portable}

if [ "$TEST" -eq 1 ] && ! command -v qemu-aarch64-static >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends qemu-user-static >/dev/null
fi

QUORVEL_RELEASE_TARGETS="linux-amd64 linux-arm64" QUORVEL_DIST="$OUT/dist" \
  QUORVEL_RELEASE_BUILD="$OUT" QUORVEL_SIGNING_KEY="" bash scripts/release.sh
[ "$TEST" -eq 1 ] || exit 0

echo "== the native build for the local bridge and the end-to-end tests"
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh
BUILD=${BUILD_DIR:-build}

echo "== quorvel-linux-amd64 in an empty root"
bash tests/portable/empty_root.sh "$OUT/dist/quorvel-linux-amd64" "$BUILD/devbridge"

echo "== end-to-end tests with quorvel-linux-arm64 under qemu"
QUORVEL_E2E_CLIENT="$PWD/$OUT/dist/quorvel-linux-arm64" QUORVEL_E2E_LAUNCHER=qemu-aarch64-static \
  timeout 1200 "$BUILD/quorvel_e2e" --gtest_brief=1 \
  --gtest_filter="${ARM64_E2E_FILTER:-Cli.*:CommandsE2E.*:UpdateE2E.*:PullE2e.*:PushBinary.*:KillCampaign.*:LoadCampaign.*:LocalFaults.*:NetworkCampaign.*}"
