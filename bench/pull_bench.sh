#!/usr/bin/env bash
# Pull from the local bridge beside the reference points, in one run:
#   small files: quorvel pull   vs  one batch request piped through zstd -d | tar -x
#                                   (ideal batching)  vs  rclone copy from rclone serve webdav
#   large files: quorvel pull   vs  6 parallel ranged curl downloads (no verification)
#                                   vs  rclone copy from rclone serve webdav
# Prints files per second / MB per second, the ratios, and quorvel's peak memory.
# Everything runs on 127.0.0.1; each step is bounded by a time-out.
#
#   BUILD_DIR=build-pull bash bench/pull_bench.sh
#   SMALL_FILES=2000 LARGE_MIB=64 bash bench/pull_bench.sh     # a quick run
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/qv-pull-bench}
SMALL_FILES=${SMALL_FILES:-20000}
LARGE_FILES=${LARGE_FILES:-2}
LARGE_MIB=${LARGE_MIB:-1024}
STEP_TIMEOUT=${STEP_TIMEOUT:-600}
QV=$BUILD_DIR/quorvel
BRIDGE=$BUILD_DIR/devbridge
TOKEN=qvb_bench_000000000000
for b in "$QV" "$BRIDGE"; do
  [ -x "$b" ] || { echo "missing $b: build first with bash scripts/build.sh" >&2; exit 1; }
done
command -v zstd >/dev/null && command -v curl >/dev/null || { echo "needs curl and zstd" >&2; exit 1; }

calc() { awk "BEGIN { print $1 }"; }
now() { date +%s.%N; }
show() { printf '%-52s %12s %s\n' "$1" "$2" "${3:-}"; }

# ---- data, made once and kept between runs -----------------------------------
DATA=$BENCH_DIR/data
if [ ! -f "$DATA/.small-$SMALL_FILES" ]; then
  rm -rf "$DATA/small"
  python3 bench/pull_gen.py small "$DATA/small" "$SMALL_FILES"
  touch "$DATA/.small-$SMALL_FILES"
fi
if [ ! -f "$DATA/.large-$LARGE_FILES-$LARGE_MIB" ]; then
  rm -rf "$DATA/large"
  python3 bench/pull_gen.py large "$DATA/large" "$LARGE_FILES" "$LARGE_MIB"
  touch "$DATA/.large-$LARGE_FILES-$LARGE_MIB"
fi
SMALL_BYTES=$(du -sb --apparent-size "$DATA/small" | cut -f1)
LARGE_BYTES=$(du -sb --apparent-size "$DATA/large" | cut -f1)

# ---- the local bridge, seeded with both sets -----------------------------------
RUN=$BENCH_DIR/run
rm -rf "$RUN"
mkdir -p "$RUN/seed"
cp -al "$DATA/small" "$RUN/seed/small" 2>/dev/null || cp -a "$DATA/small" "$RUN/seed/small"
cp -al "$DATA/large" "$RUN/seed/large" 2>/dev/null || cp -a "$DATA/large" "$RUN/seed/large"
cat >"$RUN/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "bench", "share": {"id": "bench", "direction": "out"}}]
JSON
"$BRIDGE" --data "$RUN/bridge" --accounts "$RUN/accounts.json" --seed-out "$RUN/seed" \
  --no-fsync --quiet --port-file "$RUN/port" &
BRIDGE_PID=$!
PIDS=("$BRIDGE_PID")
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 600); do [ -s "$RUN/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$RUN/port")"
AUTH="Authorization: Bearer $TOKEN"
# The bridge records digests on first use; do that before anything is timed.
curl -sf -H "$AUTH" "$URL/api/manifest?box=out&path=" >"$RUN/manifest.json"

# Runs a command (a function too); sets SECS.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >"$RUN/last.out" 2>"$RUN/last.err" || {
    echo "failed: $*" >&2
    tail -5 "$RUN/last.err" >&2
    return 1
  }
  t1=$(now)
  SECS=$(calc "$t1 - $t0")
}

# quorvel pull under /usr/bin/time; its peak memory goes to PEAK_KB via the file.
qvpull() {
  QUORVEL_URL=$URL QUORVEL_TOKEN=$TOKEN XDG_CONFIG_HOME=$RUN HOME=$RUN \
    /usr/bin/time -f '%M' -o "$RUN/time.txt" timeout "$STEP_TIMEOUT" "$QV" pull "$@"
}
peak() { tail -1 "$RUN/time.txt"; }

echo "pull benchmark: $SMALL_FILES small files ($((SMALL_BYTES / 1000)) kB), $LARGE_FILES x $LARGE_MIB MiB"
echo

# ---- small files -----------------------------------------------------------------
timed qvpull "$RUN/qv-small" --from small
QV_SMALL=$SECS
QV_SMALL_KB=$(peak)
diff -r "$DATA/small" "$RUN/qv-small" >/dev/null || { echo "quorvel small files differ" >&2; exit 1; }

python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
paths = [f["path"] for f in m["files"] if f["path"].startswith("small/")]
json.dump({"paths": paths, "zstd": True}, open(sys.argv[2], "w"))
' "$RUN/manifest.json" "$RUN/batch.json"
raw_small() {
  mkdir -p "$RUN/raw-small"
  curl -sf --max-time "$STEP_TIMEOUT" -X POST -H "$AUTH" -H 'Content-Type: application/json' --data-binary @"$RUN/batch.json" \
    "$URL/api/download/batch?box=out" | zstd -dc | tar -x -C "$RUN/raw-small"
}
timed raw_small
RAW_SMALL=$SECS

QV_FPS=$(calc "$SMALL_FILES / $QV_SMALL")
RAW_FPS=$(calc "$SMALL_FILES / $RAW_SMALL")
show "quorvel pull, small files" "$(printf '%.0f' "$QV_FPS") files/s" "($(printf '%.2f' "$QV_SMALL") s, peak $((QV_SMALL_KB / 1024)) MiB)"
show "one batch | zstd -d | tar -x" "$(printf '%.0f' "$RAW_FPS") files/s" "($(printf '%.2f' "$RAW_SMALL") s)"
show "  quorvel / raw pipeline" "$(printf '%.2f' "$(calc "$QV_FPS / $RAW_FPS")")" "(target >= 0.50)"

# ---- large files -------------------------------------------------------------------
timed qvpull "$RUN/qv-large" --from large
QV_LARGE=$SECS
QV_LARGE_KB=$(peak)
cmp -s "$DATA/large/large0.bin" "$RUN/qv-large/large0.bin" || { echo "quorvel large file differs" >&2; exit 1; }

raw_large() {
  mkdir -p "$RUN/raw-large"
  local pids=() f size per i first last
  for f in "$DATA"/large/*.bin; do
    f=$(basename "$f")
    size=$(stat -c %s "$DATA/large/$f")
    per=$(((size + 2) / 3))
    for i in 0 1 2; do
      first=$((i * per))
      last=$(((i + 1) * per - 1))
      [ "$last" -ge "$size" ] && last=$((size - 1))
      curl -sf --max-time "$STEP_TIMEOUT" -H "$AUTH" -H "Range: bytes=$first-$last" "$URL/api/download?box=out&path=large%2F$f" \
        -o "$RUN/raw-large/$f.$i" &
      pids+=($!)
    done
  done
  for p in "${pids[@]}"; do wait "$p"; done
}
timed raw_large
RAW_LARGE=$SECS
QV_MBS=$(calc "$LARGE_BYTES / $QV_LARGE / 1e6")
RAW_MBS=$(calc "$LARGE_BYTES / $RAW_LARGE / 1e6")
show "quorvel pull, large files (verified)" "$(printf '%.0f' "$QV_MBS") MB/s" "($(printf '%.2f' "$QV_LARGE") s, peak $((QV_LARGE_KB / 1024)) MiB)"
show "6 parallel ranged curl (not verified)" "$(printf '%.0f' "$RAW_MBS") MB/s" "($(printf '%.2f' "$RAW_LARGE") s)"

# ---- rclone over WebDAV, when installed ----------------------------------------------
if command -v rclone >/dev/null; then
  rc_serve() {
    local dir=$1 port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    rclone serve webdav "$dir" --addr "127.0.0.1:$port" --config /dev/null -q &
    PIDS+=($!)
    RC_PID=$!
    for _ in $(seq 100); do curl -sf -X PROPFIND "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
    RC_URL="http://127.0.0.1:$port/"
  }
  rc_copy() { timeout "$STEP_TIMEOUT" rclone copy ":webdav:" "$1" --webdav-url "$RC_URL" --config /dev/null --transfers 6 --checkers 6 -q; }

  rc_serve "$DATA/small"
  timed rc_copy "$RUN/rc-small"
  RC_SMALL=$SECS
  kill "$RC_PID" 2>/dev/null || true
  RC_FPS=$(calc "$SMALL_FILES / $RC_SMALL")
  show "rclone copy from webdav, small files" "$(printf '%.0f' "$RC_FPS") files/s" "($(printf '%.2f' "$RC_SMALL") s)"
  show "  quorvel / rclone (small)" "$(printf '%.1f' "$(calc "$QV_FPS / $RC_FPS")")" "(target >= 100)"

  rc_serve "$DATA/large"
  timed rc_copy "$RUN/rc-large"
  RC_LARGE=$SECS
  kill "$RC_PID" 2>/dev/null || true
  RC_MBS=$(calc "$LARGE_BYTES / $RC_LARGE / 1e6")
  show "rclone copy from webdav, large files" "$(printf '%.0f' "$RC_MBS") MB/s" "($(printf '%.2f' "$RC_LARGE") s)"
  show "  quorvel / rclone (large)" "$(printf '%.2f' "$(calc "$QV_MBS / $RC_MBS")")" "(target >= 1)"
else
  echo "(rclone not installed: its rows are skipped)"
fi
show "quorvel peak memory" "$(( (QV_SMALL_KB > QV_LARGE_KB ? QV_SMALL_KB : QV_LARGE_KB) / 1024 )) MiB" "(target < 100)"
