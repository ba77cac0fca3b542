#!/usr/bin/env bash
# Every side-by-side figure of the client in one run, as one markdown table
# of ratios. Each figure sets quorvel beside a reference measured in the same
# run on the same bytes, never beside an absolute time:
#   1-4  large files (1 GiB, 2 x 1 GiB), push and pull: CPU (the median of
#        three runs) and wall against
#        one openssl dgst -sha256 pass and a raw curl upload of the file as
#        one part (or a raw ranged curl GET of it into a file); the pull of
#        two against the hash floor of two cores; 1c the push again as on a
#        CPU without SHA extensions, quorvel and its references alike
#   5-6  20,000 small files: tar | zstd -1 -T2 | curl -T - into the batch
#        upload route; one batch download through zstd -d | tar -x
#   7-8  pull --dry-run memory per manifest entry (200,000 against 1); peak
#        memory of a push of 200,000 files
#   9    (--million) 1,000,000 files: peak memory, and files/s against
#        20,000 files of the same sizes
#   10   a rerun with nothing to send against find over the same tree
#
#   bench/run_all.sh [--build DIR] [--out FILE] [--million] [--only GROUPS]
#
#   --build DIR    quorvel and devbridge from DIR (default $BUILD_DIR or build)
#   --out FILE     write the header and the table to FILE as well; a FILE
#                  ending in / is a folder, where the file is named by the
#                  date and the CPU (e.g. bench/results/ gives
#                  bench/results/2026-12-16-amd-epyc.md)
#   --million      also push and pull 1,000,000 small files (takes longer and
#                  about 15 GiB of room for its data)
#   --only GROUPS  comma list of large, small, many, million (for a partial run)
#
# Environment: DATA_PARENT (default /dev/shm) holds the generated data and
# the bridges' data folders; MILLION_PARENT (default DATA_PARENT) those of
# --million (e.g. /tmp, on disk, where RAM is short); LIMIT (default 1800)
# caps any one measured command, in seconds; NOSHA (default
# ../shared/tools/nosha/nosha.c) the source of the cpuid shim for row 1c.
# Row 1c clears the SHA bit in OPENSSL_ia32cap, which OpenSSL and quorvel
# both honour, and runs under the shim as well where the kernel allows cpuid
# faulting (the header says which). Each group of rows gets fresh
# devbridges on 127.0.0.1 (ephemeral port, --no-fsync), each stopped by its
# PID; a group's data is removed as soon as the group ends, the rest on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '/^#   bench/,/^# Environment/p' "$0" | sed 's/^# \{0,1\}//;$d'; }

BUILD=${BUILD_DIR:-build}
OUT=
GROUPS_RUN=large,small,many
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --million) GROUPS_RUN=$GROUPS_RUN,million; shift ;;
    --only) GROUPS_RUN=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run_all: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
DATA_PARENT=${DATA_PARENT:-/dev/shm}
MILLION_PARENT=${MILLION_PARENT:-$DATA_PARENT}
LIMIT=${LIMIT:-1800}
NOSHA=${NOSHA:-../shared/tools/nosha/nosha.c}
QV=$(realpath "$BUILD/quorvel")
DB=$(realpath "$BUILD/devbridge")
for b in "$QV" "$DB"; do
  [ -x "$b" ] || { echo "run_all: missing $b: build first (bash scripts/build.sh)" >&2; exit 1; }
done
for t in openssl curl zstd tar python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "run_all: needs $t" >&2; exit 1; }
done
runs() { [[ ",$GROUPS_RUN," == *",$1,"* ]]; }
for g in ${GROUPS_RUN//,/ }; do
  case $g in large | small | many | million) ;; *) echo "run_all: no group $g" >&2; exit 2 ;; esac
done

GIB=$((1 << 30))
SMALL_N=20000
MANY_N=200000
MILLION_N=1000000

# ---- room for the data ------------------------------------------------------------
# Rough peaks in KiB per group when the data folder is in RAM (tmpfs holds a
# page per small file, and the bridge keeps a digest record file per seeded
# one): large: 2 files + their parts + the assembled copies; million: the
# tree beside the bridge's copy, then beside the records and the pulled copy.
declare -A NEED_KB=([large]=$((7 << 20)) [small]=$((1 << 20)) [many]=$((3 << 20)) [million]=$((15 << 20)))
MEM_KB=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
# check_room DIR NEED_KB WHAT: dies unless DIR's file system has the room
# (and, on tmpfs, the memory is there too).
check_room() {
  local fstype room
  mkdir -p "$1"
  fstype=$(df --output=fstype "$1" | tail -1)
  room=$(df --output=avail -k "$1" | tail -1)
  if [ "$fstype" = tmpfs ] && [ "$MEM_KB" -lt "$room" ]; then room=$MEM_KB; fi
  if [ "$room" -lt "$2" ]; then
    echo "run_all: $1 ($fstype) has $((room >> 20)) GiB free (memory available:" \
      "$((MEM_KB >> 20)) GiB); $3 needs about $(($2 >> 20)) GiB. Free some, or set" \
      "DATA_PARENT (or MILLION_PARENT) to a folder on disk." >&2
    exit 1
  fi
}
need=0
for g in large small many; do
  if runs "$g" && [ "${NEED_KB[$g]}" -gt "$need" ]; then need=${NEED_KB[$g]}; fi
done
check_room "$DATA_PARENT" "$need" "this run"
if runs million; then check_room "$MILLION_PARENT" "${NEED_KB[million]}" "--million"; fi
FSTYPE=$(df --output=fstype "$DATA_PARENT" | tail -1)

# ---- work folders, the bridge, clean-up -----------------------------------------------
T=$(mktemp -d "$DATA_PARENT/qv-run-all.XXXXXX")
W=$T/work
mkdir -p "$W/home"
chmod 700 "$T"
BPID=
BDATA=
BROOT=$T # where start_bridge makes data folders
TM=      # the --million group's folder
cleanup() {
  if [ -n "$BPID" ]; then
    kill "$BPID" 2>/dev/null || true
    wait "$BPID" 2>/dev/null || true
  fi
  rm -rf "$T" ${TM:+"$TM"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Tokens made for this run. They reach quorvel through its environment and
# curl through header files, never through a command line or the output.
rand_hex() { od -An -tx1 -N12 /dev/urandom | tr -d ' \n'; }
TOKEN=qvb_bench_$(rand_hex)
RAW_TOKEN=qvb_raw_$(rand_hex)
export QUORVEL_TOKEN=$TOKEN
(
  umask 077
  printf 'Authorization: Bearer %s\n' "$TOKEN" >"$W/auth.hdr"
  printf 'Authorization: Bearer %s\n' "$RAW_TOKEN" >"$W/raw.hdr"
  # "bench": the bridge's default limits (8 MiB parts, batches of 1000
  # files). "raw": one part takes a whole 1 GiB file, for the raw upload.
  cat >"$W/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "bench", "share": {"id": "bench", "direction": "both"}},
 {"token": "$RAW_TOKEN", "label": "raw", "share": {"id": "raw", "direction": "both",
  "limits": {"part_size": 4294967296, "large_file": 1, "batch_bytes": 33554432,
             "batch_files": 1000, "streams": 6}}}]
JSON
)
NO_FSYNC=()
"$DB" --help | grep -q -- --no-fsync && NO_FSYNC=(--no-fsync)

# start_bridge NAME: a fresh bridge on $BROOT/bridge-NAME, or on a data
# folder seeded beforehand; sets BDATA, BPID, URL and QVC (quorvel pointed
# at it).
start_bridge() {
  BDATA=$BROOT/bridge-$1
  mkdir -p "$BDATA"
  rm -f "$W/port"
  "$DB" --data "$BDATA" --accounts "$W/accounts.json" --host 127.0.0.1 --port 0 \
    --port-file "$W/port" "${NO_FSYNC[@]}" --quiet >"$W/bridge-$1.log" 2>&1 &
  BPID=$!
  for _ in $(seq 200); do
    [ -s "$W/port" ] && break
    kill -0 "$BPID" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$W/port" ] || { echo "run_all: the bridge did not start:" >&2; tail -5 "$W/bridge-$1.log" >&2; exit 1; }
  URL=http://127.0.0.1:$(cat "$W/port")
  QVC=(env HOME="$W/home" XDG_CONFIG_HOME="$W/home/.config" QUORVEL_URL="$URL" "$QV")
}
stop_bridge() {
  kill "$BPID" 2>/dev/null || true
  wait "$BPID" 2>/dev/null || true
  BPID=
  rm -rf "$BDATA"
}
# The bridge's own folder of a box.
box() { echo "$BDATA/bench/$1"; }
# push_fresh KEY DIR TO N [BYTES]: measures (as KEY) a push of DIR to TO on
# a fresh bridge of its own, checks that the box holds N files (of BYTES in
# all), and stops the bridge.
push_fresh() {
  start_bridge "$1"
  measure "$1" "${QVC[@]}" push "$2" --to "$3"
  expect "$(box in)/$3" "$4" "${5:-}"
  stop_bridge
}

# ---- measuring ------------------------------------------------------------------------------
calc() { awk "BEGIN { printf \"%.9g\\n\", $1 }"; }
say() { echo "run_all: $*" >&2; }
declare -A WALL CPU RSS
# measure KEY CMD...: runs CMD under /usr/bin/time and a time-out; sets
# WALL[KEY] (s), CPU[KEY] (user + system s) and RSS[KEY] (peak, KiB).
measure() {
  local key=$1 w u s m
  shift
  if ! /usr/bin/time -f '%e %U %S %M' -o "$W/time.$key" timeout "$LIMIT" "$@" \
    >"$W/$key.log" 2>&1; then
    say "$key failed:"
    tail -5 "$W/$key.log" >&2
    exit 1
  fi
  read -r w u s m < <(tail -1 "$W/time.$key")
  WALL[$key]=$w
  CPU[$key]=$(calc "$u + $s")
  RSS[$key]=$m
  say "$key: ${w} s wall, ${CPU[$key]} s cpu, peak $((m / 1024)) MiB"
}
# median_by WALL|CPU KEY KEY1 KEY2 KEY3: sets WALL, CPU and RSS of KEY to
# those of the run of median wall time (or CPU time).
median_by() {
  local -n by=$1
  local key=$2 mid
  shift 2
  mid=$(for k in "$@"; do echo "${by[$k]} $k"; done | sort -g | sed -n 2p | cut -d' ' -f2)
  WALL[$key]=${WALL[$mid]}
  CPU[$key]=${CPU[$mid]}
  RSS[$key]=${RSS[$mid]}
}
median_of() { median_by WALL "$@"; }
median_cpu_of() { median_by CPU "$@"; }
# expect DIR N [BYTES]: dies unless DIR holds N files (of BYTES in all).
expect() {
  local n bytes
  read -r n bytes < <(find "$1" -type f \( -name '*.dat' -o -name '*.bin' \) -printf '%s\n' |
    awk '{ s += $1 } END { printf "%d %.0f\n", NR, s }')
  if [ "$n" != "$2" ] || { [ -n "${3:-}" ] && [ "$bytes" != "$3" ]; }; then
    say "expected $2 files${3:+ of $3 bytes} in $1, found $n of $bytes bytes"
    exit 1
  fi
}
# manifest FOLDER N: asks the bridge for the out box's manifest of FOLDER
# (the bridge hashes seeded files on first use; that is not to be timed) and
# dies unless it lists N files. The listing is left in $W/manifest.json.
manifest() {
  curl -sS --fail -H @"$W/auth.hdr" "$URL/api/manifest?box=out&path=$1" -o "$W/manifest.json"
  local n
  n=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["files"]))' "$W/manifest.json")
  [ "$n" = "$2" ] || { say "the manifest of $1 has $n files, not $2"; exit 1; }
}
# gen DIR COUNT MIN MAX: a tree of small files (bench/gen_files.py).
gen() {
  say "generating $2 files of $3-$4 bytes in $1"
  python3 bench/gen_files.py "$1" "$2" "$3" "$4" 100
}

# ---- the header ----------------------------------------------------------------------------
HEADER=()
note() {
  HEADER+=("$*")
  echo "$*"
}
cpu_model=$(grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: *//' || true)
[ -n "$cpu_model" ] || cpu_model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
if grep -qw sha_ni /proc/cpuinfo; then
  sha_ext="yes (sha_ni)"
elif grep -qw sha2 /proc/cpuinfo; then
  sha_ext="yes (sha2)"
else
  sha_ext=no
fi
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit (with local changes)"
note "# quorvel side by side, $(date '+%Y-%m-%d %H:%M %Z')"
note ""
note "- CPU: ${cpu_model:-unknown}; $(nproc) cores; SHA extensions: $sha_ext"
note "- build: $BUILD ($(timeout 10 "$QV" version 2>/dev/null | head -1 || true), tree at $commit)"
note "- data: $DATA_PARENT ($FSTYPE)$(runs million && echo ", --million in $MILLION_PARENT" \
  "($(df --output=fstype "$MILLION_PARENT" | tail -1))"), $((MEM_KB >> 20)) GiB of memory available" \
  "at start; devbridge ${NO_FSYNC[*]:-with fsync}"
note "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (a shared machine: other builds run beside)"

ROWS=()
# row ID WHAT MEASURED REFERENCE FIGURE OP GOAL [UNIT]: one line of the table;
# FIGURE is compared with GOAL by OP (<=, <, >=).
row() {
  local id=$1 what=$2 measured=$3 ref=$4 fig=$5 op=$6 goal=$7 unit=${8:-} shown verdict
  if awk -v f="$fig" -v g="$goal" -v op="$op" 'BEGIN {
      ok = (op == "<=") ? f <= g : (op == "<") ? f < g : f >= g; exit !ok }'; then
    verdict=PASS
  else
    verdict=MISS
  fi
  case $unit in
    B | MiB) shown=$(printf '%.0f %s' "$fig" "$unit") ;;
    *) shown=$(printf '%.2f' "$fig") ;;
  esac
  ROWS+=("| $id | $what | $measured | $ref | $shown | $op $goal${unit:+ $unit} | $verdict |")
}
skipped() { ROWS+=("| $1 | $2 | not run ($3) | | | | — |"); }
s2() { printf '%.2f s' "$1"; }
mib() { printf '%.1f MiB' "$(calc "$1 / 1024")"; }

# raw_put KEY FILE SHA PATH [WRAP...]: measures (as KEY) a raw upload of the
# 1 GiB FILE as one part of the raw share (curl under WRAP), after an init
# by curl, and times the completion as complete-KEY, apart.
raw_put() {
  local key=$1 f=$2 sha=$3 path=$4 id
  shift 4
  id=$(curl -sS --fail -H @"$W/raw.hdr" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$path\",\"sha256\":\"$sha\",\"size\":$GIB}" "$URL/api/upload/init" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["upload_id"])')
  measure "$key" "$@" curl -sS --fail -X PUT -T "$f" -H @"$W/raw.hdr" -H "X-Part-Sha256: $sha" \
    -H 'Content-Type: application/octet-stream' -H 'Expect:' "$URL/api/upload/$id/part/0" -o /dev/null
  measure "complete-$key" curl -sS --fail -X POST -H @"$W/raw.hdr" -H 'Content-Type: application/json' \
    -d '{}' "$URL/api/upload/$id/complete" -o /dev/null
}
# nosha_wrapper: sets NOSHA_RUN (a command prefix that runs a program as on
# a CPU without SHA extensions) and NOSHA_HOW (what it does): the SHA bit
# cleared in OPENSSL_ia32cap, and the cpuid shim where it builds and the
# kernel lets it fault cpuid (it exits 97 where not).
nosha_wrapper() {
  NOSHA_RUN=(env "OPENSSL_ia32cap=:~0x20000000")
  NOSHA_HOW="OPENSSL_ia32cap=:~0x20000000"
  if [ -f "$NOSHA" ] && cc -O2 -shared -fPIC -o "$W/nosha.so" "$NOSHA" 2>"$W/nosha.log"; then
    if env LD_PRELOAD="$W/nosha.so" /bin/true 2>>"$W/nosha.log"; then
      NOSHA_RUN+=("LD_PRELOAD=$W/nosha.so")
      NOSHA_HOW="$NOSHA_HOW and the cpuid shim"
    else
      NOSHA_HOW="$NOSHA_HOW; the cpuid shim refused: $(tail -1 "$W/nosha.log")"
    fi
  else
    NOSHA_HOW="$NOSHA_HOW; no cpuid shim ($NOSHA)"
  fi
  note "- row 1c: $NOSHA_HOW"
}

# ---- large files: rows 1-4 ------------------------------------------------------------------
large_rows() {
  local L=$T/large L1 L2 sha1 sha2 rate floor k
  mkdir -p "$L/one" "$L/two"
  L1=$L/two/large1.bin
  L2=$L/two/large2.bin
  say "generating 2 x 1 GiB"
  # AES-CTR over zeros: fast, incompressible, the same bytes every run.
  (openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000001 \
    -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null || true) | head -c $GIB >"$L1"
  (openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000002 \
    -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null || true) | head -c $GIB >"$L2"
  ln "$L1" "$L/one/large1.bin"

  for k in 1 2 3; do measure "dgst1-$k" openssl dgst -sha256 "$L1"; done
  median_cpu_of dgst1 dgst1-1 dgst1-2 dgst1-3
  measure dgst2 openssl dgst -sha256 "$L2"
  sha1=$(awk '{ print $NF }' "$W/dgst1-1.log")
  sha2=$(awk '{ print $NF }' "$W/dgst2.log")
  rate=$(calc "$GIB / ${WALL[dgst1]}")
  note "- SHA-256, one \`openssl dgst -sha256\` pass over the 1 GiB file: $(s2 "${WALL[dgst1]}") wall," \
    "$(s2 "${CPU[dgst1]}") CPU, $(printf '%.0f' "$(calc "$rate / 1e6")") MB/s"

  # The CPU rows take the median of three runs of each side.
  for k in 1 2 3; do push_fresh "push1-$k" "$L/one" big1 1 $GIB; done
  median_cpu_of push1 push1-1 push1-2 push1-3

  # The raw reference: init with curl, then the whole file as one part with
  # its digest (from the openssl pass, not timed), as the bridge checks it.
  # The completion, where this bridge copies the part into place, is timed
  # on its own and shown, but is no part of the reference.
  start_bridge raw
  # The CPU of a loopback upload varies from run to run (the receiver's
  # TCP work is charged partly to the sender).
  for k in 1 2 3; do raw_put "put1-$k" "$L1" "$sha1" "raw/large1-$k.bin"; done
  median_cpu_of put1 put1-1 put1-2 put1-3
  raw_put put2 "$L2" "$sha2" raw/large2.bin
  [ "$(stat -c %s "$BDATA/raw/in/raw/large2.bin")" = $GIB ] || { say "the raw upload went wrong"; exit 1; }
  stop_bridge

  # Row 1c: the same push and its references as on a CPU without SHA
  # extensions.
  local NS
  nosha_wrapper
  NS=("${NOSHA_RUN[@]}")
  for k in 1 2 3; do measure "ndgst1-$k" "${NS[@]}" openssl dgst -sha256 "$L1"; done
  median_cpu_of ndgst1 ndgst1-1 ndgst1-2 ndgst1-3
  [ "$(awk '{ print $NF }' "$W/ndgst1-1.log")" = "$sha1" ] || { say "dgst without SHA extensions differs"; exit 1; }
  start_bridge nraw
  for k in 1 2 3; do raw_put "nput1-$k" "$L1" "$sha1" "raw/nlarge1-$k.bin" "${NS[@]}"; done
  median_cpu_of nput1 nput1-1 nput1-2 nput1-3
  stop_bridge
  for k in 1 2 3; do
    start_bridge "npush1-$k"
    measure "npush1-$k" "${NS[@]}" "${QVC[@]}" push "$L/one" --to big1
    expect "$(box in)/big1" 1 $GIB
    stop_bridge
  done
  median_cpu_of npush1 npush1-1 npush1-2 npush1-3

  push_fresh push2 "$L/two" big2 2 $((2 * GIB))

  # Pull: the files linked into the out box on disk before the bridge starts.
  BDATA=$BROOT/bridge-pull
  mkdir -p "$BDATA/bench/out/big1" "$BDATA/bench/out/big2"
  ln "$L1" "$BDATA/bench/out/big1/large1.bin"
  ln "$L1" "$L2" "$BDATA/bench/out/big2/"
  start_bridge pull
  manifest "" 3
  for k in 1 2 3; do
    measure "pull1-$k" "${QVC[@]}" pull "$W/dest" --from big1
    expect "$W/dest" 1 $GIB
    rm -rf "$W/dest"
  done
  median_cpu_of pull1 pull1-1 pull1-2 pull1-3
  # The raw pull: the whole file in one ranged GET into a file.
  mkdir -p "$W/rawget"
  for k in 1 2 3; do
    measure "get1-$k" curl -sS --fail -H @"$W/auth.hdr" -r 0-$((GIB - 1)) -o "$W/rawget/large1.bin" \
      "$URL/api/download?box=out&path=big1%2Flarge1.bin"
    expect "$W/rawget" 1 $GIB
  done
  median_cpu_of get1 get1-1 get1-2 get1-3
  rm -rf "$W/rawget"
  measure pull2 "${QVC[@]}" pull "$W/dest" --from big2
  expect "$W/dest" 2 $((2 * GIB))
  rm -rf "$W/dest"
  stop_bridge
  rm -rf "$L"

  row 1 "large push, 1 GiB: client CPU ÷ one openssl dgst pass" "$(s2 "${CPU[push1]}") CPU" \
    "$(s2 "${CPU[dgst1]}") CPU" "$(calc "${CPU[push1]} / ${CPU[dgst1]}")" "<=" 1.25
  local ref1 ref2
  ref1=$(calc "${CPU[dgst1]} + ${CPU[put1]}")
  row 1b "large push, 1 GiB: client CPU ÷ (dgst + raw curl part upload)" "$(s2 "${CPU[push1]}") CPU" \
    "$(s2 "$ref1") CPU = dgst $(s2 "${CPU[dgst1]}") + PUT $(s2 "${CPU[put1]}")" \
    "$(calc "${CPU[push1]} / $ref1")" "<=" 1.0
  ref1=$(calc "${CPU[ndgst1]} + ${CPU[nput1]}")
  row 1c "the same as on a CPU without SHA extensions ($NOSHA_HOW)" "$(s2 "${CPU[npush1]}") CPU" \
    "$(s2 "$ref1") CPU = dgst $(s2 "${CPU[ndgst1]}") + PUT $(s2 "${CPU[nput1]}")" \
    "$(calc "${CPU[npush1]} / $ref1")" "<=" 1.25
  ref1=$(calc "${WALL[dgst1]} + ${WALL[put1]}")
  row 2a "large push, 1 GiB: wall ÷ (dgst + raw curl part upload)" "$(s2 "${WALL[push1]}")" \
    "$(s2 "$ref1") = dgst $(s2 "${WALL[dgst1]}") + PUT $(s2 "${WALL[put1]}") (complete $(s2 "${WALL[complete-put1-1]}") not counted)" \
    "$(calc "${WALL[push1]} / $ref1")" "<=" 1.1
  ref2=$(calc "${WALL[dgst1]} + ${WALL[dgst2]} + ${WALL[put1]} + ${WALL[put2]}")
  row 2b "large push, 2 × 1 GiB: wall ÷ the same for both files" "$(s2 "${WALL[push2]}")" \
    "$(s2 "$ref2") = dgst $(s2 "$(calc "${WALL[dgst1]} + ${WALL[dgst2]}")") + PUT $(s2 "$(calc "${WALL[put1]} + ${WALL[put2]}")")" \
    "$(calc "${WALL[push2]} / $ref2")" "<" 1.0
  row 3 "large pull, 1 GiB: client CPU ÷ one openssl dgst pass" "$(s2 "${CPU[pull1]}") CPU" \
    "$(s2 "${CPU[dgst1]}") CPU" "$(calc "${CPU[pull1]} / ${CPU[dgst1]}")" "<=" 1.25
  ref1=$(calc "${CPU[dgst1]} + ${CPU[get1]}")
  row 3b "large pull, 1 GiB: client CPU ÷ (dgst + raw ranged curl GET into a file)" \
    "$(s2 "${CPU[pull1]}") CPU" "$(s2 "$ref1") CPU = dgst $(s2 "${CPU[dgst1]}") + GET $(s2 "${CPU[get1]}")" \
    "$(calc "${CPU[pull1]} / $ref1")" "<=" 1.0
  # The hash floor of 2 GiB on 2 cores: one file's pass, or all bytes at
  # twice the one-core rate, whichever is longer.
  local two_core
  two_core=$(calc "2 * $GIB / (2 * $rate)")
  floor=$(calc "(${WALL[dgst1]} > $two_core) ? ${WALL[dgst1]} : $two_core")
  row 4 "large pull, 2 × 1 GiB: hash floor ÷ client wall" "$(s2 "${WALL[pull2]}")" \
    "$(s2 "$floor") floor = max(dgst of one file $(s2 "${WALL[dgst1]}"), 2 GiB at twice its rate $(s2 "$two_core"))" \
    "$(calc "$floor / ${WALL[pull2]}")" ">=" 0.8
}

# ---- 20,000 small files: rows 5, 6, 10 --------------------------------------------------------
small_rows() {
  local S=$T/small i cpu_rerun=0 reps=3 find_reps=20
  gen "$S" $SMALL_N 1024 16384
  local bytes
  bytes=$(find "$S" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

  start_bridge small
  measure spush "${QVC[@]}" push "$S" --to small
  expect "$(box in)/small" $SMALL_N "$bytes"
  # Row 10: runs with nothing to send, beside find over the same tree. Both
  # are short, so each is repeated and averaged (time counts in 10 ms).
  for i in $(seq $reps); do
    measure "rerun$i" "${QVC[@]}" push "$S" --to small
    cpu_rerun=$(calc "$cpu_rerun + ${CPU[rerun$i]} / $reps")
  done
  # shellcheck disable=SC2016 # expanded by the inner shell
  measure find bash -c 'for _ in $(seq "$2"); do find "$1" -type f -printf "%s %T@\n"; done >/dev/null' \
    _ "$S" $find_reps
  stop_bridge

  start_bridge spipe
  # shellcheck disable=SC2016
  measure spipe bash -c 'set -o pipefail; cd "$1" && tar -cf - d* | zstd -1 -T2 -q -c |
    curl -sS --fail -X POST -T - -H @"$2" -H "Content-Type: application/zstd" \
      -H "Content-Encoding: zstd" -H "Expect:" "$3/api/upload/batch" -o /dev/null' _ "$S" "$W/auth.hdr" "$URL"
  expect "$(box in)" $SMALL_N "$bytes"
  stop_bridge

  BDATA=$BROOT/bridge-spull
  mkdir -p "$BDATA/bench/out"
  cp -al "$S" "$BDATA/bench/out/small"
  start_bridge spull
  manifest small $SMALL_N
  python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
json.dump({"paths": [f["path"] for f in m["files"]], "zstd": True}, open(sys.argv[2], "w"))
' "$W/manifest.json" "$W/batch.json"
  measure spull "${QVC[@]}" pull "$W/dest" --from small
  expect "$W/dest" $SMALL_N "$bytes"
  rm -rf "$W/dest"
  mkdir -p "$W/rawdest"
  # shellcheck disable=SC2016
  measure sraw bash -c 'set -o pipefail; curl -sS --fail -X POST -H @"$1" -H "Content-Type: application/json" \
      --data-binary @"$2" "$3/api/download/batch?box=out" | zstd -dcq | tar -x -C "$4"' \
    _ "$W/auth.hdr" "$W/batch.json" "$URL" "$W/rawdest"
  expect "$W/rawdest" $SMALL_N "$bytes"
  rm -rf "$W/rawdest"
  stop_bridge
  rm -rf "$S"

  row 5 "small push, 20,000 files of 1-16 KiB: reference wall ÷ client wall" "$(s2 "${WALL[spush]}")" \
    "$(s2 "${WALL[spipe]}") tar \| zstd -1 -T2 \| curl -T -" "$(calc "${WALL[spipe]} / ${WALL[spush]}")" ">=" 0.9
  row 6 "small pull, 20,000 files: reference wall ÷ client wall" "$(s2 "${WALL[spull]}")" \
    "$(s2 "${WALL[sraw]}") one batch: curl \| zstd -d \| tar -x" "$(calc "${WALL[sraw]} / ${WALL[spull]}")" ">=" 0.8
  local cpu_find
  cpu_find=$(calc "${CPU[find]} / $find_reps")
  row 10 "rerun with nothing to send, 20,000 files: client CPU ÷ find CPU" \
    "$(printf '%.3f s CPU (mean of %d)' "$cpu_rerun" $reps)" \
    "$(printf '%.3f s CPU (mean of %d)' "$cpu_find" $find_reps)" "$(calc "$cpu_rerun / $cpu_find")" "<=" 1.5
}

# ---- 200,000 entries: rows 7 and 8 ------------------------------------------------------------------
many_rows() {
  local M=$T/many
  gen "$M" $MANY_N 1024 4096

  push_fresh mpush "$M" many $MANY_N

  # The same tree linked into the out box, beside a folder of one file.
  BDATA=$BROOT/bridge-mdry
  mkdir -p "$BDATA/bench/out/one"
  cp -al "$M" "$BDATA/bench/out/many"
  ln "$M/d00000/f0000000.dat" "$BDATA/bench/out/one/"
  start_bridge mdry
  manifest many $MANY_N
  manifest one 1
  measure dry1 "${QVC[@]}" pull "$W/dest" --from one --dry-run
  measure drymany "${QVC[@]}" pull "$W/dest" --from many --dry-run
  [ ! -e "$W/dest" ] || [ -z "$(find "$W/dest" -type f)" ] || { say "--dry-run wrote files"; exit 1; }
  rm -rf "$W/dest"
  stop_bridge
  rm -rf "$M"

  row 7 "pull --dry-run memory per manifest entry (200,000 vs 1)" \
    "peak $(mib "${RSS[drymany]}")" "peak $(mib "${RSS[dry1]}") with 1 entry" \
    "$(calc "(${RSS[drymany]} - ${RSS[dry1]}) * 1024 / $MANY_N")" "<=" 250 B
  row 8 "push of 200,000 small files (1-4 KiB): peak RSS" "$(s2 "${WALL[mpush]}") wall" "" \
    "$(calc "${RSS[mpush]} / 1024")" "<" 150 MiB
}

# ---- 1,000,000 small files: row 9 -------------------------------------------------------------------
million_rows() {
  TM=$(mktemp -d "$MILLION_PARENT/qv-run-all-million.XXXXXX")
  BROOT=$TM
  local X=$TM/million K=$TM/k20 d
  # The 20,000 files to compare with are the first 20,000 of the million.
  gen "$X" $MILLION_N 1024 4096
  mkdir -p "$K"
  for d in $(seq -f 'd%05g' 0 $((SMALL_N / 100 - 1))); do cp -al "$X/$d" "$K/"; done

  # The 20,000-file runs take well under a second, where one run of a
  # shared machine can be twice another: each is made three times, and its
  # median is the reference.
  local i
  for i in 1 2 3; do push_fresh "xpushk$i" "$K" k20 $SMALL_N; done
  median_of xpushk xpushk1 xpushk2 xpushk3
  push_fresh xpushm "$X" m $MILLION_N

  BDATA=$TM/bridge-xpull
  mkdir -p "$BDATA/bench/out"
  cp -al "$K" "$BDATA/bench/out/k20"
  cp -al "$X" "$BDATA/bench/out/m"
  start_bridge xpull
  say "the bridge hashes the million seeded files (not timed)"
  manifest k20 $SMALL_N
  manifest m $MILLION_N
  measure xdry "${QVC[@]}" pull "$TM/dest" --from m --dry-run
  rm -rf "$TM/dest"
  for i in 1 2 3; do
    measure "xpullk$i" "${QVC[@]}" pull "$TM/dest" --from k20
    expect "$TM/dest" $SMALL_N
    rm -rf "$TM/dest"
  done
  median_of xpullk xpullk1 xpullk2 xpullk3
  measure xpullm "${QVC[@]}" pull "$TM/dest" --from m
  expect "$TM/dest" $MILLION_N
  rm -rf "$TM/dest"
  stop_bridge
  rm -rf "$TM"
  BROOT=$T

  local rk rm_
  row 9a "push of 1,000,000 small files (1-4 KiB): peak RSS" "$(s2 "${WALL[xpushm]}") wall" "" \
    "$(calc "${RSS[xpushm]} / 1024")" "<" 400 MiB
  rk=$(calc "$SMALL_N / ${WALL[xpushk]}")
  rm_=$(calc "$MILLION_N / ${WALL[xpushm]}")
  row 9b "push files/s: 1,000,000 ÷ 20,000 (same sizes)" "$(printf '%.0f files/s' "$rm_")" \
    "$(printf '%.0f files/s (median of 3)' "$rk")" "$(calc "$rm_ / $rk")" ">=" 1.0
  row 9c "pull of 1,000,000 small files: peak RSS" "$(s2 "${WALL[xpullm]}") wall" "" \
    "$(calc "${RSS[xpullm]} / 1024")" "<" 400 MiB
  rk=$(calc "$SMALL_N / ${WALL[xpullk]}")
  rm_=$(calc "$MILLION_N / ${WALL[xpullm]}")
  row 9d "pull files/s: 1,000,000 ÷ 20,000 (same sizes)" "$(printf '%.0f files/s' "$rm_")" \
    "$(printf '%.0f files/s (median of 3)' "$rk")" "$(calc "$rm_ / $rk")" ">=" 1.0
  row 9e "pull --dry-run of a 1,000,000-entry manifest: peak RSS" "$(s2 "${WALL[xdry]}") wall" "" \
    "$(calc "${RSS[xdry]} / 1024")" "<" 250 MiB
}

SECONDS=0
if runs large; then large_rows; else note "- SHA-256 rate: not measured (the large rows did not run)"; fi
if runs small; then small_rows; fi
if runs many; then many_rows; fi
if runs million; then million_rows; else skipped 9 "push and pull of 1,000,000 small files" --million; fi
note "- load average at end: $(cut -d' ' -f1-3 /proc/loadavg); the run took $((SECONDS / 60)) min $((SECONDS % 60)) s"

TABLE=("" "| row | what | quorvel | reference | figure | goal | result |"
  "|---|---|---|---|---|---|---|")
# In the order of the row numbers (1, 2a, 2b, ..., 10), whatever ran first.
mapfile -t -O 3 TABLE < <(printf '%s\n' "${ROWS[@]}" | sort -t'|' -b -k2,2V)
TABLE+=("" "Wall-time rows (2, 4, 5, 6, 9b, 9d) share the cores with whatever else runs;" \
  "CPU and memory rows are steadier. Rows 2 and 4 take their hash time from the same run's openssl pass.")
printf '%s\n' "${TABLE[@]}"
if [ -n "$OUT" ]; then
  if [[ $OUT == */ ]]; then
    # "AMD EPYC 7B13 64-Core Processor" -> amd-epyc-7b13
    OUT=$OUT$(date +%F)-$(echo "${cpu_model:-cpu}" | tr '[:upper:]' '[:lower:]' |
      sed -E 's/\((r|tm)\)//g; s/@.*//; s/\b(cpu|processor|[0-9]+-core)\b//g; s/[^a-z0-9]+/ /g' |
      awk '{ n = NF < 3 ? NF : 3; s = $1; for (i = 2; i <= n; i++) s = s "-" $i; print s }').md
  fi
  mkdir -p "$(dirname "$OUT")"
  printf '%s\n' "${HEADER[@]}" "${TABLE[@]}" >"$OUT"
  say "written to $OUT"
fi
