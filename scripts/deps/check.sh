#!/usr/bin/env bash
# Builds the static libraries of one target with scripts/deps.sh, links the
# check program against them the way the client links, and runs it: under
# wine for windows-amd64, under qemu for linux-arm64, natively for
# linux-amd64. Arguments after the target go to the program (a URL to fetch,
# --native-ca, --verbose).
#
#   scripts/deps/check.sh windows-amd64|linux-amd64|linux-arm64 [ARG...]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 TARGET [ARG...]" >&2; exit 2; }
TARGET=$1
shift
prefix=$(scripts/deps.sh "$TARGET" | tail -n1)
build=build-deps-check-$TARGET
args=()
run=()
case $TARGET in
  windows-amd64)
    emu=wine
    args=(-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-windows-amd64.cmake)
    run=(env WINEDEBUG=-all wine)
    ;;
  linux-arm64)
    emu=qemu-user-static
    args=(-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-linux-arm64.cmake)
    run=(qemu-aarch64-static)
    ;;
  linux-amd64) emu="" ;;
  *) echo "unknown target $TARGET" >&2; exit 2 ;;
esac
if [ -n "$emu" ] && ! dpkg-query -W -f='${Status}' "$emu" 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >&2 && apt-get install -y --no-install-recommends "$emu" >&2
fi
mkdir -p "$build"
log=$build/check-build.log
cmake -S scripts/deps -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_DEPS="$prefix" \
  "${args[@]}" >"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
cmake --build "$build" -j 2 >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
exe=$build/deps_check
[ "$TARGET" = windows-amd64 ] && exe=$exe.exe
ares=()
[ "$TARGET" = windows-amd64 ] || ares=(--ares)
echo "== $exe ($(stat -c %s "$exe") bytes)"
if [ "$TARGET" = windows-amd64 ]; then
  echo "== DLLs it imports:"
  x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' | sed 's/^\s*/   /'
else
  echo "== $(file -b "$exe" | cut -d, -f1-2,4-5)"
fi
"${run[@]}" "$exe" "${ares[@]}" "$@"
