#!/usr/bin/env bash
# The client's CPU for one push of one large file to a fresh local bridge
# (data on /dev/shm, --no-fsync), beside `openssl dgst -sha256` of the same
# file in the same run: how many hash passes a push costs.
#
#   bench/push_hash_cpu.sh QUORVEL... [-- DEVBRIDGE]
#
# Each QUORVEL binary pushes the file, without and with --checksum, ROUNDS
# times (default 3). Per run: user, system and wall seconds and the peak
# resident set of the client (/usr/bin/time), and its user+system CPU over
# openssl's. The file (SIZE_MIB, default 1024, of random bytes) and the
# bridge's data live on /dev/shm and are removed at the end. The bridge
# listens on 127.0.0.1 and is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DB=$PWD/$BUILD_DIR/devbridge
clients=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then
    DB=$2
    shift 2
    continue
  fi
  clients+=("$1")
  shift
done
[ ${#clients[@]} -gt 0 ] || clients=("$PWD/$BUILD_DIR/quorvel")
for b in "${clients[@]}" "$DB"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
WORK=$(mktemp -d /dev/shm/qv-hashcpu.XXXXXX)
BRIDGE_PID=
cleanup() {
  if [ -n "$BRIDGE_PID" ]; then kill "$BRIDGE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

FILE=$WORK/src/big.bin
mkdir -p "$WORK/src" "$WORK/home"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$FILE"

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); sha_ni: $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no); cores: $(nproc)"
echo "file: $SIZE_MIB MiB on /dev/shm; seconds user/system/wall, peak MiB; cpu = (user+system) / openssl's"

# Runs a command under /usr/bin/time; sets U S E M (peak KiB).
timed() {
  /usr/bin/time -f '%U %S %e %M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" ||
    { echo "failed: $* ($(tail -c 300 "$WORK/stderr.txt"))" >&2; return 1; }
  read -r U S E M <"$WORK/time.txt"
}
row() { awk -v n="$1" -v u="$U" -v s="$S" -v e="$E" -v m="$M" -v o="${2:-}" 'BEGIN {
  printf "%-48s %6.2f %6.2f %6.2f %6.0f", n, u, s, e, m / 1024
  if (o != "") printf "   cpu %.2f x", (u + s) / o
  printf "\n" }'; }

for r in $(seq "$ROUNDS"); do
  timed openssl dgst -sha256 "$FILE"
  ossl=$(awk -v u="$U" -v s="$S" 'BEGIN { print u + s }')
  row "round $r: openssl dgst -sha256"
  for q in "${clients[@]}"; do
    for mode in plain --checksum; do
      rm -rf "$WORK/data" "$WORK/port"
      "$DB" --data "$WORK/data" --port-file "$WORK/port" --no-fsync --quiet >/dev/null 2>&1 &
      BRIDGE_PID=$!
      for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
      args=(push "$FILE")
      [ "$mode" = plain ] || args+=("$mode")
      timed env QUORVEL_URL="http://127.0.0.1:$(cat "$WORK/port")" \
        QUORVEL_TOKEN=qvb_demo_0123456789abcdef HOME="$WORK/home" \
        XDG_CONFIG_HOME="$WORK/home/.config" "$q" "${args[@]}"
      row "round $r: $(basename "$(dirname "$q")")/$(basename "$q") $mode" "$ossl"
      kill "$BRIDGE_PID"
      wait "$BRIDGE_PID" 2>/dev/null || true
      BRIDGE_PID=
    done
  done
done
