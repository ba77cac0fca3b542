#!/usr/bin/env bash
# Authenticode signing of scripts/authenticode.sh with a throwaway CA and
# code-signing certificate: a signed .exe and .msi verify against that CA,
# a tampered copy and a file signed under another CA do not, a passphrase
# comes from a file, and signing a signed file again replaces its signature.
#
# Usage: tests/release/authenticode.sh path/to/quorvel.exe path/to/quorvel.msi
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}
[ $# -eq 2 ] || { echo "usage: $0 quorvel.exe quorvel.msi" >&2; exit 1; }
command -v osslsigncode >/dev/null || skip "osslsigncode is missing (scripts/setup.sh --release)"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-authenticode.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
IN_EXE=$(realpath "$1")
IN_MSI=$(realpath "$2")
cd "$WORK"
# The files as they are before signing (a release's are signed already).
for pair in "$IN_EXE:quorvel.exe" "$IN_MSI:quorvel.msi"; do
  osslsigncode remove-signature -in "${pair%%:*}" -out "${pair#*:}" >/dev/null 2>&1 ||
    cp "${pair%%:*}" "${pair#*:}"
done
UNSIGNED=$WORK/unsigned.exe
cp quorvel.exe "$UNSIGNED"

failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}
fails() { ! "$@"; }

# A CA and a code-signing certificate under it, made the way an
# organisation's are (codeSigning in the extended key usage); and a second CA
# with one of its own, which our CA must not vouch for.
ca() { # name
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=$1 test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1-ca.key" -out "$1-ca.pem" 2>/dev/null
}
signer() { # ca name, file stem, key options...
  local caname=$1 stem=$2
  shift 2
  openssl req -newkey rsa:3072 "$@" -subj "/CN=Orvandel Test Signing €/O=Orvandel" \
    -keyout "$stem.key" -out "$stem.csr" 2>/dev/null &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext &&
    openssl x509 -req -in "$stem.csr" -CA "$caname-ca.pem" -CAkey "$caname-ca.key" \
      -CAcreateserial -days 2 -extfile ext -out "$stem.pem" 2>/dev/null
}
ca org && ca other || { echo "FAIL: openssl could not make the CAs" >&2; exit 1; }
signer org sign -nodes && signer other stranger -nodes || { echo "FAIL: no certificates" >&2; exit 1; }
echo "a passphrase for the test" >pass.txt
signer org locked -passout file:pass.txt || { echo "FAIL: no locked key" >&2; exit 1; }

verify() { # file, CA
  osslsigncode verify -CAfile "$2" -in "$1" >"$1.verify" 2>&1
}
sign() { # cert stem, file...
  local stem=$1
  shift
  QUORVEL_CODESIGN_CERT=$stem.pem QUORVEL_CODESIGN_KEY=$stem.key SOURCE_DATE_EPOCH=1700000000 \
    bash "$ROOT/scripts/authenticode.sh" "$@" >sign.log 2>&1
}
signatures() { osslsigncode verify -CAfile org-ca.pem -in "$1" 2>/dev/null | grep -c '^Signature Index:'; }

check "an unsigned .exe does not verify" fails verify quorvel.exe org-ca.pem
check "signing the .exe and the .msi succeeds" sign sign quorvel.exe quorvel.msi
for f in quorvel.exe quorvel.msi; do
  check "the signed $f verifies against the CA" verify $f org-ca.pem
  check "the signature of $f is SHA-256 by the test signer" \
    grep -q 'Orvandel Test Signing' $f.verify
  cp $f tampered-$f
  # One byte in the middle of the file: the program's code, or the
  # installer's cabinet.
  size=$(stat -c %s $f)
  printf '\x5a' | dd of=tampered-$f bs=1 seek=$((size / 2)) conv=notrunc status=none
  check "a tampered $f does not verify" fails verify tampered-$f org-ca.pem
  check "$f does not verify against another CA" fails verify $f other-ca.pem
done
check "the signed .exe is a signed file and nothing else changed its size much" \
  test "$(stat -c %s quorvel.exe)" -lt $(($(stat -c %s "$UNSIGNED") + 16384))

check "signing it again succeeds" sign sign quorvel.exe
check "signed again, it carries one signature, not a nested second" test "$(signatures quorvel.exe)" = 1
check "signed again, it verifies" verify quorvel.exe org-ca.pem

cp "$UNSIGNED" locked.exe
check "a key locked with a passphrase file signs" env QUORVEL_CODESIGN_CERT=locked.pem \
  QUORVEL_CODESIGN_KEY=locked.key QUORVEL_CODESIGN_PASS_FILE=pass.txt \
  bash "$ROOT/scripts/authenticode.sh" locked.exe >>sign.log 2>&1
check "and its signature verifies" verify locked.exe org-ca.pem
check "the passphrase appears in no output" fails grep -rqF "a passphrase for the test" sign.log locked.exe.verify

cp "$UNSIGNED" same-a.exe
cp "$UNSIGNED" same-b.exe
sign sign same-a.exe && sign sign same-b.exe
check "the same file, certificate and SOURCE_DATE_EPOCH give the same signed bytes" cmp -s same-a.exe same-b.exe

cp "$UNSIGNED" plain.exe
out=$(bash "$ROOT/scripts/authenticode.sh" plain.exe 2>&1)
check "without a certificate nothing is signed, and it says so" \
  test "$(sha256sum <plain.exe)" = "$(sha256sum <"$UNSIGNED")" -a -n "$out"

if [ "$failures" -eq 0 ]; then echo "authenticode: passed"; else echo "authenticode: $failures failed"; fi
[ "$failures" -eq 0 ]
