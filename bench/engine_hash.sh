#!/usr/bin/env bash
# hashAll (8 workers) against reference hashers on warm files:
# - 4 GiB in 16 files of 256 MiB vs two parallel `openssl dgst -sha256`
#   processes over half of the files each (goal: at least 90% of their speed);
# - 20,000 small files vs `find | xargs -P2 sha256sum` (goal: at least its
#   files per second);
# - the hash pass of a large upload (1 GiB, 8 MiB parts) each way, from the
#   map and from reads, as CPU against one OpenSSL digest of the file, on
#   this CPU and again as if it had no SHA extensions (OPENSSL_ia32cap
#   narrows OpenSSL's view and ours alike): `engine_bench kernels`.
source "$(dirname "$0")/engine_common.sh"
BIG=$BENCH_DIR/big4g
SMALL=$BENCH_DIR/small20k
if [ ! -d "$BIG" ]; then
  echo "generating $BIG (4 GiB)..." >&2
  "$BIN" gen-big "$BIG" 16 256
fi
if [ ! -d "$SMALL" ]; then
  echo "generating $SMALL (20,000 files of 2-12 kB)..." >&2
  "$BIN" gen-tree "$SMALL" 200 100 8000
fi
cat "$BIG"/* >/dev/null
find "$SMALL" -type f -exec cat {} + >/dev/null

UPLOAD=$BENCH_DIR/upload1g.bin
if [ ! -f "$UPLOAD" ]; then
  echo "generating $UPLOAD (1 GiB)..." >&2
  # openssl ends on the pipe that head closes: its status is no failure.
  { openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -nosalt </dev/zero \
    2>/dev/null || true; } | head -c $((1 << 30)) >"$UPLOAD"
fi
cat "$UPLOAD" >/dev/null
for mask in "" ":~0x20000000"; do
  echo "== large-upload digests, OPENSSL_ia32cap=${mask:-unset}"
  if [ -n "$mask" ]; then
    OPENSSL_ia32cap=$mask "$BIN" kernels 64 "$UPLOAD" $((8 << 20))
  else
    "$BIN" kernels 64 "$UPLOAD" $((8 << 20))
  fi
done

mapfile -t bigfiles < <(ls "$BIG"/*)
half=$(( ${#bigfiles[@]} / 2 ))
two_openssl() {
  openssl dgst -sha256 "${bigfiles[@]:0:$half}" >/dev/null &
  local p=$!
  openssl dgst -sha256 "${bigfiles[@]:$half}" >/dev/null
  wait "$p"
}
xargs_sha() { find "$SMALL" -type f -print0 | xargs -0 -P2 -n 500 sha256sum >/dev/null; }

best_ossl=999; best_big=999; best_xargs=999; best_small=999
for _ in $(seq "${RUNS:-3}"); do
  best_ossl=$(min "$best_ossl" "$(wall two_openssl)")
  out=$("$BIN" hash "$BIG" 1)
  best_big=$(min "$best_big" "$(echo "$out" | field hash_seconds)")
  bytes=$(echo "$out" | field hash_bytes)
  best_xargs=$(min "$best_xargs" "$(wall xargs_sha)")
  out=$("$BIN" hash "$SMALL" 1)
  best_small=$(min "$best_small" "$(echo "$out" | field hash_seconds)")
  files=$(echo "$out" | field hash_files)
done
mb() { calc "$bytes / $1 / 1000000"; }
echo "hashing, best of ${RUNS:-3} (cores: $(nproc))"
show "2 x openssl dgst, 4 GiB (MB/s)" "$(mb "$best_ossl")"
show "hashAll 8 workers, 4 GiB (MB/s)" "$(mb "$best_big")"
show "hashAll / openssl (goal >= 0.90)" "$(calc "$best_ossl / $best_big")"
show "xargs -P2 sha256sum, $files small (files/s)" "$(calc "$files / $best_xargs")"
show "hashAll, $files small (files/s)" "$(calc "$files / $best_small")"
show "hashAll / xargs (goal >= 1.0)" "$(calc "$best_xargs / $best_small")"
