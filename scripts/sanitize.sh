#!/usr/bin/env bash
# Sanitizer builds of the tests. "thread" (the default, run by CI) builds with
# ThreadSanitizer and runs the tests of the concurrent parts; "address"
# builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the
# whole unit and integration suite.
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-thread}
case "$MODE" in
  thread)
    DIR=${BUILD_DIR:-build-tsan}
    FILTER='Chan*:Pool*:Progress*:Limiter*:LimitedReader*:Retry*:HashAll*:Index*'
    ;;
  address)
    DIR=${BUILD_DIR:-build-asan}
    FILTER='*'
    ;;
  *) echo "usage: $0 [thread|address]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
cmake -S . -B "$DIR" -G Ninja -DQUORVEL_SANITIZE="$MODE" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$DIR" --target quorvel_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
"$DIR/quorvel_tests" --gtest_filter="$FILTER" --gtest_brief=1
