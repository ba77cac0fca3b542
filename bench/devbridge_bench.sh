#!/usr/bin/env bash
# Throughput of the local bridge on loopback, with curl as the client:
#   1. a large file uploaded in parts (6 parallel PUTs) and completed,
#   2. the same file downloaded with 6 parallel Range requests,
#   3. many small files through batch uploads (tar | zstd -1 -T2 | curl),
#      beside the same pipeline into /dev/null (the client-side limit).
# Usage: bench/devbridge_bench.sh [SIZE_MB=1024] [SMALL_FILES=20000]
# Needs a built tree (bash scripts/build.sh). Figures on a shared machine are
# noisy; compare the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MB=${1:-1024}
SMALL=${2:-20000}
BIN=${BUILD_DIR:-build}/devbridge
WORK=$(mktemp -d /tmp/devbridge-bench.XXXXXX)
TOKEN=qvb_demo_0123456789abcdef
PART=$((8 * 1024 * 1024))
cleanup() {
  [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f s, %.0f MB/s", s, b / s / 1e6 }'; }

"$BIN" --data "$WORK/data" --port-file "$WORK/port" --no-fsync --quiet >"$WORK/out.txt" &
PID=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")"
AUTH="Authorization: Bearer $TOKEN"
echo "devbridge at $URL (no fsync), file ${SIZE_MB} MiB, ${SMALL} small files, $(nproc) cores"

# ---- 1. parts
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
BYTES=$(stat -c %s "$WORK/big.bin")
t0=$(now); SHA=$(sha256sum "$WORK/big.bin" | cut -c1-64); t1=$(now)
echo "sha256sum of the file:          $(rate "$BYTES" "$(echo "$t1 - $t0" | bc)")"
mkdir "$WORK/parts"
split -b $PART -d -a 5 "$WORK/big.bin" "$WORK/parts/p"
INIT=$(curl -s -H "$AUTH" -H 'Content-Type: application/json' \
  -d "{\"path\":\"bench/big.bin\",\"sha256\":\"$SHA\",\"size\":$BYTES}" "$URL/api/upload/init")
ID=$(echo "$INIT" | sed 's/.*"upload_id":"\([^"]*\)".*/\1/')
: >"$WORK/jobs"
n=0
for f in "$WORK"/parts/p*; do
  echo "$n $f $(sha256sum "$f" | cut -c1-64)" >>"$WORK/jobs"
  n=$((n + 1))
done
t0=$(now)
xargs -P 6 -L 1 sh -c 'curl -s -o /dev/null -w "%{http_code}\n" -X PUT -H "$0" -H "X-Part-Sha256: $3" \
  -H "Content-Type: application/octet-stream" --data-binary "@$2" "$1/api/upload/'"$ID"'/part/$4"' \
  "$AUTH" "$URL" <<<"$(awk '{print $2, $3, $1}' "$WORK/jobs")" >"$WORK/codes"
t1=$(now)
grep -vc '^200$' "$WORK/codes" >/dev/null && echo "WARNING: some parts failed: $(sort "$WORK/codes" | uniq -c)"
echo "parts upload, 6 streams:        $(rate "$BYTES" "$(echo "$t1 - $t0" | bc)")"
t0=$(now)
curl -s -o /dev/null -H "$AUTH" -d '{}' "$URL/api/upload/$ID/complete"
t1=$(now)
echo "complete (assemble + digest):   $(rate "$BYTES" "$(echo "$t1 - $t0" | bc)")"

# ---- 2. ranged download, 6 parallel
t0=$(now)
for i in 0 1 2 3 4 5; do
  first=$((BYTES * i / 6)); last=$((BYTES * (i + 1) / 6 - 1))
  curl -s -o /dev/null -H "$AUTH" -H "Range: bytes=$first-$last" \
    "$URL/api/download?box=in&path=bench%2Fbig.bin" &
done
wait %2 %3 %4 %5 %6 %7 2>/dev/null || wait
t1=$(now)
echo "ranged download, 6 streams:     $(rate "$BYTES" "$(echo "$t1 - $t0" | bc)")"

# ---- 3. small files
mkdir -p "$WORK/small"
for d in $(seq 0 99); do mkdir -p "$WORK/small/d$d"; done
python3 - "$WORK/small" "$SMALL" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    size = rnd.randint(200, 8000)
    with open(os.path.join(root, "d%d" % (i % 100), "f%05d.txt" % i), "wb") as f:
        f.write((("line %d of file %d\n" % (i, i)) * (size // 20 + 1)).encode()[:size])
PY
SMALLBYTES=$(du -sb "$WORK/small" | cut -f1)
(cd "$WORK/small" && find . -type f | sed 's|^\./||' | sort >"$WORK/list")
split -l 1000 -d -a 4 "$WORK/list" "$WORK/batch."
t0=$(now)
for b in "$WORK"/batch.*; do
  (cd "$WORK/small" && tar -c -T "$b" -f - | zstd -q -1 -T2 >/dev/null)
done
t1=$(now)
echo "tar | zstd into /dev/null:      $(rate "$SMALLBYTES" "$(echo "$t1 - $t0" | bc)") ($SMALL files)"
t0=$(now)
for b in "$WORK"/batch.*; do
  (cd "$WORK/small" && tar -c -T "$b" -f - | zstd -q -1 -T2 |
    curl -s -o /dev/null -w '' -H "$AUTH" -H 'Content-Type: application/zstd' -H 'Content-Encoding: zstd' \
      -H 'Transfer-Encoding: chunked' --data-binary @- "$URL/api/upload/batch")
done
t1=$(now)
echo "tar | zstd | curl batch upload: $(rate "$SMALLBYTES" "$(echo "$t1 - $t0" | bc)") ($SMALL files)"
STORED=$(find "$WORK/data/demo/in" -type f -name 'f*.txt' | wc -l)
echo "files stored by the bridge:     $STORED"
