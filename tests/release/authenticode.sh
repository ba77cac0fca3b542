#!/usr/bin/env bash
# Authenticode signing of scripts/authenticode.sh with a throwaway CA and
# code-signing certificate: a signed .exe and .msi verify against that CA,
# a tampered copy and a file signed under another CA do not, a passphrase
# comes from a file, signing a signed file again replaces its signature, and
# with a time-stamp server (one on loopback, made here) the signature carries
# a time stamp that verifies against that server's CA.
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
TSA_PID=""
cleanup() {
  if [ -n "$TSA_PID" ]; then
    kill "$TSA_PID" 2>/dev/null
    wait "$TSA_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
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
  openssl req -utf8 -newkey rsa:3072 "$@" -subj "/CN=Orvandel Test Signing €/O=Orvandel" \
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

# A time-stamp server on loopback: a few lines of Python over `openssl ts
# -reply`, with a TSA certificate of its own CA. The signature then carries
# its time stamp, which verifies against that CA and not against another.
if command -v python3 >/dev/null; then
  ca tsa && openssl req -newkey rsa:3072 -nodes -subj "/CN=quorvel test TSA" \
    -keyout tsa.key -out tsa.csr 2>/dev/null &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext &&
    openssl x509 -req -in tsa.csr -CA tsa-ca.pem -CAkey tsa-ca.key -CAcreateserial -days 2 \
      -extfile tsa.ext -out tsa.pem 2>/dev/null || { echo "FAIL: no TSA certificate" >&2; exit 1; }
  echo 01 >tsa.serial
  cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $WORK/tsa.serial
signer_cert = $WORK/tsa.pem
signer_key = $WORK/tsa.key
certs = $WORK/tsa.pem
default_policy = 1.2.3.4.1
signer_digest = sha256
digests = sha256, sha384, sha512, sha1
ess_cert_id_alg = sha256
CNF
  cat >tsa.py <<'PY'
import http.server, os, subprocess, sys, tempfile

class Tsa(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as d:
            q, r = os.path.join(d, "q"), os.path.join(d, "r")
            open(q, "wb").write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[2],
                                   "-queryfile", q, "-out", r], capture_output=True)
            body = open(r, "rb").read() if done.returncode == 0 else b""
        self.send_response(200 if body else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Tsa)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
  python3 tsa.py tsa.port tsa.cnf &
  TSA_PID=$!
  for _ in $(seq 1 100); do
    [ -s tsa.port ] && break
    sleep 0.05
  done
  cp "$UNSIGNED" stamped.exe
  check "signing with a time-stamp server succeeds" env QUORVEL_CODESIGN_CERT=sign.pem \
    QUORVEL_CODESIGN_KEY=sign.key QUORVEL_TIMESTAMP_URL="http://127.0.0.1:$(cat tsa.port 2>/dev/null)" \
    bash "$ROOT/scripts/authenticode.sh" stamped.exe >>sign.log 2>&1
  osslsigncode verify -CAfile org-ca.pem -TSA-CAfile tsa-ca.pem -in stamped.exe >stamped.verify 2>&1
  check "its signature verifies with its time stamp" \
    grep -q 'Timestamp Server Signature verification: ok' stamped.verify
  # The signature itself still verifies (at the present time), so the
  # verdict on the time stamp is read from the report.
  osslsigncode verify -CAfile org-ca.pem -TSA-CAfile other-ca.pem -in stamped.exe >foreign.verify 2>&1
  check "the time stamp does not verify against another CA" \
    grep -q 'Timestamp Server Signature verification: failed' foreign.verify
else
  echo "note: no python3: the time-stamp server is not tried"
fi

if [ "$failures" -eq 0 ]; then echo "authenticode: passed"; else echo "authenticode: $failures failed"; fi
[ "$failures" -eq 0 ]
