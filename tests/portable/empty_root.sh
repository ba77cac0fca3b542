#!/usr/bin/env bash
# The portable Linux client in an empty root: a folder holding only the
# program, /etc/hosts and a CA file, entered with chroot. Nothing of this
# machine's libraries, NSS modules or CA store is reachable there, so what
# works came with the program. It names the local bridge through /etc/hosts
# and trusts it through the CA file, which is put in turn where each common
# distribution keeps its bundle; then it pushes a folder and pulls one back
# over HTTPS, and the bytes are compared outside.
#
# Usage: tests/portable/empty_root.sh path/to/quorvel-linux-amd64 path/to/devbridge
# Runs as root only (chroot). Exit: 0 passed, 1 a check failed, 77 skipped.
set -uo pipefail
BIN=$(realpath "$1")
BRIDGE=$(realpath "$2")

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "chroot needs root (CI runs as root)"
[ -x "$BIN" ] || fail "no program at $BIN"
[ -x "$BRIDGE" ] || fail "no local bridge at $BRIDGE"
CHROOT=$(command -v chroot) || skip "no chroot command"
# A program that needs a loader or a shared library cannot run in the root.
if readelf -l "$BIN" | grep -q 'Requesting program interpreter'; then
  fail "$BIN is linked dynamically: $(readelf -d "$BIN" | grep NEEDED | tr -s ' ' | cut -d ' ' -f 6 | tr '\n' ' ')"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-empty-root.XXXXXX")
BRIDGE_PID=""
cleanup() {
  if [ -n "$BRIDGE_PID" ]; then
    kill "$BRIDGE_PID" 2>/dev/null
    wait "$BRIDGE_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A throwaway CA and the bridge's certificate for the name the root resolves.
NAME=bridge.portable.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=quorvel test CA" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null ||
  fail "cannot make the CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$NAME" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null || fail "cannot make the key"
printf 'subjectAltName=DNS:%s\n' "$NAME" >"$WORK/san.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 2 -extfile "$WORK/san.ext" -out "$WORK/server.pem" 2>/dev/null ||
  fail "cannot sign the bridge's certificate"

TOKEN="qvb_root_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat >"$WORK/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "empty root",
  "share": {"id": "root", "name": "Empty root", "partner": "Test", "direction": "both",
            "message": "", "status": "open", "expires_at": null, "quota_bytes": 10000000000,
            "max_files": 100000, "max_download_bytes": 0,
            "limits": {"part_size": 1048576, "large_file": 2097152, "batch_bytes": 4194304,
                       "batch_files": 100, "streams": 4}}}]
JSON
mkdir -p "$WORK/seed/prepared/sub"
for i in $(seq 1 40); do printf 'prepared %d\n' "$i" >"$WORK/seed/prepared/sub/r-$i.txt"; done
head -c 5000000 /dev/urandom >"$WORK/seed/prepared/large.bin"
# A name that is not ASCII, in a batch each way: the static libraries carry
# no iconv, and the name must still travel as its UTF-8 bytes.
printf 'accents\n' >"$WORK/seed/prepared/sub/données été.txt"
"$BRIDGE" --data "$WORK/bridge" --accounts "$WORK/accounts.json" --port-file "$WORK/port" \
  --tls-cert "$WORK/server.pem" --tls-key "$WORK/server.key" --seed-out "$WORK/seed" \
  >"$WORK/bridge.log" 2>&1 &
BRIDGE_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/port" ] && break
  sleep 0.1
done
[ -s "$WORK/port" ] || fail "the local bridge did not start: $(cat "$WORK/bridge.log")"
URL="https://$NAME:$(cat "$WORK/port")"

# The root: the program, /etc/hosts, the CA file, and the data to send.
ROOT="$WORK/root"
mkdir -p "$ROOT/etc" "$ROOT/home" "$ROOT/tmp" "$ROOT/data/send/nested"
chmod 1777 "$ROOT/tmp"
install -m 0755 "$BIN" "$ROOT/quorvel"
printf '127.0.0.1 localhost %s\n' "$NAME" >"$ROOT/etc/hosts"
for i in $(seq 1 30); do printf 'line %d\n' "$i" >"$ROOT/data/send/nested/f-$i.csv"; done
head -c 3000000 /dev/urandom >"$ROOT/data/send/large.bin"
printf 'accents\n' >"$ROOT/data/send/nested/données été.txt"

q() {
  env -i HOME=/home QUORVEL_URL="$URL" QUORVEL_TOKEN="$TOKEN" "$CHROOT" "$ROOT" /quorvel "$@"
}

out=$(env -i "$CHROOT" "$ROOT" /quorvel version) || fail "version: $out"
echo "$out" | grep -q '^quorvel ' || fail "version said: $out"
echo "ok: $out in the empty root"

# The CA where each distribution keeps its bundle, one at a time.
for bundle in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt \
  /etc/ssl/ca-bundle.pem /etc/ssl/cert.pem; do
  rm -rf "$ROOT/etc/ssl" "$ROOT/etc/pki"
  mkdir -p "$ROOT$(dirname "$bundle")"
  cp "$WORK/ca.pem" "$ROOT$bundle"
  out=$(q status 2>&1) || fail "status with the CA at $bundle: $out"
  echo "ok: status over HTTPS with the CA at $bundle"
done
# Without any CA file the bridge is not trusted.
rm -rf "$ROOT/etc/ssl" "$ROOT/etc/pki"
if out=$(q status 2>&1); then fail "status succeeded with no CA in the root: $out"; fi
echo "ok: no CA, no trust: $(echo "$out" | tail -n 1)"
mkdir -p "$ROOT/etc/ssl/certs"
cp "$WORK/ca.pem" "$ROOT/etc/ssl/certs/ca-certificates.crt"

out=$(q push /data/send 2>&1) || fail "push: $out"
(cd "$ROOT/data/send" && find . -type f -exec sha256sum {} + | sort -k 2) >"$WORK/sent.sums"
(cd "$WORK/bridge/root/in/send" && find . -type f -exec sha256sum {} + | sort -k 2) >"$WORK/arrived.sums" ||
  fail "nothing arrived at the bridge"
diff "$WORK/sent.sums" "$WORK/arrived.sums" >/dev/null || fail "the pushed files differ at the bridge"
echo "ok: push, $(wc -l <"$WORK/sent.sums") files byte for byte"

out=$(q pull /data/fetched --from prepared 2>&1) || fail "pull: $out"
(cd "$WORK/seed/prepared" && find . -type f -exec sha256sum {} + | sort -k 2) >"$WORK/seed.sums"
(cd "$ROOT/data/fetched" && find . -type f -exec sha256sum {} + | sort -k 2) >"$WORK/fetched.sums"
diff "$WORK/seed.sums" "$WORK/fetched.sums" >/dev/null || fail "the pulled files differ from the bridge's"
echo "ok: pull, $(wc -l <"$WORK/seed.sums") files byte for byte"
echo "passed"
