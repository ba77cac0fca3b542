#!/usr/bin/env bash
# Builds the Windows x86-64 client, dist/quorvel-windows-amd64.exe, on this
# Debian machine: the MinGW-w64 cross compiler, and the libraries built from
# Debian's source packages by scripts/deps.sh (cached outside the clone).
# With --test it then runs the Windows tests under Wine, and the end-to-end
# tests of the Linux build with the .exe in place of the Linux client,
# against the local bridge on loopback.
#
#   bash scripts/windows.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
TEST=0
[ "${1:-}" = "--test" ] && TEST=1

# Paths reach the system through src/platform's UTF-16 calls only.
bash scripts/narrow-paths.sh

# The cross compiler comes with scripts/deps.sh; Wine for the tests here.
if [ "$TEST" -eq 1 ] && ! command -v wine >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends wine wine64 >/dev/null
fi
PREFIX=$(bash scripts/deps.sh windows-amd64 | tail -n 1)
[ -d "$PREFIX" ] || { echo "scripts/deps.sh gave no prefix" >&2; exit 1; }
BUILD=${WIN_BUILD_DIR:-build-windows}
LINUX_BUILD=${BUILD_DIR:-build}
test_key=()
if [ "$TEST" -eq 1 ]; then
  # The Linux build's tests sign builds with a key of their build folder,
  # made when it is configured; a twin of the Windows client trusts it, for
  # the end-to-end tests of update.
  cmake -S . -B "$LINUX_BUILD" -G Ninja >/dev/null
  test_key=(-DQUORVEL_TEST_PUBKEY="$(realpath "$LINUX_BUILD")/test-release-key/release-key.pub.pem")
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-windows-amd64.cmake" \
  -DQUORVEL_DEPS="$PREFIX" -DQUORVEL_STATIC_DEPS=ON -DQUORVEL_TESTS=$((TEST ? 1 : 0)) \
  "${test_key[@]}" >/dev/null
cmake --build "$BUILD"
mkdir -p dist
cp "$BUILD/quorvel.exe" dist/quorvel-windows-amd64.exe
echo "built dist/quorvel-windows-amd64.exe"

# Only DLLs that every Windows has.
dlls=$(x86_64-w64-mingw32-objdump -p dist/quorvel-windows-amd64.exe | awk '/DLL Name:/ {print $3}' | sort -u)
echo "imports: $(echo $dlls)"
for d in $dlls; do
  case "${d,,}" in
    kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | crypt32.dll | bcrypt.dll | \
      msvcrt.dll | shell32.dll | ole32.dll | secur32.dll | iphlpapi.dll | normaliz.dll | \
      wldap32.dll | gdi32.dll | winhttp.dll | api-ms-win-*) ;;
    *)
      echo "dist/quorvel-windows-amd64.exe needs $d, which Windows does not ship" >&2
      exit 1
      ;;
  esac
done

# The application manifest (windows/quorvel.rc) is in the executable's
# resources: the loader reads it from there, before the program runs.
rsrc=$(mktemp)
x86_64-w64-mingw32-objcopy -O binary -j .rsrc dist/quorvel-windows-amd64.exe "$rsrc"
for want in '<activeCodePage[^>]*>UTF-8</activeCodePage>' '<longPathAware[^>]*>true</longPathAware>' \
  '<requestedExecutionLevel level="asInvoker"'; do
  if ! grep -q -- "$want" "$rsrc"; then
    echo "dist/quorvel-windows-amd64.exe has no manifest with $want" >&2
    rm -f "$rsrc"
    exit 1
  fi
done
rm -f "$rsrc"
echo "manifest: UTF-8 code page, long paths, asInvoker"

[ "$TEST" -eq 1 ] || exit 0

# Wine keeps its own Windows under WINEPREFIX; a private one per run keeps
# the user's alone and starts from a known state.
export WINEDEBUG=-all
WINE=$(command -v wine64 || command -v wine)
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wine.XXXXXX")
  export WINEPREFIX
  # The prefix's server is ours: stopped, and the prefix removed, at the end.
  trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
fi
"$WINE" wineboot --init >/dev/null 2>&1 || true
echo "== Windows tests under Wine"
# A bound on the run: a test that hangs fails the stage instead of CI.
(cd "$BUILD" && timeout 600 "$WINE" ./quorvel_tests.exe --gtest_brief=1)

echo "== end-to-end tests with the Windows client"
# The proxy tests reach the front end on 127.0.0.1 under a name that is no
# loopback one (a loopback bridge is never proxied); the proxy and the
# client (Wine asks the system's resolver) must both find it.
if ! getent ahostsv4 bridge.quorvel.test | grep -q '^127\.0\.0\.1 '; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "127.0.0.1 bridge.quorvel.test" >>/etc/hosts
  else
    echo "note: bridge.quorvel.test does not resolve to 127.0.0.1; the proxy tests are skipped" >&2
  fi
fi
BUILD_DIR=$LINUX_BUILD bash scripts/build.sh
QUORVEL_E2E_CLIENT="$PWD/dist/quorvel-windows-amd64.exe" QUORVEL_E2E_LAUNCHER="$WINE" \
  QUORVEL_E2E_KEYED_CLIENT="$(realpath "$BUILD")/quorvel_testkey.exe" \
  timeout 1200 "$LINUX_BUILD/quorvel_e2e" --gtest_brief=1 \
  --gtest_filter="${WIN_E2E_FILTER:-Cli.*:CommandsE2E.*:LoginE2E.*:NamesE2E.*:UpdateE2E.*:PullE2e.*:PushBinary.*:KillCampaign.*:LoadCampaign.*:LocalFaults.*:NetworkCampaign.*:WindowsProxy.*}"
