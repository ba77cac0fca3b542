#!/usr/bin/env bash
# Builds the portable Linux clients, quorvel-linux-amd64 and
# quorvel-linux-arm64 (static, with the libraries of scripts/deps.sh), into
# build-portable/dist through scripts/release.sh, and with --test checks them:
#   - the amd64 build in an empty root (tests/portable/empty_root.sh):
#     version, then a push and a pull against the local bridge over HTTPS;
#   - the arm64 build under qemu-user: the end-to-end tests of the Linux
#     build with it in place of the native client, against the local bridge.
#
#   bash scripts/portable.sh [--test] [--unsigned-for-tests]
#
# With QUORVEL_SIGNING_KEY the assets are signed and built to trust its
# public half (scripts/release.sh), fit for partners; --test alone then
# tests those. Without a key only --unsigned-for-tests (implied by --test)
# builds: assets named quorvel-linux-<arch>-unsigned-for-tests, unsigned and
# trusting no key, which no client asks for and nobody is to ship.
set -euo pipefail
cd "$(dirname "$0")/.."
TEST=0
UNSIGNED=0
for arg in "$@"; do
  case "$arg" in
    --test) TEST=1 ;;
    --unsigned-for-tests) UNSIGNED=1 ;;
    *)
      echo "usage: $0 [--test] [--unsigned-for-tests]" >&2
      exit 1
      ;;
  esac
done
[ "$TEST" -eq 1 ] && [ -z "${QUORVEL_SIGNING_KEY:-}" ] && UNSIGNED=1
OUT=${PORTABLE_DIR:-build-portable}
MARK=""
RELEASE_ARGS=()
if [ "$UNSIGNED" -eq 1 ]; then
  MARK=-unsigned-for-tests
  RELEASE_ARGS=(--unsigned-for-tests)
fi

if [ "$TEST" -eq 1 ] && ! command -v qemu-aarch64-static >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends qemu-user-static >/dev/null
fi

if [ "$UNSIGNED" -eq 1 ]; then
  QUORVEL_RELEASE_TARGETS="linux-amd64 linux-arm64" QUORVEL_DIST="$OUT/dist" \
    QUORVEL_RELEASE_BUILD="$OUT" QUORVEL_SIGNING_KEY="" QUORVEL_UPDATE_PUBKEY="" \
    bash scripts/release.sh "${RELEASE_ARGS[@]}"
else
  QUORVEL_RELEASE_TARGETS="linux-amd64 linux-arm64" QUORVEL_DIST="$OUT/dist" \
    QUORVEL_RELEASE_BUILD="$OUT" bash scripts/release.sh
fi
[ "$TEST" -eq 1 ] || exit 0

echo "== the native build for the local bridge and the end-to-end tests"
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh
BUILD=${BUILD_DIR:-build}

echo "== quorvel-linux-amd64 in an empty root"
bash tests/portable/empty_root.sh "$OUT/dist/quorvel-linux-amd64$MARK" "$BUILD/devbridge"

echo "== end-to-end tests with quorvel-linux-arm64 under qemu"
QUORVEL_E2E_CLIENT="$PWD/$OUT/dist/quorvel-linux-arm64$MARK" QUORVEL_E2E_LAUNCHER=qemu-aarch64-static \
  timeout 1200 "$BUILD/quorvel_e2e" --gtest_brief=1 \
  --gtest_filter="${ARM64_E2E_FILTER:-Cli.*:CommandsE2E.*:UpdateE2E.*:PullE2e.*:PushBinary.*:KillCampaign.*:LoadCampaign.*:LocalFaults.*:NetworkCampaign.*}"
