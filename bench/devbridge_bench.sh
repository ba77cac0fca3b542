#!/usr/bin/env bash
# Throughput of the local bridge on loopback, with curl as the client:
#   drain   the HTTP layer alone: parts sent to a bridge that reads and drops
#           every body (a status fault answers 503 after reading it), over 6
#           kept-alive streams and over one, beside a minimal Python sink that
#           only recv_into()s a 1 MiB buffer (what curl and the loopback allow);
#   part1   the whole file as one part on one stream (read, hash, write),
#           and complete1p, the complete of that upload;
#   parts1  the file in 8 MiB parts in order over one kept-alive stream, and
#           complete1, its complete;
#   parts   the file in 8 MiB parts over 6 kept-alive streams;
#   complete  the parts put together into the file with its whole digest;
#   partsrev  the file in 8 MiB parts over one stream, the last part first,
#           and completerev, its complete (the whole digest cannot be kept
#           up as the parts arrive: part 0 comes last);
#   ranges  the file downloaded by 6 parallel Range requests (into /dev/null);
#   batch   many small files in batches (tar | zstd -1 -T2 | curl, chunked),
#           beside the same pipeline into /dev/null (the client-side limit).
# Each bridge stage runs ROUNDS times (default 2) on fresh data folders; the
# fastest run counts. Beside it: the CPU seconds the bridge process used,
# which shows whether the bridge or something else (curl, the disk, the other
# load of the machine) set the pace. References of the same run: sha256sum,
# openssl's SHA-256 (the hasher the bridge uses, with the CPU's SHA
# extensions when it has them) and dd into the data folder's file system.
# With OTHER_DEVBRIDGE=path/to/another/devbridge (e.g. a build of an older
# commit) every stage runs against both bridges back to back, first one then
# the other first (so that both meet the same load of a shared machine), and
# the ratio is printed.
# The data folder is under /tmp unless DATA_PARENT names another place (e.g.
# /dev/shm: tmpfs, to take the disk out of the figures); the test data (the
# file, its parts, the small files) under WORK_PARENT (/tmp unless given).
# Usage: bench/devbridge_bench.sh [SIZE_MB=1024] [SMALL_FILES=20000]
# Needs a built tree (bash scripts/build.sh). Figures on a shared machine are
# noisy; compare the ratios. Every server listens on 127.0.0.1 and is stopped
# by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MB=${1:-1024}
SMALL=${2:-20000}
BIN=${DEVBRIDGE:-${BUILD_DIR:-build}/devbridge}
OTHER=${OTHER_DEVBRIDGE:-}
WORK=$(mktemp -d "${WORK_PARENT:-/tmp}/devbridge-bench.XXXXXX")
DATA=$(mktemp -d "${DATA_PARENT:-/tmp}/devbridge-bench-data.XXXXXX")
TOKEN=qvb_demo_0123456789abcdef
RAW_TOKEN=qvb_rawbench_0000
AUTH="Authorization: Bearer $TOKEN"
PART=$((8 * 1024 * 1024))
LIMIT=${LIMIT:-600} # seconds any one curl may take
PID=
SINK_PID=
declare -A BPID BURL
cleanup() {
  local p
  for p in "${BPID[@]}" $SINK_PID; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK" "$DATA"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
TICK=$(getconf CLK_TCK)
# CPU seconds (user + system) the process $1 has used so far.
cpu() { awk -v t="$TICK" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }

# The demo account (8 MiB parts), and one that takes a whole file as one part.
cat >"$WORK/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "bench", "share": {"id": "demo", "direction": "both",
  "limits": {"part_size": $PART, "large_file": $((2 * PART)), "batch_bytes": 33554432,
             "batch_files": 1000, "streams": 6}}},
 {"token": "$RAW_TOKEN", "label": "raw", "share": {"id": "raw", "direction": "both",
  "limits": {"part_size": 4294967296, "large_file": 1, "batch_bytes": 33554432,
             "batch_files": 1000, "streams": 6}}}]
JSON

# Starts the bridge of every run (new, and other when given) on a fresh
# data folder $DATA/<run>, with extra arguments.
declare -A BIN_OF=([new]=$BIN)
RUNS=(new)
[ -n "$OTHER" ] && BIN_OF[other]=$OTHER && RUNS+=(other)
start_bridges() {
  local t
  for t in "${RUNS[@]}"; do
    rm -rf "${DATA:?}/$t" "$WORK/port.$t"
    "${BIN_OF[$t]}" --data "$DATA/$t" --accounts "$WORK/accounts.json" --port-file "$WORK/port.$t" \
      --no-fsync --quiet "$@" >/dev/null 2>&1 &
    BPID[$t]=$!
  done
  for t in "${RUNS[@]}"; do
    for _ in $(seq 100); do [ -s "$WORK/port.$t" ] && break; sleep 0.05; done
    BURL[$t]="http://127.0.0.1:$(cat "$WORK/port.$t")"
  done
}
stop_bridges() {
  local t
  for t in "${!BPID[@]}"; do
    kill "${BPID[$t]}" 2>/dev/null || true
    wait "${BPID[$t]}" 2>/dev/null || true
  done
  BPID=()
}
# Makes run $1 the current one: TAG, PID, URL.
use() { TAG=$1 PID=${BPID[$1]} URL=${BURL[$1]}; }
# Stage $1 against every bridge in turn, back to back, in the order of
# ORDER, so that all of them meet the same moment of a shared machine's load.
each() {
  local t
  for t in "${ORDER[@]}"; do
    use "$t"
    stage "$@"
  done
}
# Stages $1 and $2 (each run by the function of its name) against every
# bridge in turn, the second right after the first: a complete right after
# its parts, so that work a bridge leaves for later is not done while the
# other bridge runs.
each_pair() {
  local t
  for t in "${ORDER[@]}"; do
    use "$t"
    stage "$1" "$1"
    stage "$2" "$2"
  done
}

declare -A SECS CPU
# Runs "$@" as stage $1 of bridge run $TAG: its wall time, and the CPU time
# of the bridge process (when one runs) meanwhile. Of several rounds the
# fastest is kept.
stage() {
  local name=$1 t0 t1 c0=0 c1=0 secs
  shift
  [ -n "$PID" ] && c0=$(cpu "$PID")
  t0=$(now)
  "$@"
  t1=$(now)
  [ -n "$PID" ] && c1=$(cpu "$PID")
  secs=$(calc "$t1 - $t0")
  if [ -z "${SECS[$TAG:$name]:-}" ] || [ "$(calc "$secs < ${SECS[$TAG:$name]}")" = 1 ]; then
    SECS[$TAG:$name]=$secs
    CPU[$TAG:$name]=$(calc "$c1 - $c0")
  fi
}

# Sends every part of the list $4 (default: jobs, in order) to upload id $1
# over $3 (default 6) curl processes, each taking every $3-th part in turn
# on one kept-alive connection (as the client's streams do); warns unless
# every answer is $2.
put_parts() {
  local id=$1 want=$2 lanes=${3:-6} list=${4:-jobs} lane pids=()
  rm -f "$WORK"/lane.* "$WORK"/codes.*
  for ((lane = 0; lane < lanes; lane++)); do
    awk -v lanes="$lanes" -v lane=$lane -v url="$URL" -v id="$id" -v auth="$AUTH" 'NR % lanes == lane + 0 {
      if (seen++) print "next"
      printf "url = \"%s/api/upload/%s/part/%s\"\nupload-file = \"%s\"\n", url, id, $1, $2
      printf "header = \"%s\"\nheader = \"X-Part-Sha256: %s\"\n", auth, $3
      printf "header = \"Content-Type: application/octet-stream\"\noutput = \"/dev/null\"\n"
      printf "write-out = \"%%{http_code}\\n\"\n" }' "$WORK/$list" >"$WORK/lane.$lane"
  done
  for ((lane = 0; lane < lanes; lane++)); do
    timeout "$LIMIT" curl -s -K "$WORK/lane.$lane" >"$WORK/codes.$lane" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  cat "$WORK"/codes.* >"$WORK/codes"
  if grep -qv "^$want\$" "$WORK/codes" || [ "$(wc -l <"$WORK/codes")" != "$(wc -l <"$WORK/$list")" ]; then
    echo "WARNING: answers other than $want: $(sort "$WORK/codes" | uniq -c | tr '\n' ' ')" >&2
  fi
}

# The whole file as one part of upload $1 on one stream; warns unless $2.
put_one() {
  local code
  code=$(timeout "$LIMIT" curl -s -o /dev/null -w '%{http_code}' -X PUT \
    -H "Authorization: Bearer $RAW_TOKEN" -H "X-Part-Sha256: $SHA" -T "$WORK/big.bin" \
    "$URL/api/upload/$1/part/0")
  [ "$code" = "$2" ] || echo "WARNING: the one-part upload answered $code, not $2" >&2
}

# upload/init of the file for token $1 at path $2; prints the upload id.
init_upload() {
  curl -s -H "Authorization: Bearer $1" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$2\",\"sha256\":\"$SHA\",\"size\":$BYTES}" "$URL/api/upload/init" |
    sed 's/.*"upload_id":"\([^"]*\)".*/\1/'
}

# complete of upload $1 with token $2 (default: the demo's); warns unless 200.
complete_upload() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${2:-$TOKEN}" -d '{}' \
    "$URL/api/upload/$1/complete")
  [ "$code" = 200 ] || echo "WARNING: complete answered $code" >&2
}

get_ranges() {
  local pids=() i first last
  for i in 0 1 2 3 4 5; do
    first=$((BYTES * i / 6))
    last=$((BYTES * (i + 1) / 6 - 1))
    curl -s -o /dev/null -w '%{size_download}\n' -H "$AUTH" -H "Range: bytes=$first-$last" \
      "$URL/api/download?box=in&path=bench%2Fbig.bin" >"$WORK/range.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  [ "$(cat "$WORK"/range.[0-5] | awk '{ s += $1 } END { print s }')" = "$BYTES" ] ||
    echo "WARNING: the ranges do not add up to the file" >&2
}

put_batches() {
  local b
  for b in "$WORK"/batch.*; do
    (cd "$WORK/small" && tar -c -T "$b" -f - | zstd -q -1 -T2 |
      curl -s -o /dev/null -H "$AUTH" -H 'Content-Type: application/zstd' \
        -H 'Content-Encoding: zstd' -H 'Transfer-Encoding: chunked' --data-binary @- \
        "$URL/api/upload/batch")
  done
}

declare -A ID1 IDS ID IDR STORED
part1() { put_one "${ID1[$TAG]}" 200; }
complete1p() { complete_upload "${ID1[$TAG]}" "$RAW_TOKEN"; }
parts1() { put_parts "${IDS[$TAG]}" 200 1; }
complete1() { complete_upload "${IDS[$TAG]}"; }
parts() { put_parts "${ID[$TAG]}" 200; }
complete() { complete_upload "${ID[$TAG]}"; }
partsrev() { put_parts "${IDR[$TAG]}" 200 1 jobs.rev; }
completerev() { complete_upload "${IDR[$TAG]}"; }
# Removes box file $1 of every bridge (of the demo share unless $2), to keep
# the data folders (often in RAM) small.
drop_stored() {
  local t
  for t in "${RUNS[@]}"; do
    cmp -s "$WORK/big.bin" "$DATA/$t/${2:-demo}/in/$1" || echo "WARNING: $1 stored by $t differs" >&2
    rm -f "$DATA/$t/${2:-demo}/in/$1"
  done
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//');" \
  "SHA extensions (sha_ni): $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no)"
echo "devbridge $BIN${OTHER:+ (and $OTHER)}; data in $DATA ($(df --output=fstype "$DATA" | tail -1))," \
  "no fsync; file ${SIZE_MB} MiB; ${SMALL} small files; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- data and references
TAG=ref
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
BYTES=$(stat -c %s "$WORK/big.bin")
sha_of_file() { SHA=$(sha256sum "$WORK/big.bin" | cut -c1-64); }
stage sha256sum sha_of_file
# Its CPU time too: on a loaded machine the wall time is the share of the
# cores this run got, the CPU time is the hasher's own cost.
openssl_sha() {
  /usr/bin/time -f "%U %S" -o "$WORK/time.txt" openssl dgst -sha256 "$WORK/big.bin" >/dev/null
}
for _ in 1 2 3; do stage openssl openssl_sha; done
CPU[ref:openssl]=$(awk '{ print $1 + $2 }' "$WORK/time.txt")
stage dd dd if="$WORK/big.bin" of="$DATA/copy" bs=1M status=none
rm -f "$DATA/copy"
mkdir "$WORK/parts"
split -b $PART -d -a 5 "$WORK/big.bin" "$WORK/parts/p"
n=0
for f in "$WORK"/parts/p*; do
  echo "$n $f $(sha256sum "$f" | cut -c1-64)"
  n=$((n + 1))
done >"$WORK/jobs"
tac "$WORK/jobs" >"$WORK/jobs.rev"

# The Python sink: reads a head, answers "100 Continue" when asked, reads
# the body into one 1 MiB buffer and drops it, answers 204.
cat >"$WORK/sink.py" <<'PY'
import socketserver, sys
class H(socketserver.BaseRequestHandler):
    def handle(self):
        s, buf, rest = self.request, bytearray(1 << 20), b""
        while True:
            while b"\r\n\r\n" not in rest:
                d = s.recv(65536)
                if not d: return
                rest += d
            head, rest = rest.split(b"\r\n\r\n", 1)
            h = head.lower()
            n = int(h.split(b"content-length:")[1].split(b"\r\n")[0]) if b"content-length:" in h else 0
            if b"100-continue" in h: s.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            n -= len(rest); rest = b""
            view = memoryview(buf)
            while n > 0:
                k = s.recv_into(view, min(n, len(buf)))
                if k == 0: return
                n -= k
            s.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
class S(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
srv = S(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(srv.server_address[1]))
srv.serve_forever()
PY
python3 "$WORK/sink.py" "$WORK/sink.port" &
SINK_PID=$!
for _ in $(seq 100); do [ -s "$WORK/sink.port" ] && break; sleep 0.05; done
URL="http://127.0.0.1:$(cat "$WORK/sink.port")"
PID=$SINK_PID
stage sink put_parts sink 204
stage sink1 put_one sink 204
PID=
kill "$SINK_PID"
wait "$SINK_PID" 2>/dev/null || true
SINK_PID=

# SMALL_FILES=0 leaves the batch stage out.
if ((SMALL > 0)); then
mkdir -p "$WORK/small"
python3 - "$WORK/small" "$SMALL" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for d in range(100):
    os.makedirs(os.path.join(root, "d%d" % d), exist_ok=True)
for i in range(n):
    size = rnd.randint(200, 8000)
    with open(os.path.join(root, "d%d" % (i % 100), "f%05d.txt" % i), "wb") as f:
        f.write((("line %d of file %d\n" % (i, i)) * (size // 20 + 1)).encode()[:size])
PY
SMALLBYTES=$(du -sb "$WORK/small" | cut -f1)
(cd "$WORK/small" && find . -type f | sed 's|^\./||' | sort >"$WORK/list")
split -l 1000 -d -a 4 "$WORK/list" "$WORK/batch."
pipe_only() {
  local b
  for b in "$WORK"/batch.*; do (cd "$WORK/small" && tar -c -T "$b" -f - | zstd -q -1 -T2 >/dev/null); done
}
stage pipe pipe_only
fi

# ---- the bridge(s): ROUNDS rounds on fresh data folders, the order of the
# bridges turned round in every other round.
for ((round = 1; round <= ${ROUNDS:-2}; round++)); do
  ORDER=("${RUNS[@]}")
  if ((round % 2 == 0)); then
    ORDER=()
    for ((i = ${#RUNS[@]} - 1; i >= 0; i--)); do ORDER+=("${RUNS[$i]}"); done
  fi
  start_bridges --fault 'status:upload/part:*:503'
  each drain put_parts drain 503
  each drain1 put_one drain 503
  stop_bridges
  start_bridges
  for t in "${RUNS[@]}"; do
    use "$t"
    ID1[$t]=$(init_upload "$RAW_TOKEN" one.bin)
    IDS[$t]=$(init_upload "$TOKEN" bench/serial.bin)
    ID[$t]=$(init_upload "$TOKEN" bench/big.bin)
    IDR[$t]=$(init_upload "$TOKEN" bench/reverse.bin)
  done
  each_pair part1 complete1p
  drop_stored one.bin raw
  each_pair parts1 complete1
  drop_stored bench/serial.bin
  each_pair partsrev completerev
  drop_stored bench/reverse.bin
  each_pair parts complete
  for t in "${RUNS[@]}"; do
    cmp -s "$WORK/big.bin" "$DATA/$t/demo/in/bench/big.bin" || echo "WARNING: the file stored by $t differs" >&2
  done
  each ranges get_ranges
  if ((SMALL > 0)); then
    each batch put_batches
    for t in "${RUNS[@]}"; do
      STORED[$t]=$(find "$DATA/$t/demo/in" -type f -name 'f*.txt' | wc -l)
    done
  fi
  stop_bridges
done

# ---- figures
# row LABEL KEY BYTES: time, rate and CPU of run "new", and of "other" with the ratio.
row() {
  local s=${SECS[new:$2]:-${SECS[ref:$2]}} c=${CPU[new:$2]:-${CPU[ref:$2]}}
  printf '%-44s %7.2f s %6.0f MB/s' "$1" "$s" "$(calc "$3 / $s / 1e6")"
  [ -n "${CPU[new:$2]:-}" ] && printf '  cpu %5.2f s' "$c"
  if [ -n "${SECS[other:$2]:-}" ]; then
    printf '  | other %6.0f MB/s cpu %5.2f s, x%.2f' "$(calc "$3 / ${SECS[other:$2]} / 1e6")" \
      "${CPU[other:$2]}" "$(calc "${SECS[other:$2]} / $s")"
  fi
  echo
}
echo "-- references"
row "sha256sum of the file" sha256sum "$BYTES"
row "openssl dgst -sha256 of the file" openssl "$BYTES"
printf '%-44s %7.2f s %6.0f MB/s per CPU second\n' "  the same, CPU time of openssl" \
  "${CPU[ref:openssl]}" "$(calc "$BYTES / ${CPU[ref:openssl]} / 1e6")"
row "dd of the file into the data folder" dd "$BYTES"
printf '%-44s %7.2f s %6.0f MB/s  cpu %5.2f s (the sink)\n' "Python recv_into sink, 6 streams" \
  "${SECS[ref:sink]}" "$(calc "$BYTES / ${SECS[ref:sink]} / 1e6")" "${CPU[ref:sink]}"
printf '%-44s %7.2f s %6.0f MB/s  cpu %5.2f s (the sink)\n' "Python recv_into sink, 1 stream" \
  "${SECS[ref:sink1]}" "$(calc "$BYTES / ${SECS[ref:sink1]} / 1e6")" "${CPU[ref:sink1]}"
((SMALL > 0)) && row "tar | zstd -1 -T2 into /dev/null ($SMALL files)" pipe "$SMALLBYTES"
echo "-- the bridge (cpu: the bridge process)"
row "drain only, 6 streams" drain "$BYTES"
row "drain only, 1 stream" drain1 "$BYTES"
row "one part of the whole file, 1 stream" part1 "$BYTES"
row "  its complete" complete1p "$BYTES"
row "8 MiB parts in order, 1 stream" parts1 "$BYTES"
row "  its complete" complete1 "$BYTES"
row "8 MiB parts, last first, 1 stream" partsrev "$BYTES"
row "  its complete" completerev "$BYTES"
row "8 MiB parts, 6 streams" parts "$BYTES"
row "  its complete" complete "$BYTES"
row "ranged download, 6 streams" ranges "$BYTES"
((SMALL > 0)) && row "tar | zstd | curl batch upload" batch "$SMALLBYTES"
echo "-- ratios"
ratio() { printf '%-44s %7.2f\n' "$1" "$(calc "$2")"; }
ratio "drain 6 streams / Python sink 6 streams" "${SECS[ref:sink]} / ${SECS[new:drain]}"
ratio "drain 1 stream / Python sink 1 stream" "${SECS[ref:sink1]} / ${SECS[new:drain1]}"
ratio "bridge GB per CPU second, drain" "$BYTES / 1e9 / ${CPU[new:drain]}"
ratio "bridge GB per CPU second, parts" "$BYTES / 1e9 / ${CPU[new:parts]}"
ratio "openssl SHA-256 GB per CPU second" "$BYTES / 1e9 / ${CPU[ref:openssl]}"
ratio "one part, 1 stream / openssl dgst (wall)" "${SECS[ref:openssl]} / ${SECS[new:part1]}"
ratio "8 MiB parts, 1 stream / openssl dgst (wall)" "${SECS[ref:openssl]} / ${SECS[new:parts1]}"
ratio "parts / dd into the data folder" "${SECS[ref:dd]} / ${SECS[new:parts]}"
if ((SMALL > 0)); then
  ratio "batch upload / tar | zstd alone" "${SECS[ref:pipe]} / ${SECS[new:batch]}"
  echo "files stored by the batch uploads: ${STORED[new]} of $SMALL${OTHER:+ (other: ${STORED[other]})}"
fi
