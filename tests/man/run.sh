#!/usr/bin/env bash
# The manual page docs/quorvel.1: it formats without a single warning, and it
# names every command word and every option of the program's usage text, so
# that a command or option added to the program cannot be left out of it.
# Usage: tests/man/run.sh path/to/quorvel
# Exit: 0 passed, 1 a check failed, 77 skipped (groff is missing).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?usage: tests/man/run.sh path/to/quorvel}
PAGE=$ROOT/docs/quorvel.1
command -v groff >/dev/null || { echo "skipped: groff is not installed (apt-get install groff-base)"; exit 77; }

failures=0
checks=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}

checks=$((checks + 1))
warnings=$(groff -man -Tutf8 -ww -z "$PAGE" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the page: $warnings"

# The page as a reader sees it, one line per line, without overstriking.
text=$(groff -man -Tutf8 -P-cbou -rLL=200n "$PAGE" 2>/dev/null)
help=$("$BIN" --help)
words=$(sed -n 's/^  quorvel \([a-z]*\).*/\1/p' <<<"$help")
opts=$(grep -o -- '--[a-z-]*' <<<"$help" | sort -u)
[ -n "$words" ] && [ -n "$opts" ] || fail "no command words or options found in the usage text"
for w in $words; do
  checks=$((checks + 1))
  grep -qE "^ +quorvel $w( |\$)" <<<"$text" || fail "the synopsis lacks the command '$w'"
done
for o in $opts; do
  checks=$((checks + 1))
  grep -qE "^ +$o( |\$)" <<<"$text" || fail "the page does not describe the option '$o'"
done
for v in QUORVEL_TOKEN QUORVEL_URL QUORVEL_PASSCODE; do
  checks=$((checks + 1))
  grep -qE "^ +$v\$" <<<"$text" || fail "the page does not describe the variable $v"
done
for code in 0 1 2 130; do
  checks=$((checks + 1))
  grep -qE "^ +$code +[A-Z]" <<<"$text" || fail "the page does not explain the exit code $code"
done

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
