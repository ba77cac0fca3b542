#!/usr/bin/env bash
# The local index against `find -type f` on a tree of 200,000 files in 2,000
# folders, warm cache, runs interleaved so that a busy machine hurts both
# alike; and the heap bytes per indexed file, strings included.
# Goal: index within 1.5x of find; under 250 bytes per file.
source "$(dirname "$0")/engine_common.sh"
DATA=$BENCH_DIR/tree200k
if [ ! -d "$DATA" ]; then
  echo "generating $DATA (200,000 empty files)..." >&2
  "$BIN" gen-tree "$DATA" 2000 100 0
fi
find "$DATA" -type f >/dev/null
"$BIN" index "$DATA" 1 >/dev/null
best_find=999
best_index=999
for _ in $(seq "$RUNS"); do
  best_find=$(min "$best_find" "$(wall find "$DATA" -type f)")
  out=$("$BIN" index "$DATA" 1)
  best_index=$(min "$best_index" "$(echo "$out" | field index_seconds)")
  files=$(echo "$out" | field index_files)
  per=$(echo "$out" | field index_bytes_per_file)
done
echo "index of $files files, best of $RUNS (2 cores: $(nproc))"
show "find -type f (s)" "$best_find"
show "index (s)" "$best_index"
show "index / find (goal <= 1.5)" "$(calc "$best_index / $best_find")"
show "heap bytes per indexed file (goal < 250)" "$per"
