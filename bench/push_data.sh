#!/usr/bin/env bash
# Generates the push benchmark's data sets under $BENCH_DIR (default
# /tmp/qv-bench), once:
#   push-small/   20,000 files of 1-16 KiB in 200 folders (random bytes, half
#                 of each file repeated so that it compresses a little)
#   push-large/   2 files of 1 GiB (random)
#   push-200k/    200,000 files of 1-16 KiB (only with MANY=1; for memory)
set -euo pipefail
BENCH_DIR=${BENCH_DIR:-/tmp/qv-bench}
mkdir -p "$BENCH_DIR"

gen_small() {  # dir count folders
  local dir=$1 count=$2 folders=$3
  [ -f "$dir.complete" ] && return
  echo "generating $dir ($count files)..." >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 - "$dir" "$count" "$folders" <<'PY'
import os, random, sys
d, n, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(42)
pool = os.urandom(1 << 20)
for i in range(n):
    sub = os.path.join(d, f"d{i % folders:04d}")
    if i < folders:
        os.makedirs(sub, exist_ok=True)
    size = rnd.randint(1024, 16 * 1024)
    off = rnd.randint(0, len(pool) - size)
    half = pool[off:off + size // 2]
    with open(os.path.join(sub, f"f{i:07d}.dat"), "wb") as f:
        f.write(half + half + pool[off:off + size - 2 * len(half)])
PY
  touch "$dir.complete"
}

gen_small "$BENCH_DIR/push-small" 20000 200
if [ "${MANY:-0}" = 1 ]; then gen_small "$BENCH_DIR/push-200k" 200000 2000; fi

LARGE=$BENCH_DIR/push-large
if [ ! -f "$LARGE.complete" ]; then
  echo "generating $LARGE (2 x 1 GiB)..." >&2
  rm -rf "$LARGE"
  mkdir -p "$LARGE"
  for i in 1 2; do head -c $((1 << 30)) /dev/urandom >"$LARGE/large$i.bin"; done
  touch "$LARGE.complete"
fi
