#!/usr/bin/env bash
# A Linux asset is a static position-independent program: no interpreter, no
# library, and its image at a different address in each run (ASLR), read
# from /proc/PID/maps of two running copies.
#
# Usage: tests/release/static_pie.sh path/to/quorvel-linux-<arch>
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
skip() {
  echo "skipped: $*"
  exit 77
}
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 path/to/quorvel" >&2; exit 1; }
BIN=$(realpath "$1")
failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}

header=$(readelf -h "$BIN" 2>/dev/null)
program=$(readelf -l "$BIN" 2>/dev/null)
check "the program is position-independent (ELF type DYN)" grep -q 'Type: *DYN' <<<"$header"
check "it asks for no program interpreter" test -z "$(grep 'Requesting program interpreter' <<<"$program")"
check "it needs no shared library" test -z "$(readelf -d "$BIN" 2>/dev/null | grep '(NEEDED)')"

[ "$(cat /proc/sys/kernel/randomize_va_space 2>/dev/null)" != 0 ] ||
  skip "address randomisation is off on this machine (kernel.randomize_va_space=0)"
"$BIN" version >/dev/null 2>&1 || skip "$BIN does not run on this machine (another architecture)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pie.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# `login` waits for the token on its input: a FIFO that no one writes keeps
# the program running while its map is read; closing it ends the program.
base_of_run() { # n: the address of the first mapping of the program's file
  local fifo=$WORK/in$1 pid map="" i
  mkfifo "$fifo"
  HOME=$WORK "$BIN" login <"$fifo" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  exec {w}>"$fifo"
  # The map shows the program once exec has replaced the shell's child.
  for i in $(seq 1 500); do
    map=$(grep -m1 -F "$BIN" "/proc/$pid/maps" 2>/dev/null) && break
    sleep 0.01
  done
  exec {w}>&-
  wait "$pid" 2>/dev/null
  echo "${map%%-*}"
}
a=$(base_of_run 1)
b=$(base_of_run 2)
check "the program's image is mapped in each run (got '$a', '$b')" test -n "$a" -a -n "$b"
check "at a different address in two runs ($a, $b)" test "$a" != "$b"

if [ "$failures" -eq 0 ]; then echo "static PIE: passed"; else echo "static PIE: $failures failed"; fi
[ "$failures" -eq 0 ]
