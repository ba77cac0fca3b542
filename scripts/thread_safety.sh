#!/usr/bin/env bash
# Checks the locks: compiles every file of src/ that Linux builds with
# clang-16 and -Werror=thread-safety, so a member marked GUARDED_BY that is
# touched without its lock, or a REQUIRES function called without it, fails
# the run (core/thread_annotations.h, core/mutex.h). Syntax only: nothing is
# linked or kept. JOBS (default: the cores) files at once.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX_TSA=${CXX_TSA:-clang++-16}
JOBS=${JOBS:-$(nproc)}
bash scripts/setup.sh

gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
sed 's/@_qv_version@/0.0.0-check/' src/core/build_info.h.in >"$gen/build_info.h"

# clang 16 with libstdc++ 12 offers std::expected only with this (see
# fuzz/CMakeLists.txt). The Windows files are the MinGW build's; their locks
# are checked by hand.
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsyntax-only
  -Isrc -I"$gen" -DQUORVEL_DEFAULT_URL='"https://bridge.invalid"'
  -Wthread-safety -Werror=thread-safety)
find src -name '*.cpp' ! -name '*_windows.cpp' -print0 | sort -z |
  xargs -0 -P "$JOBS" -n 4 "$CXX_TSA" "${flags[@]}"
echo "thread safety: src/ is clean"
