#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), with extra CMake
# arguments passed through. BUILD_TARGETS, when set, names the targets to
# build (space-separated, e.g. "quorvel devbridge"); by default all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
read -r -a targets <<<"${BUILD_TARGETS:-}"
cmake --build "$BUILD_DIR" ${targets[@]+--target "${targets[@]}"}
