#!/usr/bin/env bash
# quorvel push against the local bridge on loopback, beside the reference
# points of the same run:
#   small files (20,000 of 1-16 KiB): quorvel push; tar | zstd -1 -T2 | curl -T -
#     into the bridge's batch route (the ideal batching pipeline); rclone copy
#     --transfers 6 to rclone serve webdav (when rclone is installed)
#   large files (2 x 1 GiB): quorvel push (parts, SHA-256 on both sides); one
#     raw curl -T stream of one file into the bridge's part route; rclone
#   a rerun with nothing to send against find over the same tree
#   peak memory (maximum resident set) of quorvel for the large files, and
#     for 200,000 small files with MANY=1
# Prints ratios; absolute times on a shared machine are noise. Every server
# listens on 127.0.0.1 and is stopped by its PID.
# Targets: small >= 0.5 x pipeline files/s and >= 100 x rclone; large >=
# rclone and >= 0.5 x one curl stream; rerun <= 2 x find; memory < 100 MiB
# (large), < 200 MiB (200k small).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
QV=$PWD/$BUILD_DIR/quorvel
DB=$PWD/$BUILD_DIR/devbridge
BENCH_DIR=${BENCH_DIR:-/tmp/qv-bench}
LIMIT=${LIMIT:-600}  # seconds any one measured command may take
for b in "$QV" "$DB"; do [ -x "$b" ] || { echo "missing $b: build first" >&2; exit 1; }; done
bash bench/push_data.sh
SMALL=$BENCH_DIR/push-small
LARGE=$BENCH_DIR/push-large
WORK=$BENCH_DIR/push-run
rm -rf "$WORK"
mkdir -p "$WORK/home"
TOKEN=qvb_demo_0123456789abcdef
RAW_TOKEN=qvb_rawbench_0000
cat >"$WORK/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "bench", "share": {"id": "demo", "direction": "both"}},
 {"token": "$RAW_TOKEN", "label": "raw", "share": {"id": "raw", "direction": "both",
  "limits": {"part_size": 2147483648, "large_file": 1, "batch_bytes": 33554432,
             "batch_files": 1000, "streams": 6}}}]
JSON

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

calc() { awk "BEGIN { print $1 }"; }
show() { printf '%-58s %12.3f %s\n' "$1" "$2" "${3:-}"; }

# Starts a fresh bridge (new data folder); sets URL and BRIDGE_PID.
start_bridge() {
  local d=$WORK/bridge-$1
  rm -rf "$d"
  "$DB" --data "$d" --accounts "$WORK/accounts.json" --port-file "$d.port" --no-fsync --quiet \
    >/dev/null &
  BRIDGE_PID=$!
  pids+=("$BRIDGE_PID")
  for _ in $(seq 100); do [ -s "$d.port" ] && break; sleep 0.05; done
  URL=http://127.0.0.1:$(cat "$d.port")
}
stop_bridge() { kill "$BRIDGE_PID"; wait "$BRIDGE_PID" 2>/dev/null || true; }

# Runs a command under /usr/bin/time; sets SECS and RSS_MB (peak resident).
timed() {
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" timeout "$LIMIT" "$@" >/dev/null 2>"$WORK/stderr.txt" ||
    { echo "failed: $* ($(tail -c 300 "$WORK/stderr.txt"))" >&2; return 1; }
  read -r SECS kb <"$WORK/time.txt"
  RSS_MB=$(calc "$kb / 1024")
}

# quorvel with the bridge of the moment (an executable, so that timeout can run it).
qv() {
  echo env QUORVEL_URL="$URL" QUORVEL_TOKEN="$TOKEN" HOME="$WORK/home" \
    XDG_CONFIG_HOME="$WORK/home/.config" "$QV"
}

have_rclone=0
command -v rclone >/dev/null && have_rclone=1
# rclone serve webdav on a free port into a fresh folder; sets WEBDAV and RC_PID.
start_webdav() {
  local d=$WORK/webdav-$1 port
  rm -rf "$d"
  mkdir -p "$d"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  rclone serve webdav "$d" --addr "127.0.0.1:$port" >/dev/null 2>&1 &
  RC_PID=$!
  pids+=("$RC_PID")
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  WEBDAV=http://127.0.0.1:$port
}
stop_webdav() { kill "$RC_PID"; wait "$RC_PID" 2>/dev/null || true; }
# rclone is slow with many files: it runs at most RCLONE_LIMIT seconds and its
# rate is taken from what arrived by then. Sets SECS.
RCLONE_LIMIT=${RCLONE_LIMIT:-120}
timed_partial() {
  local t0 t1
  t0=$(date +%s.%N)
  timeout "$RCLONE_LIMIT" "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  SECS=$(calc "$t1 - $t0")
}
rclone_copy() {
  echo rclone copy "$1" ":webdav:$2" --webdav-url "$WEBDAV" --transfers 6 --checkers 8 -q
}

if [ "${ONLY:-}" != large ]; then
nsmall=$(find "$SMALL" -type f | wc -l)
echo "== small files: $nsmall files of 1-16 KiB, $(du -sh "$SMALL" | cut -f1) ($(nproc) cores)"
start_bridge q1
timed $(qv) push "$SMALL" --to small
qv_small=$SECS
qv_small_rss=$RSS_MB
# The rerun: nothing to send, against find over the same tree (warm cache).
timed $(qv) push "$SMALL" --to small
qv_rerun=$SECS
timed find "$SMALL" -type f
find_s=$SECS
stop_bridge

start_bridge p1
# Member names without "./" (the bridge takes only plain relative names).
timed bash -c "cd '$SMALL' && tar -cf - * | zstd -1 -T2 -q -c | curl -sS --fail -X POST -T - \
  -H 'Authorization: Bearer $TOKEN' -H 'Content-Type: application/zstd' \
  -H 'Content-Encoding: zstd' '$URL/api/upload/batch' -o /dev/null"
pipe_small=$SECS
stop_bridge

show "quorvel push, files/s" "$(calc "$nsmall / $qv_small")" "(${qv_small} s, peak ${qv_small_rss} MiB)"
show "tar | zstd -1 -T2 | curl -T -, files/s" "$(calc "$nsmall / $pipe_small")" "(${pipe_small} s)"
show "quorvel / pipeline (target >= 0.5)" "$(calc "$pipe_small / $qv_small")"
if [ $have_rclone = 1 ]; then
  start_webdav s
  timed_partial $(rclone_copy "$SMALL" small)
  rc_small=$SECS
  rc_files=$(find "$WORK/webdav-s" -type f | wc -l)
  stop_webdav
  show "rclone copy --transfers 6 (webdav), files/s" "$(calc "$rc_files / $rc_small")" \
    "($rc_files files in ${rc_small} s)"
  show "quorvel / rclone (target >= 100)" "$(calc "($nsmall / $qv_small) / ($rc_files / $rc_small)")"
else
  echo "rclone not installed (apt-get install rclone): rclone figures skipped"
fi
show "rerun with nothing to send, s" "$qv_rerun"
show "find -type f, s" "$find_s"
show "rerun / find (target <= 2)" "$(calc "$qv_rerun / $find_s")"
fi

bytes=$(find "$LARGE" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "== large files: $(find "$LARGE" -type f | wc -l) files, $(calc "$bytes / 1048576") MiB"
start_bridge q2
timed $(qv) push "$LARGE" --to large
qv_large=$SECS
qv_large_rss=$RSS_MB
stop_bridge

# One raw stream: the whole of one file as a single part (part size 2 GiB on
# the raw account), so the bridge does the same work per byte. The digest
# the header needs is computed beforehand and not timed.
one=$LARGE/large1.bin
one_bytes=$(stat -c %s "$one")
sha=$(sha256sum "$one" | cut -d' ' -f1)
start_bridge c2
id=$(curl -sS --fail -X POST -H "Authorization: Bearer $RAW_TOKEN" -H 'Content-Type: application/json' \
  -d "{\"path\":\"raw/large1.bin\",\"sha256\":\"$sha\",\"size\":$one_bytes}" "$URL/api/upload/init" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["upload_id"])')
timed curl -sS --fail -X PUT -T "$one" -H "Authorization: Bearer $RAW_TOKEN" \
  -H "X-Part-Sha256: $sha" -H 'Content-Type: application/octet-stream' \
  "$URL/api/upload/$id/part/0" -o /dev/null
curl_large=$SECS
stop_bridge

mbs() { calc "$1 / 1048576 / $2"; }
show "quorvel push, MiB/s" "$(mbs "$bytes" "$qv_large")" "(${qv_large} s, peak ${qv_large_rss} MiB)"
show "raw curl -T, one stream, MiB/s" "$(mbs "$one_bytes" "$curl_large")" "(${curl_large} s)"
show "quorvel / one curl stream (target >= 0.5)" \
  "$(calc "($bytes / $qv_large) / ($one_bytes / $curl_large)")"
if [ $have_rclone = 1 ]; then
  start_webdav l
  timed_partial $(rclone_copy "$LARGE" large)
  rc_large=$SECS
  rc_bytes=$(find "$WORK/webdav-l" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  stop_webdav
  show "rclone copy --transfers 6 (webdav), MiB/s" "$(mbs "$rc_bytes" "$rc_large")" \
    "($(calc "$rc_bytes / 1048576") MiB in ${rc_large} s)"
  show "quorvel / rclone (target >= 1)" "$(calc "($bytes / $qv_large) / ($rc_bytes / $rc_large)")"
fi
show "peak memory, large files, MiB (target < 100)" "$qv_large_rss"

if [ "${MANY:-0}" = 1 ]; then
  bash bench/push_data.sh
  start_bridge q3
  timed $(qv) push "$BENCH_DIR/push-200k" --to many
  stop_bridge
  show "peak memory, 200,000 small files, MiB (target < 200)" "$RSS_MB" "(${SECS} s)"
fi
