#!/usr/bin/env bash
# CPU of both sides of one push of many small files through our own client to
# a fresh local bridge whose data folder is on tmpfs (--no-fsync):
#   bench/devbridge_push.sh DEVBRIDGE QUORVEL FOLDER [ROUNDS=1]
# Prints, per round: client CPU (user+system), bridge CPU, wall time, and the
# files stored. With PERF=out.data the bridge side is profiled too (perf
# record -g); read it with `perf report -i out.data --children --stdio`.
# The bridge listens on 127.0.0.1 and is stopped by its PID.
set -euo pipefail
BIN=$1
Q=$2
SRC=$3
ROUNDS=${4:-1}
WORK=$(mktemp -d /tmp/devbridge-push.XXXXXX)
DATA=$(mktemp -d /dev/shm/devbridge-push-data.XXXXXX)
P=
PP=
cleanup() {
  [ -n "$PP" ] && kill -INT "$PP" 2>/dev/null && wait "$PP" 2>/dev/null || true
  [ -n "$P" ] && kill "$P" 2>/dev/null && wait "$P" 2>/dev/null || true
  rm -rf "$WORK" "$DATA"
}
trap cleanup EXIT
TICK=$(getconf CLK_TCK)
cpu() { awk -v t="$TICK" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }

for r in $(seq "$ROUNDS"); do
  rm -rf "${DATA:?}"/* "$WORK/port" "$WORK/home"
  mkdir -p "$WORK/home"
  "$BIN" --data "$DATA/d" --port-file "$WORK/port" --no-fsync --quiet >/dev/null 2>&1 &
  P=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  if [ -n "${PERF:-}" ]; then
    perf record -g --call-graph dwarf,16384 -F 2000 -o "$PERF" -p "$P" 2>/dev/null &
    PP=$!
    sleep 0.5
  fi
  c0=$(cpu "$P")
  t0=$(date +%s.%N)
  client=$(QUORVEL_URL="http://127.0.0.1:$(cat "$WORK/port")" \
    QUORVEL_TOKEN=qvb_demo_0123456789abcdef HOME="$WORK/home" \
    /usr/bin/time -f "%U %S" "$Q" push "$SRC" 2>&1 >/dev/null | tail -1)
  t1=$(date +%s.%N)
  c1=$(cpu "$P")
  if [ -n "$PP" ]; then
    kill -INT "$PP"
    wait "$PP" 2>/dev/null || true
    PP=
  fi
  files=$(find "$DATA"/d/*/in -type f | wc -l)
  kill "$P"
  wait "$P" 2>/dev/null || true
  P=
  awk -v c="$client" -v b0="$c0" -v b1="$c1" -v t0="$t0" -v t1="$t1" -v f="$files" -v r="$r" \
    'BEGIN { split(c, u, " "); printf "round %d: client cpu %.2f s, bridge cpu %.2f s, wall %.2f s, files %d\n", r, u[1] + u[2], b1 - b0, t1 - t0, f }'
done
