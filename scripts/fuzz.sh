#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang) and runs each for N
# seconds (default 30) on its corpus in fuzz/corpus/<target>/.
#   bash scripts/fuzz.sh            # about 30 s each, as CI runs it
#   bash scripts/fuzz.sh 1800       # the longer run
#   bash scripts/fuzz.sh 600 glob   # one target
# New inputs the fuzzer finds go to $BUILD_DIR/found/<target>/, not into the
# repo's seeds; a crash leaves its input in $BUILD_DIR/crashes/ and fails
# the run. Copy a finding into fuzz/corpus/<target>/ only when it is worth
# keeping, and fix the fault with a unit test beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(glob records done_list rfc3339 batch_reader)
DIR=${BUILD_DIR:-build-fuzz}
CXX_FUZZ=${CXX_FUZZ:-clang++-16}

bash scripts/setup.sh
cmake -S fuzz -B "$DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" >/dev/null
cmake --build "$DIR" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

mkdir -p "$DIR/crashes"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
# One fuzzer per core at a time; each is a single process.
JOBS=${FUZZ_JOBS:-$(nproc)}
run() {
  local t=$1 start
  start=$(date +%s)
  mkdir -p "$DIR/found/$t"
  # -rss_limit_mb (and the malloc limit it implies): the readers are bounded
  # far below it. -timeout: no input may take seconds; a hang is a fault.
  # The seeds come second: only the first folder receives new inputs.
  if "$DIR/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$DIR/crashes/$t-" \
    "$DIR/found/$t" "fuzz/corpus/$t" >"$DIR/$t.log" 2>&1; then
    echo "fuzz $t: $(awk '/^stat::number_of_executed_units/ {print $2}' "$DIR/$t.log") runs in $(($(date +%s) - start)) s, no fault"
  else
    echo "fuzz $t: FAULT (log: $DIR/$t.log)" >&2
    tail -n 60 "$DIR/$t.log" >&2
    return 1
  fi
}
failed=0
pids=()
for t in "${TARGETS[@]}"; do
  run "$t" &
  pids+=($!)
  if ((${#pids[@]} >= JOBS)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
