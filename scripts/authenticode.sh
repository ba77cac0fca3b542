#!/usr/bin/env bash
# Signs Windows programs and installers (.exe, .msi) in place with the
# organisation's code-signing certificate (Authenticode, SHA-256), so that
# Windows names the publisher and AppLocker or WDAC rules that ask for a
# signature let it run. A file already signed is signed afresh.
#
#   scripts/authenticode.sh FILE...
#
# Environment (docs/releases.md tells how to keep them; never in the
# repository):
#   QUORVEL_CODESIGN_CERT       the certificate chain (PEM or DER), with
#   QUORVEL_CODESIGN_KEY        its private key (PEM or DER); or instead
#   QUORVEL_CODESIGN_PKCS12     both in one PKCS#12 file
#   QUORVEL_CODESIGN_PASS_FILE  a file holding the key's passphrase, if any
#                               (read by osslsigncode, never on a command line)
#   QUORVEL_TIMESTAMP_URL       an RFC 3161 time-stamp server: the signature
#                               then stays valid after the certificate
#                               expires. Without it the signature carries
#                               SOURCE_DATE_EPOCH as its signing time
#   QUORVEL_CODESIGN_NAME       the description shown (default: quorvel)
#   QUORVEL_CODESIGN_URL        the "more information" address (optional)
# With none of the certificate settings the script signs nothing and says so
# (exit 0), so that a test release can go without.
set -euo pipefail
die() {
  echo "authenticode: $*" >&2
  exit 1
}
note() { echo "authenticode: $*" >&2; }

CERT=${QUORVEL_CODESIGN_CERT:-}
KEY=${QUORVEL_CODESIGN_KEY:-}
P12=${QUORVEL_CODESIGN_PKCS12:-}
if [ -z "$CERT$KEY$P12" ]; then
  note "no code-signing certificate (QUORVEL_CODESIGN_CERT and _KEY, or _PKCS12): $* left unsigned"
  exit 0
fi
command -v osslsigncode >/dev/null || die "osslsigncode is missing (apt-get install osslsigncode)"
creds=()
if [ -n "$P12" ]; then
  [ -z "$CERT$KEY" ] || die "give QUORVEL_CODESIGN_PKCS12 or QUORVEL_CODESIGN_CERT with _KEY, not both"
  [ -r "$P12" ] || die "QUORVEL_CODESIGN_PKCS12: cannot read $P12"
  creds=(-pkcs12 "$P12")
else
  [ -n "$CERT" ] && [ -n "$KEY" ] || die "QUORVEL_CODESIGN_CERT and QUORVEL_CODESIGN_KEY go together"
  [ -r "$CERT" ] || die "QUORVEL_CODESIGN_CERT: cannot read $CERT"
  [ -r "$KEY" ] || die "QUORVEL_CODESIGN_KEY: cannot read $KEY"
  creds=(-certs "$CERT" -key "$KEY")
fi
if [ -n "${QUORVEL_CODESIGN_PASS_FILE:-}" ]; then
  [ -r "$QUORVEL_CODESIGN_PASS_FILE" ] || die "QUORVEL_CODESIGN_PASS_FILE: cannot read it"
  creds+=(-readpass "$QUORVEL_CODESIGN_PASS_FILE")
fi
opts=(-h sha256 -n "${QUORVEL_CODESIGN_NAME:-quorvel}")
[ -n "${QUORVEL_CODESIGN_URL:-}" ] && opts+=(-i "$QUORVEL_CODESIGN_URL")
if [ -n "${QUORVEL_TIMESTAMP_URL:-}" ]; then
  opts+=(-ts "$QUORVEL_TIMESTAMP_URL")
elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  # The same input and certificate give the same signed file.
  opts+=(-time "$SOURCE_DATE_EPOCH")
fi

for f in "$@"; do
  [ -f "$f" ] || die "no file $f"
  tmp="$f.signing"
  rm -f "$tmp" "$f.unsigned"
  src=$f
  # A signed file (signed again after a certificate change) goes back to
  # its unsigned bytes first; a second signature would be nested instead.
  if osslsigncode extract-signature -in "$f" -out "$tmp.sig" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$f" -out "$f.unsigned" >/dev/null ||
      die "cannot take the old signature off $f"
    src="$f.unsigned"
  fi
  rm -f "$tmp.sig"
  if ! osslsigncode sign "${creds[@]}" "${opts[@]}" -in "$src" -out "$tmp" >"$tmp.log" 2>&1; then
    cat "$tmp.log" >&2
    rm -f "$tmp" "$tmp.log" "$f.unsigned"
    die "signing $f failed"
  fi
  rm -f "$tmp.log" "$f.unsigned"
  mv "$tmp" "$f"
  echo "authenticode: signed $f"
done
