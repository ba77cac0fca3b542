#!/usr/bin/env bash
# Sanitizer builds of the tests.
#   thread   ThreadSanitizer; runs every test of the client's unit and
#            integration binary, in parallel shards. No list of the
#            concurrent parts to keep: a new one is in the run with its
#            tests, and so is a test that finds a race in a part nobody
#            took for concurrent.
#   address  AddressSanitizer + UndefinedBehaviorSanitizer; builds every
#            target (the program and the local bridge too, which the e2e
#            tests run) and runs the whole suite: unit, integration, e2e.
# Any sanitizer report fails the run, also one from a child process whose
# exit code a test does not look at: reports go to files under the build
# folder, and a run that leaves one there has failed.
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-thread}
case "$MODE" in
  thread)
    DIR=${BUILD_DIR:-build-tsan}
    ;;
  address)
    DIR=${BUILD_DIR:-build-asan}
    ;;
  *) echo "usage: $0 [thread|address]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
# -O1 keeps stack traces exact and compiles faster than -O2; line tables are
# all a report needs.
cmake -S . -B "$DIR" -G Ninja -DQUORVEL_SANITIZE="$MODE" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null

LOGS="$PWD/$DIR/sanitizer-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
report() {
  if compgen -G "$LOGS/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    cat "$LOGS"/* >&2
    return 1
  fi
}

if [ "$MODE" = thread ]; then
  cmake --build "$DIR" --target quorvel_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$LOGS/tsan"
  # gtest's own sharding: shard i of n runs every n-th test. SHARDS (default
  # the cores) processes at once; a failed shard's output is shown whole.
  shards=${SHARDS:-$(nproc)}
  status=0
  pids=()
  for ((i = 0; i < shards; ++i)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$DIR/quorvel_tests" --gtest_brief=1 \
      >"$DIR/tsan-shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < shards; ++i)); do
    if ! wait "${pids[$i]}"; then
      status=1
      echo "== shard $i of $shards" >&2
      cat "$DIR/tsan-shard-$i.log" >&2
    fi
  done
  report || status=1
  [ "$status" -eq 0 ] && echo "ThreadSanitizer: every test of quorvel_tests passed ($shards shards)"
  exit $status
fi

cmake --build "$DIR" --target quorvel_tests devbridge_tests quorvel_e2e
# exitcode: a sanitizer's death is told apart from the exit codes the tests
# expect (1, 2, 130). UBSan findings are fatal already by the build flags
# (-fno-sanitize-recover); halt_on_error says the same at run time.
export ASAN_OPTIONS="detect_leaks=1 exitcode=86 log_path=$LOGS/asan detect_stack_use_after_return=1 check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 exitcode=86 log_path=$LOGS/ubsan"
export LSAN_OPTIONS="exitcode=86"
status=0
(cd "$DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
report || status=1
exit $status
