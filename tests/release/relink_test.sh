#!/usr/bin/env bash
# A static Linux asset relinked from its kit (<asset>.relink.tar.xz, made by
# scripts/relink_kit.sh) in a fresh folder whose name has spaces and
# non-Latin characters: relink.sh must give the asset again, byte for byte,
# and, for this machine's architecture, a program that runs as its version.
# Usage: tests/release/relink_test.sh ASSET [VERSION]
# Exit: 0 passed, 1 a check failed.
set -uo pipefail
ASSET=$(realpath "$1")
VERSION=${2:-}
NAME=$(basename "$ASSET")
KIT=$ASSET.relink.tar.xz
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$KIT" ] || fail "no relink kit beside $ASSET"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DIR="$TMP/relink ✓/Пересборка 重新链接"
mkdir -p "$DIR"
tar -xJf "$KIT" -C "$DIR" || fail "cannot unpack $KIT"
sh "$DIR/$NAME.relink/relink.sh" >"$TMP/relink.log" 2>&1 || {
  cat "$TMP/relink.log" >&2
  fail "relink.sh of $NAME failed"
}
OUT=$DIR/$NAME.relink/quorvel
cmp -s "$OUT" "$ASSET" || fail "$NAME relinked from its kit is not the asset"
case "$NAME:$(uname -m)" in
  quorvel-linux-amd64:x86_64 | quorvel-linux-arm64:aarch64)
    got=$("$OUT" version) || fail "the relinked $NAME does not run"
    [ -z "$VERSION" ] || [ "$got" = "quorvel $VERSION" ] ||
      fail "the relinked $NAME says '$got', not 'quorvel $VERSION'"
    ;;
esac
# OUT names another output, and a relink against another C library starts
# from the same command: LDFLAGS comes first.
OUT="$TMP/other name" LDFLAGS="-L$TMP" sh "$DIR/$NAME.relink/relink.sh" >/dev/null 2>&1 ||
  fail "relink.sh with OUT and LDFLAGS failed"
cmp -s "$TMP/other name" "$ASSET" || fail "relink.sh with OUT gave another program"
echo "passed: $NAME relinks from its kit to the same bytes"
